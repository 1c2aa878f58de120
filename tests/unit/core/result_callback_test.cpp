/*
 * Covers the callbacks that carry the result of an operation: a guard that collects failures for
 * an exit handler, a delegate that passes results on, an adapter that answers an action stream,
 * and the return helpers. RecordingCallback turns each call into a short text, so the expected
 * lists show both kind and order. The guard runs its exit handler when it is destroyed, so tests
 * keep it in an inner block and check afterwards. The stream adapter must deliver one result, even
 * when it is answered several times or dropped without an answer.
 */
#include "fakes.h"
#include "result_callback.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sdk = tervik::pellum_sdk;
using fakes::FakeStream;
using fakes::RecordingCallback;

namespace {

std::error_code general() { return make_error_code(sdk::errc::general); }

TEST(ResultCallbackGuard, RejectsEmptyExitHandler) {
    // The handler is needed only when the guard is destroyed, so an empty one is refused early, at
    // construction.
    EXPECT_THROW(ResultCallbackGuard(nullptr), std::invalid_argument);
}

TEST(ResultCallbackGuard, SuccessListenerFiresOnceAndExitHandlerGetsFailuresInOrder) {
    std::vector<std::string> on_exit;
    int successes = 0;
    std::vector<std::string> failures;
    auto delegate = std::make_shared<RecordingCallback>();
    {
        // The variables that the lambdas fill live outside this block, because the exit handler
        // runs at its closing brace.
        auto guard = std::make_shared<ResultCallbackGuard>(
            [&](const std::vector<std::string>& messages) { on_exit = messages; });
        guard->set_on_success_listener([&](const IResultCallback::NodeInfos&) { ++successes; });
        guard->set_on_failure_listener([&](const std::string& m) { failures.push_back(m); });
        guard->set_delegate_failure_to(delegate);

        guard->return_success({});
        guard->return_success({});
        guard->return_failure({}, std::runtime_error("boom"), "ctx");
        guard->return_failure({}, "plain");
        guard->return_failure({}, general(), "with code");
        // Failures reach the listener at once, but the exit handler gets nothing while the guard
        // is alive.
        EXPECT_TRUE(on_exit.empty());
    }
    EXPECT_EQ(successes, 1);
    // The listener and the exit handler get the message of the exception or error code without the
    // context, so "ctx" and "with code" do not appear.
    const std::vector<std::string> expected = {"boom", "plain",
                                               make_error_code(sdk::errc::general).message()};
    EXPECT_EQ(failures, expected);
    EXPECT_EQ(on_exit, expected);
    // The delegate sees every failure with its original message.
    const std::vector<std::string> delegated = {"e boom ctx", "m plain", "ec 9007 with code"};
    // The prefixes e, m and ec tell which overload was called. The two successes leave no entry,
    // since only failures are delegated.
    EXPECT_EQ(delegate->calls, delegated);
}

TEST(ResultCallbackGuard, LongLivedGuardKeepsABoundedNumberOfMessages) {
    std::vector<std::string> on_exit;
    int heard = 0;
    {
        ResultCallbackGuard guard([&](const std::vector<std::string>& messages) { on_exit = messages; });
        guard.set_on_failure_listener([&](const std::string&) { ++heard; });
        for (int i = 0; i < 5000; ++i) {
            guard.return_failure({}, "failure " + std::to_string(i));
        }
    }
    EXPECT_EQ(heard, 5000); // every failure still reaches the listener
    // The first 1000 messages are kept at indices 0 to 999. The other 5000 - 1000 = 4000 are only
    // counted, and one closing line reports them, which makes 1001 entries.
    ASSERT_EQ(on_exit.size(), 1001U);
    EXPECT_EQ(on_exit.front(), "failure 0");
    EXPECT_EQ(on_exit[999], "failure 999");
    EXPECT_EQ(on_exit.back(), "... and 4000 more failures");
}

TEST(ResultCallbackGuard, ZeroErrorCodeOnlyReachesDelegate) {
    // Starts non-empty, so that a handler called with an empty list can be told from one that was
    // not called at all.
    std::vector<std::string> on_exit = {"untouched"};
    auto delegate = std::make_shared<RecordingCallback>();
    bool listener_called = false;
    {
        ResultCallbackGuard guard([&](const std::vector<std::string>& m) { on_exit = m; });
        guard.set_delegate_failure_to(delegate);
        guard.set_on_failure_listener([&](const std::string&) { listener_called = true; });
        guard.set_on_error_code_listener([&](const std::error_code&) { listener_called = true; });
        guard.return_failure({}, std::error_code(), "ok");
    }
    EXPECT_TRUE(on_exit.empty());
    EXPECT_FALSE(listener_called);
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"ec 0 ok"});
}

TEST(ResultCallbackGuard, ErrorCodeListenerTakesCodesInsteadOfRecording) {
    std::vector<std::string> on_exit;
    std::vector<int> codes;
    {
        ResultCallbackGuard guard([&](const std::vector<std::string>& m) { on_exit = m; });
        guard.set_on_error_code_listener(
            [&](const std::error_code& ec) { codes.push_back(ec.value()); });
        // Without the code listener this failure would be recorded by its message, as in the first
        // guard test.
        guard.return_failure({}, general(), "x");
    }
    EXPECT_EQ(codes, std::vector<int>{9007});
    EXPECT_TRUE(on_exit.empty());
}

TEST(ResultCallbackGuard, ThrowingExitHandlerIsContained) {
    // The handler throws while the guard is being destroyed. Destructors are noexcept by default,
    // so an exception that left one would end the process instead of just failing this check.
    EXPECT_NO_THROW({
        ResultCallbackGuard guard(
            [](const std::vector<std::string>&) { throw std::runtime_error("exit failed"); });
    });
}

TEST(ResultCallbackGuard, ListenerMayUseTheGuardAgain) {
    // Listeners run outside the lock: a listener that reports into the same guard must not
    // deadlock.
    std::vector<std::string> on_exit;
    {
        auto guard = std::make_shared<ResultCallbackGuard>(
            [&](const std::vector<std::string>& m) { on_exit = m; });
        // Captures the raw pointer on purpose: the guard holds this listener, so a captured
        // shared_ptr would form a cycle, and the guard would never be destroyed or run its exit
        // handler.
        guard->set_on_success_listener([g = guard.get()](const IResultCallback::NodeInfos&) {
            g->return_failure({}, "after success");
        });
        guard->return_success({});
    }
    EXPECT_EQ(on_exit, std::vector<std::string>{"after success"});
}

TEST(DelegateResultCallback, ForwardsFailuresAndDropsZeroCodes) {
    RecordingCallback target;
    DelegateResultCallback d(target, "op failed");
    // This leaves no entry in target, whereas the guard passes a zero code on to its delegate as
    // "ec 0 ok".
    d.return_failure({}, std::error_code(), "zero");
    d.return_failure({}, general(), "code");
    d.return_failure({}, std::logic_error("bad"), "ex");
    d.return_failure({}, "text");
    d.return_success({});
    // The constructor's text "op failed" is in none of the forwarded messages; they arrive as they
    // were given.
    const std::vector<std::string> expected = {"ec 9007 code", "e bad ex", "m text", "success"};
    EXPECT_EQ(target.calls, expected);
}

// Builds stream callbacks whose internal reports are collected under a mutex, because one test
// answers from several threads.
struct StreamFixture : testing::Test {
    std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
    std::mutex internal_mutex;
    std::vector<std::string> internal;

    // Hands over the stream held at this moment, so a test that replaces stream must do so before
    // it calls make(). Without a printer the callback gets an empty one and must cope with it.
    std::shared_ptr<ActionResultStreamResultCallback> make(bool with_printer = true) {
        ActionResultStreamResultCallback::Printer printer;
        if (with_printer) {
            printer = [](std::ostream& os) { os << "act(x)"; };
        }
        return std::make_shared<ActionResultStreamResultCallback>(
            stream, printer, "Action 'a' failed", [this](const std::string& m) {
                std::lock_guard<std::mutex> lock(internal_mutex);
                internal.push_back(m);
            });
    }
};

TEST_F(StreamFixture, RejectsEmptyInternalFailureListener) {
    // The missing listener is the cause of the exception, not the empty printer: make(false)
    // passes an empty printer as well.
    EXPECT_THROW(ActionResultStreamResultCallback(stream, nullptr, "n", nullptr),
                 std::invalid_argument);
}

TEST_F(StreamFixture, FirstResultWinsLaterOnesAreReportedAsMisuse) {
    auto cb = make();
    cb->return_success({});
    cb->return_failure({}, "late");
    cb->return_success({});
    // Drops the only reference. The destructor must see that an answer was given and add no
    // pending result.
    cb.reset();
    const auto results = stream->taken();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].success);
    EXPECT_EQ(results[0].text, "");
    // A second success is only logged; a late failure goes to the internal listener.
    EXPECT_EQ(internal,
              std::vector<std::string>{"ACTION RESULT STREAM ALREADY SATISFIED -> act(x)"});
}

TEST_F(StreamFixture, FailureTexts) {
    struct TextCase {
        std::function<void(IResultCallback&)> answer;
        std::string text;
    };
    // The parts are joined with " -> ", and an empty context adds no trailing arrow. For an
    // exception, its type name comes before its message.
    const std::vector<TextCase> cases = {
        {[](IResultCallback& c) { c.return_failure({}, general(), "ctx"); },
         "Action 'a' failed -> ec: pellum:9007 -> ctx"},
        {[](IResultCallback& c) { c.return_failure({}, general(), ""); },
         "Action 'a' failed -> ec: pellum:9007"},
        {[](IResultCallback& c) { c.return_failure({}, std::runtime_error("boom"), "ctx"); },
         "Action 'a' failed -> std::runtime_error: boom -> ctx"},
        {[](IResultCallback& c) { c.return_failure({}, "plain"); }, "Action 'a' failed -> plain"},
    };
    for (const auto& c : cases) {
        stream = std::make_shared<FakeStream>();
        auto cb = make();
        c.answer(*cb);
        const auto results = stream->taken();
        ASSERT_EQ(results.size(), 1u) << c.text;
        EXPECT_FALSE(results[0].success);
        EXPECT_EQ(results[0].text, c.text);
    }
    // Each callback was destroyed at the end of its round, and after a normal answer that must
    // report nothing.
    EXPECT_TRUE(internal.empty());
}

TEST_F(StreamFixture, ZeroErrorCodeIsSuccess) {
    // The temporary callback dies at the end of this statement, so a wrongly sent pending result
    // would show up as a second entry.
    make()->return_failure({}, std::error_code(), "nothing");
    const auto results = stream->taken();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].success);
}

TEST_F(StreamFixture, DroppedUnansweredSendsPending) {
    make().reset();
    const auto results = stream->taken();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].success);
    EXPECT_EQ(results[0].text, "Action 'a' failed -> ACTION RESULT STREAM PENDING");
    // The stream gets the text with the "Action 'a' failed" prefix, the internal listener the one
    // with the printer's output.
    EXPECT_EQ(internal, std::vector<std::string>{"ACTION RESULT STREAM PENDING -> act(x)"});
}

TEST_F(StreamFixture, RacingAnswersDeliverExactlyOne) {
    for (int round = 0; round < 20; ++round) {
        stream = std::make_shared<FakeStream>();
        // No lock is needed, because the threads of the previous round have been joined.
        internal.clear();
        auto cb = make(false);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([cb, i] {
                // Threads 0 and 2 report success while 1 and 3 report failure, so answers of both
                // kinds race.
                if (i % 2 == 0) {
                    cb->return_success({});
                } else {
                    cb->return_failure({}, "f");
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        // The threads are done with their copies, so this destroys the callback, and a pending
        // result sent then would be counted too.
        cb.reset();
        EXPECT_EQ(stream->taken().size(), 1u);
    }
}

TEST(ResultHelpers, ErrorCodeZeroIsSuccess) {
    auto cb = std::make_shared<RecordingCallback>();
    return_error_code(cb, std::error_code());
    return_error_code(cb, general());
    return_success(cb);
    return_failure(cb, std::runtime_error("x"));
    return_failure(cb, std::runtime_error("y"), "m");
    // The trailing space in "ec 9007 " and "e x " comes from the empty message that is used when
    // the caller gives none.
    const std::vector<std::string> expected = {"success", "ec 9007 ", "success", "e x ", "e y m"};
    EXPECT_EQ(cb->calls, expected);
}

} // namespace
