/*
 * Drives a brokerless link through its responder and checks the order, thread and results of the
 * answers, the matching of creation callbacks, and what the nodes file brings back after a
 * restart. Operations are queued from the test thread or from inside another completion, and the
 * link's executor thread answers them. A promise fulfilled in the last expected callback tells the
 * test thread when to look at the results. Creation callbacks and the initialized handler are
 * registered before start(), so that they are in place when the tree is loaded or built.
 */
#include "sdk_test_support.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

using namespace tervik::pellum_sdk;
using sdk_test::LinkRunner;
using sdk_test::TempDir;
using sdk_test::wait_for;

namespace {

// Gives each test its own empty folder, so no nodes file leaks from one test to the next. A test
// that restarts a link passes the same nodes_file to a second LinkRunner.
class ResponderTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Must stay below dir, because members are initialized in declaration order and this
    // initializer calls dir.file().
    std::string nodes_file = dir.file("nodes.json");
};

// Five nodes, with paths relative to the builder's root "/", so "connectors/c1" becomes
// /connectors/c1. Several tests depend on the exact shape: the count of five, the order of status
// before remove, and the values "ok" and 1.
NodeBuilder sample_tree() {
    NodeBuilder b(NodePath("/"));
    b.make_node("connectors", "node").display_name("Connectors").serializable(2);
    // The plain key "endpoint" is looked up later as "$endpoint", while "$$$password" already
    // carries its prefix and is found under that same name.
    b.make_node("connectors/c1", "node/connector")
        .config("endpoint", "tcp://h:1883")
        .config("$$$password", "s3cret")
        .serializable(2);
    b.make_node("connectors/c1/status", "node").type(ValueType::String).value("ok").serializable(2);
    b.make_node("connectors/c1/remove", "node").action(Action(3, {})); // not saved
    b.make_node("transient", "node").type(ValueType::Int).value(1);
    return b;
}

} // namespace

TEST_F(ResponderTest, CompletionsRunLaterOnTheExecutorInIssueOrder) {
    LinkRunner runner(nodes_file);
    runner.start();
    std::mutex m;
    std::vector<int> order;
    std::promise<void> all_done;
    std::atomic<bool> ran_elsewhere{false};
    // Each completion reports its own number here. The fifth one fulfils the promise, so an
    // operation added to this test needs the 5 changed as well, or the wait ends early.
    auto record = [&](int n) {
        if (std::this_thread::get_id() != runner.executor_id) ran_elsewhere = true;
        std::lock_guard<std::mutex> lock(m);
        order.push_back(n);
        if (order.size() == 5) all_done.set_value();
    };
    auto done = all_done.get_future();
    runner.responder().add_node(sample_tree(), [&](const std::vector<NodeInfo>& infos, const std::error_code& ec) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(infos.size(), 5U);
        record(1);
    });
    runner.responder().set_value(NodePath("/transient"), Variant(2), [&](const std::error_code& ec) {
        EXPECT_FALSE(ec);
        record(2);
    });
    // An operation that fails still gets its completion, and in its turn: the error for the absent
    // path arrives third, between two successes.
    runner.responder().remove_node(NodePath("/missing"), [&](const std::error_code& ec) {
        EXPECT_EQ(ec.value(), 9000);
        record(3);
    });
    runner.responder().add_node(sample_tree(), [&](const std::vector<NodePath>& created, const std::error_code& ec) {
        EXPECT_FALSE(ec);
        EXPECT_TRUE(created.empty()); // everything exists already
        record(4);
    });
    // Reading 2 also shows that the second add_node left the existing node alone, since
    // sample_tree() would have set /transient back to 1.
    runner.responder().get_value(NodePath("/transient"), [&](const Variant& v, const std::error_code& ec) {
        EXPECT_FALSE(ec);
        EXPECT_TRUE(v.equals(Variant(2)));
        record(5);
    });
    wait_for(done);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(ran_elsewhere);
}

TEST_F(ResponderTest, CompletionNeverRunsInsideTheCallersStack) {
    // Called from the executor itself (as a node handler would), a completion must still wait.
    LinkRunner runner(nodes_file);
    runner.start();
    std::promise<std::pair<bool, bool>> result;
    runner.responder().exists(NodePath("/"), [&](bool, const std::error_code&) {
        // True for as long as this outer callback is on the stack. The add_node completion copies
        // it into ran_inside, so a completion called directly from add_node would record true, and
        // one that waits records false. Both flags are shared pointers because the inner
        // completions outlive this scope.
        auto inside = std::make_shared<bool>(true);
        auto ran_inside = std::make_shared<bool>(false);
        NodeBuilder b(NodePath("/"));
        b.make_node("x");
        runner.responder().add_node(std::move(b), [inside, ran_inside](const std::vector<NodePath>&, const std::error_code&) {
            *ran_inside = *inside;
        });
        // Queued after add_node, so ran_inside is settled when this completion reads it, and a
        // missing error shows that /x had been created by then.
        runner.responder().get_value(NodePath("/x"), [&result, ran_inside](const Variant&, const std::error_code& ec) {
            result.set_value({*ran_inside, !ec});
        });
        *inside = false;
    });
    auto f = result.get_future();
    auto [ran_inside, found] = wait_for(f);
    EXPECT_FALSE(ran_inside);
    EXPECT_TRUE(found);
}

TEST_F(ResponderTest, CompletionsRunAfterTheCreationCallbacksOfTheirBatch) {
    // A completion may rely on what the creation callbacks of its batch did (an endpoint sets a
    // client up there), also the completion of a plain write that shares the batch.
    LinkRunner runner(nodes_file);
    std::mutex m;
    std::vector<std::string> seen;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(what);
    };
    // The "?" stands for one path segment: /made/x is noted, but its parent /made, created in the
    // same call, is not.
    runner.responder().add_node_creation_callback(
        "/made/?", NodePathCreationCallback([&](const NodePath& path, NodeCreationContext, const std::error_code&) {
            note("created " + path.to_string());
        }));
    runner.start();
    std::promise<void> finished;
    // Issued from the executor, so that all of them wait for one batch.
    runner.responder().exists(NodePath("/"), [&](bool, const std::error_code&) {
        NodeBuilder b(NodePath("/"));
        b.make_node("made");
        b.make_node("made/x", "node").type(ValueType::Int).value(1);
        runner.responder().add_node(std::move(b), [&](const std::vector<NodePath>&, const std::error_code&) {
            note("added");
        });
        // The write targets a node that the add before it creates, so it succeeds only if the two
        // run in issue order. Its completion is expected last, which is why it is the one that
        // fulfils the promise.
        runner.responder().set_value(NodePath("/made/x"), Variant(2), [&](const std::error_code& ec) {
            note(ec ? "set failed" : "set");
            finished.set_value();
        });
    });
    auto f = finished.get_future();
    wait_for(f);
    // Taken only after the wait. Holding m while waiting would block note() on the executor, and
    // the promise would never be fulfilled.
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"created /made/x", "added", "set"}));
}

TEST_F(ResponderTest, CreationCallbacksMatchPatternsParentsFirst) {
    LinkRunner runner(nodes_file);
    std::mutex m;
    std::vector<std::string> seen;
    runner.responder().add_node_creation_callback(
        "/connectors/?", NodeInfoCreationCallback([&](const NodeInfo& info, NodeCreationContext ctx, const std::error_code&) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back("c:" + info.path.to_string() + ":" + std::to_string(static_cast<int>(ctx)) + ":" +
                           info.configs.find("$endpoint")->get_string());
        }));
    // Two wildcards match two levels below /connectors, which gives status and remove but not c1
    // itself.
    runner.responder().add_node_creation_callback(
        "/connectors/?/?", NodePathCreationCallback([&](const NodePath& path, NodeCreationContext, const std::error_code&) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back("s:" + path.to_string());
        }));
    runner.start();
    std::promise<void> p;
    runner.responder().add_node(sample_tree(), [&](const std::vector<NodePath>&, const std::error_code&) { p.set_value(); });
    auto f = p.get_future();
    wait_for(f);
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"c:/connectors/c1:0:tcp://h:1883", "s:/connectors/c1/status",
                                              "s:/connectors/c1/remove"}));
}

TEST_F(ResponderTest, SavedTreeComesBackWithDeserializationParentsFirst) {
    {
        LinkRunner runner(nodes_file);
        runner.start();
        std::promise<void> p;
        runner.responder().add_node(sample_tree(), [&](const std::vector<NodePath>&, const std::error_code&) {
            // Issued from the add's completion, so that c1 exists when the update runs. The
            // promise waits for the update, otherwise the link could be stopped before the changed
            // configs are in the tree.
            NodeUpdater updater(NodePath("/connectors/c1"));
            updater.config("status", "connected").remove_config("endpoint");
            runner.responder().update_node(std::move(updater),
                                           [&](const std::error_code&) { p.set_value(); });
        });
        auto f = p.get_future();
        wait_for(f);
        runner.stop(); // saves at shut-down
    }
    struct stat st {};
    ASSERT_EQ(::stat(nodes_file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. 0600 means that only the owner
    // can read or write the file, which holds the connector's password config.
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    LinkRunner runner(nodes_file);
    std::mutex m;
    std::vector<std::string> seen;
    runner.responder().add_node_creation_callback(
        "/connectors", NodeInfoCreationCallback([&](const NodeInfo& info, NodeCreationContext ctx, const std::error_code&) {
            std::lock_guard<std::mutex> lock(m);
            // "D" marks a node restored from the file and "N" one created by a call, so the final
            // comparison would reveal a restored node being announced a second time as new.
            seen.push_back(info.path.to_string() + (ctx == NodeCreationContext::Deserialization ? " D" : " N"));
        }));
    runner.responder().add_node_creation_callback(
        "/connectors/?", NodeInfoCreationCallback([&](const NodeInfo& info, NodeCreationContext ctx, const std::error_code&) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(info.path.to_string() + (ctx == NodeCreationContext::Deserialization ? " D" : " N"));
            EXPECT_EQ(info.profile, "node/connector");
            EXPECT_EQ(info.configs.find("$status")->get_string(), "connected");
            EXPECT_EQ(info.configs.find("$endpoint"), nullptr);
            EXPECT_EQ(info.configs.find("$$$password")->get_string(), "s3cret");
        }));
    std::promise<std::vector<NodePath>> initialized;
    // Has to be set before start(), because the restore and this handler run as the link starts
    // up.
    runner.link->set_on_initialized([&](const std::string&, const std::error_code&) {
        // As a link does at start: roots that were restored are reported as existing.
        NodeBuilder b(NodePath("/"));
        b.make_node("connectors").serializable(2);
        b.make_node("other").serializable(2);
        runner.responder().add_node(std::move(b), [&](const std::vector<NodePath>& created, const std::error_code&) {
            initialized.set_value(created);
        });
    });
    runner.start();
    auto f = initialized.get_future();
    auto created = wait_for(f);
    // Only /other is new, since /connectors came from the file. An ASSERT rather than an EXPECT,
    // because the next line indexes the vector.
    ASSERT_EQ(created.size(), 1U);
    EXPECT_EQ(created[0].to_string(), "/other");
    std::promise<std::pair<Variant, bool>> check;
    runner.responder().get_value(NodePath("/connectors/c1/status"), [&](const Variant& v, const std::error_code& ec) {
        // v and ec are captured by copy: they are parameters of the outer callback, which has
        // returned by the time this nested completion runs.
        runner.responder().exists(NodePath("/connectors/c1/remove"), [&, v, ec](bool found, const std::error_code&) {
            EXPECT_FALSE(ec);
            check.set_value({v, found});
        });
    });
    auto cf = check.get_future();
    auto [value, action_found] = wait_for(cf);
    EXPECT_TRUE(value.equals(Variant("ok")));
    EXPECT_FALSE(action_found); // actions are not saved; their creators add them again
    std::lock_guard<std::mutex> lock(m);
    // One entry per node: adding "connectors" again at initialization triggered no "/connectors
    // N", and the parent was announced before its child.
    EXPECT_EQ(seen, (std::vector<std::string>{"/connectors D", "/connectors/c1 D"}));
}

TEST_F(ResponderTest, CorruptNodesFileIsKeptAsideAndNotOverwritten) {
    // Three ways to be unusable: JSON that is cut off, text that is no JSON, and valid JSON whose
    // top level is an array instead of an object.
    for (const char* content : {"{\"nodes\": {\"a\": ", "not json at all", "[1,2,3]"}) {
        // Empties the folder for each round, so the count below sees only the copy made for the
        // current content.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        {
            std::ofstream(nodes_file) << content;
        }
        {
            // The inner scope ends the link before the folder is searched. The destructor joins
            // the thread, so a save at shut-down has already happened and would show up if it had
            // touched the kept copy.
            LinkRunner runner(nodes_file);
            std::promise<void> initialized;
            runner.link->set_on_initialized([&](const std::string&, const std::error_code&) { initialized.set_value(); });
            runner.start();
            auto f = initialized.get_future();
            wait_for(f);
        }
        int aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test. The rest of the file name is left open.
            if (entry.path().filename().string().rfind("nodes.json.corrupt-", 0) == 0) {
                ++aside;
                std::ifstream in(entry.path());
                std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_EQ(kept, content);
            }
        }
        EXPECT_EQ(aside, 1) << content;
    }
}

TEST_F(ResponderTest, InterruptedSaveLeavesThePreviousTreeIntact) {
    {
        LinkRunner runner(nodes_file);
        runner.start();
        std::promise<void> p;
        // Nothing stops this runner explicitly; its destructor at the end of the scope does, and
        // that shut-down writes the complete nodes file.
        runner.responder().add_node(sample_tree(), [&](const std::vector<NodePath>&, const std::error_code&) { p.set_value(); });
        auto f = p.get_future();
        wait_for(f);
    }
    // A kill between writing the temporary file and renaming it leaves a partial temporary file.
    {
        std::ofstream(nodes_file + ".tmp") << "{\"nodes\": {\"half";
    }
    LinkRunner runner(nodes_file);
    runner.start();
    std::promise<bool> p;
    // The second link adds no nodes itself, so status can be found only if it was restored from
    // the complete file, not from the partial one.
    runner.responder().exists(NodePath("/connectors/c1/status"), [&](bool found, const std::error_code&) { p.set_value(found); });
    auto f = p.get_future();
    EXPECT_TRUE(wait_for(f));
}

TEST_F(ResponderTest, CreateNodeOrSetValueMakesParentsThenSets) {
    LinkRunner runner(nodes_file);
    runner.start();
    NodeCreateOrSetValueDescription d;
    // Escaping keeps "a/b" a single segment, giving /subs/data/a%2Fb. Unescaped, the slash would
    // split it into two levels, a and b.
    d.path = NodePath("/subs/data") / string_escape("a/b");
    d.display_name = "a/b";
    d.value_type = ValueType::String;
    d.value = "1";
    std::promise<std::error_code> first;
    runner.responder().create_node_or_set_value(std::move(d), [&](const std::error_code& ec) { first.set_value(ec); });
    auto f1 = first.get_future();
    EXPECT_FALSE(wait_for(f1));
    // Carries only a path and a value. The node exists by now, so the name and type from the first
    // call must survive while the value changes from "1" to "2".
    NodeCreateOrSetValueDescription d2;
    d2.path = NodePath("/subs/data/a%2Fb");
    d2.value = "2";
    std::promise<NodeInfo> info;
    runner.responder().create_node_or_set_value(std::move(d2), [&](const std::error_code&) {
        runner.responder().get_node_info(NodePath("/subs/data/a%2Fb"), [&](const NodeInfo& i, const std::error_code&) { info.set_value(i); });
    });
    auto f2 = info.get_future();
    NodeInfo i = wait_for(f2);
    EXPECT_TRUE(i.value.equals(Variant("2")));
    EXPECT_EQ(i.configs.find("$name")->get_string(), "a/b");
    EXPECT_EQ(i.configs.find("$type")->get_string(), "string");
}

TEST_F(ResponderTest, CompletionsQueuedAtStopStillRunBeforeRunReturns) {
    // The link's objects that wait for these answers are destroyed once run() returns.
    LinkRunner runner(nodes_file);
    runner.start();
    std::atomic<int> answered{0};
    for (int i = 0; i < 20; ++i) {
        runner.responder().get_value(NodePath("/"), [&](const Variant&, const std::error_code&) { ++answered; });
    }
    // Joins the link's thread, so the count is final when it is read on the next line, and no
    // callback can touch answered after it goes out of scope.
    runner.stop();
    EXPECT_EQ(answered.load(), 20);
}

TEST_F(ResponderTest, WritesFromSeveralThreadsRunInIssueOrderAndEachCompletesOnce) {
    // Operations that arrive while the executor is busy run together in batches. Per issuing
    // thread they still run in issue order, across kinds (a remove between writes, an exists
    // right after the remove), and every completion runs exactly once, after its operation.
    LinkRunner runner(nodes_file);
    runner.start();
    constexpr int THREADS = 4;
    constexpr int WRITES = 3000;
    constexpr int REMOVE_AFTER = 1000;
    std::vector<std::vector<int>> completed(THREADS); // executor only until all_done
    // Each thread issues 3000 writes plus one remove and one exists, so 4 * 3002 = 12008
    // completions are expected. The one that brings the count to zero fulfils the promise.
    std::atomic<int> outstanding{THREADS * (WRITES + 2)};
    std::promise<void> all_done;
    auto finished = [&] {
        if (--outstanding == 0) all_done.set_value();
    };
    std::atomic<bool> gone_after_remove{true};
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            const NodePath path("/w" + std::to_string(t));
            for (int i = 0; i < WRITES; ++i) {
                NodeCreateOrSetValueDescription d;
                d.path = path;
                d.value_type = ValueType::Int;
                d.value = i;
                // t and i are copied because the loop has moved on by the time the completion
                // runs.
                runner.responder().create_node_or_set_value(std::move(d), [&, t, i](const std::error_code& ec) {
                    EXPECT_FALSE(ec);
                    completed[static_cast<std::size_t>(t)].push_back(i);
                    finished();
                });
                // For each thread the queue reads: write 1000, remove, exists, write 1001. Only
                // this thread uses its path, so exists must report false, and write 1001 then has
                // to create the node anew.
                if (i == REMOVE_AFTER) {
                    runner.responder().remove_node(path, [&](const std::error_code& ec) {
                        EXPECT_FALSE(ec);
                        finished();
                    });
                    runner.responder().exists(path, [&](bool found, const std::error_code&) {
                        if (found) gone_after_remove = false;
                        finished();
                    });
                }
            }
        });
    }
    for (auto& w : writers) w.join();
    auto done = all_done.get_future();
    // Allows more time than wait_for() because of the number of operations. On a timeout the test
    // must end here, since the executor could still be appending to the vectors read below.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(gone_after_remove.load()) << "an exists issued right after a remove still found the node";
    for (int t = 0; t < THREADS; ++t) {
        const auto& seen = completed[static_cast<std::size_t>(t)];
        // The size and the comparison of each index together prove that no completion was lost,
        // repeated or out of order: entry i must be exactly i.
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(WRITES));
        for (int i = 0; i < WRITES; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i) << "thread " << t;
        std::promise<Variant> value;
        runner.responder().get_value(NodePath("/w" + std::to_string(t)),
                                     [&](const Variant& v, const std::error_code&) { value.set_value(v); });
        auto f = value.get_future();
        EXPECT_TRUE(wait_for(f).equals(Variant(WRITES - 1))) << "the last write wins";
    }
}
