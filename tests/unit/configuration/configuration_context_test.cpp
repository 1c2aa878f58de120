/*
 * Runs whole configuration documents through make_tasks and ConfigurationContext::process, with a
 * Recorder in place of the real node operations and a FakeStream in place of the caller. The
 * context calls an operation, the Recorder logs it and answers through the callback it was given,
 * and that answer drives the context on to the next item, to the undo or to the final result.
 * Outcomes have to be set before processing starts. An operation told to Hold leaves its callback
 * in held, so a test can finish it later or on another thread.
 */
#include "configuration_context.h"
#include "fake_link.h"
#include "fakes.h"

#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <pellum_sdk/error.h>
#include <pellum_sdk/json.h>
#include <pellum_sdk/pellum_sdk.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace nodes::configuration;
namespace sdk = tervik::pellum_sdk;
using sdk::NodePath;
using sdk::Variant;

namespace {

// What a recorded operation answers.
enum class Outcome { Succeed, FailMessage, FailCode, FailZeroCode, FailException, Hold };

// Node operations that log every call (and every removal) and answer as told, by item name.
class Recorder {
  public:
    using Callback = std::shared_ptr<IResultCallback>;

    // Additions are looked up by the bare item name, such as "e2", removals by "remove " and the
    // path, such as "remove /connectors/c". Tests fill the map without the lock, so it must be
    // complete before operations run.
    std::map<std::string, Outcome> outcomes; // by name; Succeed when absent

    // The lambdas capture this, so the Recorder has to outlive each context and callback that can
    // still call them.
    ConfigurationOperations operations() {
        ConfigurationOperations ops;
        // The name is escaped before it is joined to the parent, so a slash inside it stays within
        // one path segment: "x/y" becomes x%2Fy.
        ops.add_endpoint = [this](IMQTTLink*, const Callback& cb, const NodePath& parent,
                                  const EndpointEntry& entry) {
            answer("add_endpoint " + entry.name, entry.name, cb,
                   parent / sdk::string_escape(entry.name));
        };
        // The empty path passed as the created node is the root, which answer takes to mean that
        // there is no node to report.
        ops.remove_endpoint = [this](IMQTTLink*, const Callback& cb, const NodePath& path) {
            answer("remove_endpoint " + path.to_string(), "remove " + path.to_string(), cb, {});
        };
        ops.add_connector = [this](IMQTTLink*, const Callback& cb, const NodePath& parent,
                                   const ConnectorEntry& entry) {
            answer("add_connector " + entry.name, entry.name, cb,
                   parent / sdk::string_escape(entry.name));
        };
        ops.remove_connector = [this](IMQTTLink*, const Callback& cb, const NodePath& path) {
            answer("remove_connector " + path.to_string(), "remove " + path.to_string(), cb, {});
        };
        // The name is joined as it arrives, without the escaping done for endpoints and
        // connectors. The log expected for "m/2" ends in m%2F2, so the context has to pass the
        // name already escaped, and outcomes would need that form too.
        ops.add_mapping = [this](IMQTTLink*, const Callback& cb, const NodePath& head,
                                 const std::string& name, const MQTTPublishTarget&,
                                 const DSASubscription&) {
            answer("add_mapping " + (head / name).to_string(), name, cb, head / name);
        };
        return ops;
    }

    // Returns a copy made under the lock, so a caller can loop over it while other threads still
    // add calls.
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    // Callbacks of the operations told to Hold, in call order.
    std::vector<std::pair<Callback, NodePath>> held;

  private:
    void answer(const std::string& call, const std::string& name, const Callback& cb,
                const NodePath& created) {
        // The lock covers the log and the lookup and is released before the callback runs. The
        // callback can start the next operation or a removal on this same thread, which would
        // enter answer again and lock a mutex that is not recursive.
        Outcome outcome = Outcome::Succeed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(call);
            if (auto it = outcomes.find(name); it != outcomes.end()) {
                outcome = it->second;
            }
        }
        sdk::NodeInfo info;
        info.path = created;
        const IResultCallback::NodeInfos infos =
            created.is_root() ? IResultCallback::NodeInfos{} : IResultCallback::NodeInfos{info};
        switch (outcome) {
        case Outcome::Succeed:
            cb->return_success(infos);
            break;
        // The failure cases use different overloads of return_failure: text alone, code with text,
        // a zero code without text, and an exception without text. The context has to make a
        // readable message from each.
        case Outcome::FailMessage:
            cb->return_failure({}, "Duplicate endpoint name");
            break;
        case Outcome::FailCode:
            cb->return_failure({}, make_error_code(sdk::errc::name_exists), "Name exists");
            break;
        case Outcome::FailZeroCode:
            cb->return_failure({}, std::error_code(), "");
            break;
        case Outcome::FailException:
            cb->return_failure({}, std::invalid_argument("bad " + name), "");
            break;
        case Outcome::Hold:
            // The list is changed outside the lock, so operations told to Hold must be started on
            // the test's own thread.
            held.emplace_back(cb, created);
            break;
        }
    }

    std::mutex mutex;
    std::vector<std::string> calls;
};

// GoogleTest builds a new fixture for each test, so the recorder's log and the stream start out
// empty.
class ConfigurationContextTest : public ::testing::Test {
  protected:
    fakes::FakeLink link;
    Recorder recorder;
    std::shared_ptr<fakes::FakeStream> stream = std::make_shared<fakes::FakeStream>();

    // Follows the path of a real call, from the parameter map to the tasks to processing. Unless
    // an operation is held, the answer is on the stream when this returns. make_tasks runs before
    // the context exists, so what it throws leaves run and does not reach the stream.
    void run(const std::string& document, bool removal = false) {
        Variant params = Variant::new_map();
        params["Configuration"] = Variant(document);
        ConfigurationContext::process(std::make_shared<ConfigurationContext>(
            &link, stream, make_tasks(params, removal), recorder.operations()));
    }

    // Uses EXPECT because ASSERT needs a function returning void. With no result it falls back to
    // a default one, so the caller's checks can go on.
    sdk::ActionValuesResult only_result() {
        const auto results = stream->taken();
        EXPECT_EQ(results.size(), 1u) << "a call answers exactly once";
        return results.empty() ? sdk::ActionValuesResult() : results.front();
    }

    static std::vector<std::string> texts(const sdk::ActionValuesResult& r) {
        std::vector<std::string> out;
        for (const auto& v : r.values) {
            out.push_back(v.get_string());
        }
        return out;
    }
};

const char* const ENDPOINT_E1 = R"({"name": "e1", "secure": false, "metrics": {}})";
const char* const ENDPOINT_E2 = R"({"name": "e2", "secure": false, "metrics": {}})";

// The mappings argument is JSON text for a whole array. The name is pasted in as it is, so it must
// not contain quotes or backslashes.
std::string connector(const std::string& name, const std::string& mappings = "[]") {
    return R"({"name": ")" + name +
           R"(", "host": "127.0.0.1", "port": "1883", "secure": false, "mappings": )" + mappings +
           "}";
}

std::string mapping(const std::string& name) {
    return R"({"name": ")" + name +
           R"(", "mqttTopic": "t", "mqttQos": 0, "mqttRetain": false, "dsaPath": "/d", "dsaQos": 0})";
}

} // namespace

// Neither top-level key is mandatory. The first value is the word SUCCESS, and paths of created
// nodes would follow it.
TEST_F(ConfigurationContextTest, EmptyDocumentAnswersSuccessWithoutPaths) {
    run("{}");
    const auto r = only_result();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(texts(r), std::vector<std::string>{"SUCCESS"});
}

TEST_F(ConfigurationContextTest, EndpointsBeforeConnectorsAndTheirStatusPathsInOrder) {
    // The document lists connectors first on purpose, so the order in the log can only come from
    // the context. Mappings are added after their connector and give no status path of their own.
    run(std::string(R"({"connectors": [)") +
        connector("c", "[" + mapping("m1") + "," + mapping("m/2") + "]") + R"(], "endpoints": [)" +
        ENDPOINT_E1 + "," + ENDPOINT_E2 + "]}");
    const auto r = only_result();
    EXPECT_TRUE(r.success) << r.text;
    EXPECT_EQ(texts(r),
              (std::vector<std::string>{"SUCCESS", "/endpoints/e1/eml_status",
                                        "/endpoints/e2/eml_status", "/connectors/c/eml_status"}));
    EXPECT_EQ(recorder.log(),
              (std::vector<std::string>{"add_endpoint e1", "add_endpoint e2", "add_connector c",
                                        "add_mapping /connectors/c/mappings/m1",
                                        "add_mapping /connectors/c/mappings/m%2F2"}));
}

// Last created first; the failing connector's own node goes too, an item that was never
// created (a name that existed) does not.
TEST_F(ConfigurationContextTest, FailureUndoesEverythingThisCallCreatedInReverseOrder) {
    struct Case {
        std::string failing;
        Outcome outcome;
        std::vector<std::string> removals;
        std::string failure;
    };
    // The index counts within the item's own array, from zero: c2 is the fourth item of the
    // document but connectors[1]. When the addition of c2 itself fails, c1, e2 and e1 exist and
    // are removed in that order. When e2 fails, no connector has been started, so e1 is the one
    // removal.
    const std::vector<Case> cases = {
        {"e2",
         Outcome::FailMessage,
         {"remove_endpoint /endpoints/e1"},
         R"(FAILURE: [["0","endpoints[1] \"e2\": Duplicate endpoint name"]])"},
        {"c2",
         Outcome::FailCode,
         {"remove_connector /connectors/c1", "remove_endpoint /endpoints/e2",
          "remove_endpoint /endpoints/e1"},
         R"(FAILURE: [["0","connectors[1] \"c2\": Name exists"]])"},
        // c2 itself goes once its mapping step is over.
        {"m2",
         Outcome::FailException,
         {"remove_connector /connectors/c1", "remove_endpoint /endpoints/e2",
          "remove_endpoint /endpoints/e1", "remove_connector /connectors/c2"},
         R"(FAILURE: [["0","connectors[1] \"c2\": bad m2"]])"},
    };
    const std::string document = std::string(R"({"endpoints": [)") + ENDPOINT_E1 + "," +
                                 ENDPOINT_E2 + R"(], "connectors": [)" + connector("c1") + "," +
                                 connector("c2", "[" + mapping("m1") + "," + mapping("m2") + "]") +
                                 "]}";
    for (const auto& c : cases) {
        // Each case gets its own recorder and stream, so no log or answer carries over from the
        // case before.
        Recorder rec;
        rec.outcomes = {{c.failing, c.outcome}};
        auto answers = std::make_shared<fakes::FakeStream>();
        Variant params = Variant::new_map();
        params["Configuration"] = Variant(document);
        ConfigurationContext::process(std::make_shared<ConfigurationContext>(
            &link, answers, make_tasks(params, false), rec.operations()));
        const auto results = answers->taken();
        ASSERT_EQ(results.size(), 1u) << c.failing;
        EXPECT_FALSE(results.front().success) << c.failing;
        EXPECT_EQ(results.front().text, c.failure) << c.failing;
        std::vector<std::string> removals;
        for (const auto& call : rec.log()) {
            // rfind with position 0 matches only at the start of the text, which drops the
            // additions from the log.
            if (call.rfind("remove_", 0) == 0) {
                removals.push_back(call);
            }
        }
        EXPECT_EQ(removals, c.removals) << c.failing;
    }
}

TEST_F(ConfigurationContextTest, MissingKeyGivesTheIndexedErrorArray) {
    // The missing key belongs to one entry, not to the document as a whole, so it comes back as an
    // answer on the stream with the entry's position and name in front.
    run(R"({"endpoints": [{"name": "e", "secure": false}]})");
    EXPECT_EQ(only_result().text,
              R"(FAILURE: [["0","endpoints[0] \"e\": Mandatory param 'metrics' missing"]])");
}

// A failure without an error code must still end the call with an answer, and nothing after it
// may start.
TEST_F(ConfigurationContextTest, FailureWithoutErrorCodeStillAnswersFailure) {
    // A default std::error_code has the value zero and converts to false, so testing the code
    // alone would take this failure for a success. The log then shows that e2 was never started.
    recorder.outcomes = {{"e1", Outcome::FailZeroCode}};
    run(std::string(R"({"endpoints": [)") + ENDPOINT_E1 + "," + ENDPOINT_E2 + "]}");
    const auto r = only_result();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.text, R"(FAILURE: [["0","endpoints[0] \"e1\": failed without an error code"]])");
    EXPECT_EQ(recorder.log(), std::vector<std::string>{"add_endpoint e1"});
}

TEST_F(ConfigurationContextTest, MalformedMappingCreatesNoConnector) {
    // m1 is complete and m2 lacks keys. All mappings have to be read before the connector is
    // added, otherwise there would be a connector to undo. The message carries both positions,
    // connectors[0] and mappings[1].
    run(R"({"connectors": [)" +
        connector("c", "[" + mapping("m1") + R"(, {"name": "m2", "mqttTopic": "t"}])") + "]}");
    EXPECT_EQ(
        only_result().text,
        R"(FAILURE: [["0","connectors[0] \"c\": invalid mappings[1]: Mandatory param 'mqttQos' missing"]])");
    // The streamed message is evaluated only when the check fails, and then the log has a first
    // entry.
    EXPECT_TRUE(recorder.log().empty()) << recorder.log().front();
}

// The failing connector is removed only when every one of its mapping additions has reported,
// so no mapping lands on a connector that is being taken apart.
TEST_F(ConfigurationContextTest, FailingConnectorIsRemovedAfterItsPendingMappingsReport) {
    // m1 stays open while m2 fails at once, so the call has its answer while one addition is still
    // on its way.
    recorder.outcomes = {{"m1", Outcome::Hold}, {"m2", Outcome::FailException}};
    run(R"({"connectors": [)" + connector("c", "[" + mapping("m1") + "," + mapping("m2") + "]") +
        "]}");
    EXPECT_FALSE(only_result().success) << "the answer does not wait for the removal";
    for (const auto& call : recorder.log()) {
        EXPECT_NE(call, "remove_connector /connectors/c");
    }
    ASSERT_EQ(recorder.held.size(), 1u);
    // m1 reports last, and with nothing pending any more this call also sets off the removal. Its
    // late success must not lead to a second answer.
    recorder.held.front().first->return_success({});
    recorder.held.clear();
    EXPECT_EQ(recorder.log().back(), "remove_connector /connectors/c");
    EXPECT_EQ(stream->taken().size(), 1u);
}

// Mapping additions of one connector that fail on different threads at the same time: one
// answer, all data intact (run under ThreadSanitizer).
TEST_F(ConfigurationContextTest, ConcurrentMappingFailuresAnswerOnce) {
    std::string mappings = "[";
    for (int i = 0; i < 8; ++i) {
        recorder.outcomes["m" + std::to_string(i)] = Outcome::Hold;
        mappings += (i ? "," : "") + mapping("m" + std::to_string(i));
    }
    run(R"({"connectors": [)" + connector("c", mappings + "]") + "]}");
    // Eight held callbacks show that the additions are started together and that none waits for
    // the one before it.
    ASSERT_EQ(recorder.held.size(), 8u);
    std::vector<std::thread> threads;
    for (auto& [cb, path] : recorder.held) {
        // Each thread gets its own copy of the callback and path, because held is cleared while
        // the threads may still be running. The init captures are needed since C++17 lambdas
        // cannot capture structured bindings by name.
        threads.emplace_back([cb = cb, path = path] {
            cb->return_failure({}, std::runtime_error("refused " + path.name()), "");
        });
    }
    recorder.held.clear();
    // The answer can come from whichever thread fails first, so all threads must be joined before
    // the stream is read.
    for (auto& t : threads) {
        t.join();
    }
    const auto r = only_result();
    EXPECT_FALSE(r.success);
    // Which of m0 to m7 is reported depends on timing, so the comparison stops just before the
    // digit.
    EXPECT_EQ(r.text.rfind(R"(FAILURE: [["0","connectors[0] \"c\": refused m)", 0), 0u) << r.text;
    EXPECT_EQ(recorder.log().back(), "remove_connector /connectors/c");
}

// Items that complete at once must not nest one call per item.
TEST_F(ConfigurationContextTest, LongDocumentOfImmediateCompletionsDoesNotRecurse) {
    // Each addition answers before it returns. If the callback started the next item directly,
    // 20000 items would stack up 20000 nested calls and could exhaust the stack.
    std::string endpoints = "[";
    for (int i = 0; i < 20000; ++i) {
        endpoints += (i ? "," : "") + std::string(R"({"name": "e)") + std::to_string(i) +
                     R"(", "secure": false, "metrics": {}})";
    }
    run(R"({"endpoints": )" + endpoints + "]}");
    const auto r = only_result();
    EXPECT_TRUE(r.success);
    // One SUCCESS value and 20000 status paths.
    EXPECT_EQ(r.values.size(), 20001u);
}

TEST_F(ConfigurationContextTest, RemoveAnswersSuccessForNamesThatDoNotExist) {
    // The connector removal answers "no such node" for a connector that is not there.
    recorder.outcomes = {{"remove /connectors/gone", Outcome::FailCode}};
    ConfigurationOperations ops = recorder.operations();
    // The replacement does not go through the recorder, so the connector's removal leaves no trace
    // in the log and only the endpoint's appears there.
    ops.remove_connector = [](IMQTTLink*, const std::shared_ptr<IResultCallback>& cb,
                              const NodePath&) {
        cb->return_failure({}, make_error_code(sdk::errc::no_such_node), "");
    };
    Variant params = Variant::new_map();
    // For a removal an entry needs no more than its name. The slash in "x/y" is escaped, so the
    // path has one segment below /endpoints.
    params["Configuration"] =
        Variant(R"({"endpoints": [{"name": "x/y"}], "connectors": [{"name": "gone"}]})");
    ConfigurationContext::process(
        std::make_shared<ConfigurationContext>(&link, stream, make_tasks(params, true), ops));
    const auto r = only_result();
    EXPECT_TRUE(r.success) << r.text;
    EXPECT_EQ(texts(r), std::vector<std::string>{"SUCCESS"});
    EXPECT_EQ(recorder.log(), std::vector<std::string>{"remove_endpoint /endpoints/x%2Fy"});
}

TEST(MakeTasks, DocumentErrors) {
    struct Case {
        Variant params;
        std::string error;
    };
    auto with = [](const std::string& text) {
        Variant p = Variant::new_map();
        p["Configuration"] = Variant(text);
        return p;
    };
    // The last document breaks off inside a password. The parser's complaint may be passed on, but
    // without the piece of text it stopped at.
    const std::vector<Case> cases = {
        {Variant::new_map(), "Mandatory param 'Configuration' missing"},
        {with(R"({"endpoints": {}})"),
         "param 'endpoints' has unexpected type, expected: Array, actual: Map"},
        {with(R"([1])"), "not a map"},
        {with(R"({"connectors": [{"password": "hunter2)"), "Configuration: "},
    };
    for (const auto& c : cases) {
        // The text stays empty when nothing is thrown, and then the search for the expected error
        // fails as well.
        std::string text;
        try {
            make_tasks(c.params, false);
        } catch (const std::exception& e) {
            text = e.what();
        }
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << "no excerpt of the document";
    }
}
