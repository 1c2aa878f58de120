/*
 * Implements the ways an asynchronous operation can report its end: collecting several results,
 * logging and forwarding one, or answering an action's stream. Callers hold a shared_ptr to the
 * interface, so the destructors take part in the protocol: the guard hands over its collected
 * texts there, and the stream callback answers there if nobody else did. The guard copies what it
 * needs under its mutex and calls out after releasing it, while the stream callback relies on a
 * single atomic flag. Because results can arrive on several threads at once, both patterns must be
 * kept when a method changes.
 */
#include "result_callback.h"

#include "diagnostics.h"

#include <pellum_sdk/error.h>
#include <sstream>
#include <stdexcept>
#include <utility>

using tervik::pellum_sdk::ActionValuesResult;
using tervik::pellum_sdk::IActionResultStream;

namespace {
constexpr const char* GUARD_TAG = "ResultCallbackGuard";
constexpr const char* STREAM_TAG = "ActionResultStreamResultCallback";
} // namespace

// --- ResultCallbackGuard ---

ResultCallbackGuard::ResultCallbackGuard(OnExitHandler&& handler)
    : on_exit_handler(std::move(handler)) {
    DEBUG_TRACE(1, GUARD_TAG, "ResultCallbackGuard()");
    // Checked here because the destructor calls the handler without a test. When the constructor
    // throws, the destructor does not run, so an empty handler is never called.
    if (!on_exit_handler) {
        throw std::invalid_argument("on_exit_handler expected");
    }
}

// Runs when the last shared_ptr is gone, so no other holder can still report and the members are
// read without the lock. The handler runs on whichever thread dropped that last pointer.
ResultCallbackGuard::~ResultCallbackGuard() {
    DEBUG_TRACE(1, GUARD_TAG,
                "~ResultCallbackGuard(failure_messages = " << failure_messages << ")");
    // The summary comes on top of the kept texts: after 1005 failures the handler gets 1000 texts
    // and then "... and 5 more failures", 1001 entries in all.
    if (dropped_failure_messages > 0) {
        failure_messages.push_back("... and " + std::to_string(dropped_failure_messages) +
                                   " more failures");
    }
    // An exception that leaves a destructor ends the process, so one thrown by the handler is
    // logged and goes no further.
    try {
        on_exit_handler(failure_messages);
    } catch (const std::exception& e) {
        LOG_LINE(1, general_error_code(), demangled_type_name(e));
    }
}

void ResultCallbackGuard::set_on_error_code_listener(ErrorCodeListener&& listener) {
    std::lock_guard<std::mutex> lock(mutex);
    on_error_code_listener = std::move(listener);
}

void ResultCallbackGuard::set_on_failure_listener(FailureListener&& listener) {
    std::lock_guard<std::mutex> lock(mutex);
    on_failure_listener = std::move(listener);
}

void ResultCallbackGuard::set_on_success_listener(SuccessListener&& listener) {
    std::lock_guard<std::mutex> lock(mutex);
    on_success_listener = std::move(listener);
}

void ResultCallbackGuard::set_delegate_failure_to(std::shared_ptr<IResultCallback> d) {
    std::lock_guard<std::mutex> lock(mutex);
    delegate = std::move(d);
}

// Hands out a copy of the pointer, so that the caller can use the delegate without holding the
// lock, and the delegate stays alive even if set_delegate_failure_to replaces it meanwhile.
std::shared_ptr<IResultCallback> ResultCallbackGuard::get_delegate() {
    std::lock_guard<std::mutex> lock(mutex);
    return delegate;
}

// The text is stored or counted under the lock, but the listener is called after it is released; a
// listener that reports to this guard again would otherwise deadlock on the non-recursive mutex.
// The listener also hears the texts that are merely counted, so the limit affects the final list
// and not the live reports. The delegate is not told from here; the return_failure overloads do
// that.
void ResultCallbackGuard::add_failure_message(const std::string& text) {
    FailureListener listener;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure_messages.size() < MAX_FAILURE_MESSAGES) {
            failure_messages.push_back(text);
        } else {
            ++dropped_failure_messages;
        }
        listener = on_failure_listener;
    }
    if (listener) {
        listener(text);
    }
}

void ResultCallbackGuard::return_success(const NodeInfos& infos) {
    DEBUG_TRACE(1, GUARD_TAG, "return_success(infos = " << infos << ")");
    SuccessListener listener;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Taking the listener out under the lock makes it one-shot: of two successes arriving
        // together, one finds it and the other finds nothing. The explicit nullptr is needed
        // because a moved-from std::function has an unspecified content. Successes are not passed
        // to the delegate.
        listener = std::move(on_success_listener);
        on_success_listener = nullptr;
    }
    if (listener) {
        listener(infos);
    }
}

void ResultCallbackGuard::return_failure(const NodeInfos& infos, const std::error_code& error,
                                         const std::string& message) {
    DEBUG_TRACE(1, GUARD_TAG,
                "return_failure(infos = " << infos << ", ec = " << error
                                          << ", message = " << message << ")");
    if (auto d = get_delegate()) {
        d->return_failure(infos, error, message);
    }
    if (error.value() == 0) {
        return;
    }
    // A non-zero code has one of two ends: the error-code listener if there is one, which leaves
    // the list of failures untouched, or the list. The list gets the code's own text; the message
    // argument reaches the delegate alone.
    ErrorCodeListener listener;
    {
        std::lock_guard<std::mutex> lock(mutex);
        listener = on_error_code_listener;
    }
    if (listener) {
        listener(error);
    } else {
        add_failure_message(error.message());
    }
}

void ResultCallbackGuard::return_failure(const NodeInfos& infos, const std::exception& exception,
                                         const std::string& message) {
    DEBUG_TRACE(1, GUARD_TAG,
                "return_failure(infos = " << infos << ", e = " << exception
                                          << ", message = " << message << ")");
    if (auto d = get_delegate()) {
        d->return_failure(infos, exception, message);
    }
    // what() is virtual and may return null in a derived class, and building a std::string from
    // null is undefined. The type name then stands in, so that the recorded text still says
    // something.
    const char* what = exception.what();
    add_failure_message(what != nullptr ? std::string(what) : demangled_type_name(exception));
}

void ResultCallbackGuard::return_failure(const NodeInfos& infos, const std::string& message) {
    DEBUG_TRACE(1, GUARD_TAG,
                "return_failure(infos = " << infos << ", message = " << message << ")");
    if (auto d = get_delegate()) {
        d->return_failure(infos, message);
    }
    add_failure_message(message);
}

// --- DelegateResultCallback ---

DelegateResultCallback::DelegateResultCallback(IResultCallback& d, std::string m)
    : delegate(d), message(std::move(m)) {}

// Success passes through without a log line. The delegate is held by reference, so it must live at
// least as long as this object.
void DelegateResultCallback::return_success(const NodeInfos& infos) {
    delegate.return_success(infos);
}

void DelegateResultCallback::return_failure(const NodeInfos& infos, const std::error_code& error,
                                            const std::string& text) {
    // A zero code ends here: nothing is logged, and the delegate hears neither failure nor
    // success. A caller that needs an answer in that case goes through return_error_code, which
    // turns zero into return_success.
    if (error.value() == 0) {
        return;
    }
    LOG_LINE(2, general_error_code(),
             message << ": ec = " << error.category().name() << ":" << error.value()
                     << ", message = '" << text << "'");
    delegate.return_failure(infos, error, text);
}

void DelegateResultCallback::return_failure(const NodeInfos& infos, const std::exception& exception,
                                            const std::string& text) {
    LOG_LINE(2, general_error_code(),
             message << ": e = " << exception << ", message = '" << text << "'");
    delegate.return_failure(infos, exception, text);
}

void DelegateResultCallback::return_failure(const NodeInfos& infos, const std::string& text) {
    LOG_LINE(2, general_error_code(), message << ": message = " << text);
    delegate.return_failure(infos, text);
}

// --- ActionResultStreamResultCallback ---

ActionResultStreamResultCallback::ActionResultStreamResultCallback(
    std::shared_ptr<IActionResultStream> s, Printer p, std::string n,
    InternalFailureListener listener)
    : stream(std::move(s)), printer(std::move(p)), name(std::move(n)),
      internal_failure_listener(std::move(listener)) {
    // Both the destructor and internal_return_failure call the listener without a test, so an
    // empty one is refused at the start. The stream and the printer may be empty and are tested
    // before use.
    if (!internal_failure_listener) {
        throw std::invalid_argument("internal_failure_listener is null");
    }
}

ActionResultStreamResultCallback::~ActionResultStreamResultCallback() {
    if (satisfied.load()) {
        return;
    }
    // Nobody answered: the stream still gets its one result.
    try {
        std::string text = "ACTION RESULT STREAM PENDING";
        if (printer) {
            text += " -> " + printed();
        }
        // The listener and the stream have separate try blocks, so a listener that throws does not
        // cost the stream its answer, and neither exception leaves the destructor.
        internal_failure_listener(text);
    } catch (const std::exception& e) {
        LOG_LINE(2, general_error_code(), "action result listener failed: " << e);
    }
    try {
        // The flag is still false here, so internal_return_failure takes its normal path. For an
        // operation named "start" the stream gets "start -> ACTION RESULT STREAM PENDING".
        internal_return_failure(general_error_code(), {"ACTION RESULT STREAM PENDING"});
    } catch (const std::exception& e) {
        LOG_LINE(2, general_error_code(), "action result stream failed: " << e);
    }
}

std::string ActionResultStreamResultCallback::printed() const {
    std::ostringstream os;
    if (printer) {
        printer(os);
    }
    return os.str();
}

void ActionResultStreamResultCallback::return_success(const NodeInfos&) {
    // exchange sets the flag and returns its old value in one step, so of several threads
    // answering at once exactly one sees false and sends. A separate load and store would let two
    // of them through. A success that comes too late goes to the log; a failure that comes too
    // late goes to the internal failure listener.
    if (!satisfied.exchange(true)) {
        if (stream) {
            stream->send(ActionValuesResult(true, "", {}));
        }
        if (printer) {
            DEBUG_TRACE(1, STREAM_TAG, printed() << " done");
        }
        return;
    }
    LOG_LINE(2, general_error_code(), "INTERNAL FAILURE: ACTION RESULT STREAM ALREADY SATISFIED");
}

void ActionResultStreamResultCallback::return_failure(const NodeInfos& infos,
                                                      const std::error_code& error,
                                                      const std::string& message) {
    // A zero code is an answer too: it has to satisfy the stream, or the destructor would report
    // it as pending.
    if (error.value() == 0) {
        return_success(infos);
        return;
    }
    // Builds the code, its text and the caller's message in that order. Code 2 of the standard
    // generic category with message "store" becomes "ec: generic:2 (text of the code) -> store",
    // and internal_return_failure puts the operation name in front.
    std::ostringstream text;
    text << "ec: " << error.category().name() << ":" << error.value();
    if (error != general_error_code()) {
        text << " (" << error.message() << ")"; // the general code's text tells nothing
    }
    if (!message.empty()) {
        text << " -> " << message;
    }
    internal_return_failure(error, {text.str()});
}

void ActionResultStreamResultCallback::return_failure(const NodeInfos&,
                                                      const std::exception& exception,
                                                      const std::string& message) {
    std::string text = demangled_type_name(exception);
    // Guards against a null what(); the type name alone is reported then. An exception brings no
    // error code, so the log line below carries the general one.
    if (const char* what = exception.what()) {
        text += std::string(": ") + what;
    }
    if (!message.empty()) {
        text += " -> " + message;
    }
    internal_return_failure(general_error_code(), {text});
}

void ActionResultStreamResultCallback::return_failure(const NodeInfos&,
                                                      const std::string& message) {
    internal_return_failure(general_error_code(), {message});
}

void ActionResultStreamResultCallback::internal_return_failure(
    const std::error_code& error, const std::vector<std::string>& messages) {
    // The single gate for failures, with the same exchange as return_success, so a success and a
    // failure compete for one answer. The loser sends nothing and its own messages are not
    // reported, just the fact that it came second.
    if (satisfied.exchange(true)) {
        std::string text = "ACTION RESULT STREAM ALREADY SATISFIED";
        if (printer) {
            text += " -> " + printed();
        }
        internal_failure_listener(text);
        return;
    }
    std::string text = name;
    for (const auto& m : messages) {
        text += " -> " + m;
    }
    // Clipped before it is used, so the stream, the trace and the log show the same text. With an
    // empty stream the failure is still logged.
    text = clip_text(text);
    if (stream) {
        stream->send(ActionValuesResult(false, text, {}));
    }
    if (printer) {
        DEBUG_TRACE(1, STREAM_TAG, printed() << " failed -> " << text);
    }
    LOG_LINE(2, error, text);
}

// --- helpers ---

void return_success(const std::shared_ptr<IResultCallback>& cb) { cb->return_success({}); }

void return_failure(const std::shared_ptr<IResultCallback>& cb, const std::exception& exception,
                    const std::string& message) {
    cb->return_failure({}, exception, message);
}

void return_failure(const std::shared_ptr<IResultCallback>& cb, const std::exception& exception) {
    cb->return_failure({}, exception, "");
}

// Asks for success explicitly instead of passing a zero code on, because implementations differ
// there: DelegateResultCallback drops it, and the operation would stay unanswered. As in the other
// helpers, cb must not be null.
void return_error_code(const std::shared_ptr<IResultCallback>& cb, const std::error_code& error) {
    if (error.value() != 0) {
        cb->return_failure({}, error, "");
    } else {
        cb->return_success({});
    }
}
