/*
 * Drives the connect, publish and remove paths of an endpoint's clients with fakes and a real
 * LocalStorageManager in a temporary directory. A connect listener takes the client's data and an
 * answer function; a client that may enter first needs a node, and its answer comes only once that
 * add_node is completed. HeldResponder keeps such calls until the test answers them, so the test
 * sets order and outcome. Password checks run on a worker thread, so tests wait for adds and
 * answers instead of just reading them.
 */
#include "endpoint_clients.h"
#include "fake_link.h"
#include "local_storage_manager.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>
#include <pellum_sdk/crypto.h>
#include <thread>

namespace sdk = tervik::pellum_sdk;
using sdk::NodeInfo;
using sdk::NodePath;
using sdk::Variant;
namespace clients = nodes::endpoint::clients;

namespace {

// Node operations held until the test answers them; safe across the password worker thread.
class HeldResponder : public fakes::FakeResponder {
  public:
    struct Add {
        sdk::NodeBuilder builder;
        sdk::AddNodeInfosCallback callback;
    };
    // Both kinds of write are stored in this one form, so the tests do not depend on which of the
    // two calls is used.
    struct Write {
        NodePath path;
        Variant value;
        sdk::CompletionCallback callback;
    };

    // Returns without calling the callback; the test does that after next_add(). The notification
    // matters when the call comes from the password worker while the test is already waiting.
    void add_node(sdk::NodeBuilder&& builder, sdk::AddNodeInfosCallback callback) override {
        std::lock_guard<std::mutex> lock(mutex);
        held_adds.push_back({std::move(builder), std::move(callback)});
        changed.notify_all();
    }
    void set_value(const NodePath& path, Variant&& value, sdk::CompletionCallback cb) override {
        std::lock_guard<std::mutex> lock(mutex);
        writes.push_back({path, std::move(value), std::move(cb)});
    }
    void create_node_or_set_value(sdk::NodeCreateOrSetValueDescription&& d,
                                  sdk::CompletionCallback cb) override {
        std::lock_guard<std::mutex> lock(mutex);
        writes.push_back({d.path, d.value, std::move(cb)});
    }
    void get_node_info(const NodePath& path,
                       std::function<void(const NodeInfo&, const std::error_code&)> cb) override {
        std::unique_lock<std::mutex> lock(mutex);
        auto it = infos.find(path.to_string());
        if (it == infos.end()) {
            // The lock is released before cb runs, because cb may go on to call add_node, which
            // locks the same non-recursive mutex.
            lock.unlock();
            NodeInfo missing;
            missing.path = path;
            cb(missing, make_error_code(sdk::errc::no_such_node));
            return;
        }
        // Copied under the lock, since set_info may replace the entry as soon as the lock is gone.
        const NodeInfo info = it->second;
        lock.unlock();
        cb(info, {});
    }

    // Waits for the next add_node and takes it.
    Add next_add() {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return !held_adds.empty();
        })) << "no add_node";
        // A failed EXPECT does not leave the function, and front() on an empty vector is
        // undefined, so the throw ends the test here.
        if (held_adds.empty()) {
            throw std::runtime_error("no add_node");
        }
        Add add = std::move(held_adds.front());
        held_adds.erase(held_adds.begin());
        return add;
    }
    std::size_t pending_adds() {
        std::lock_guard<std::mutex> lock(mutex);
        return held_adds.size();
    }
    // Does not wait: the tests call it right after the publish handler and rely on the writes
    // having been issued by then.
    std::vector<Write> take_writes() {
        std::lock_guard<std::mutex> lock(mutex);
        // Moving leaves the member empty. Returning it by name would copy it, and the next call
        // would see the old writes again.
        return std::move(writes);
    }

    // Sets what get_node_info answers for this path, replacing earlier info. A path that was never
    // set gets no_such_node.
    void set_info(const NodeInfo& info) {
        std::lock_guard<std::mutex> lock(mutex);
        infos[info.path.to_string()] = info;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Add> held_adds;
    std::vector<Write> writes;
};

// Collects the ids from both removal calls in one list and ignores everything else.
class RecordingEndpoint : public IMQTTEndpoint {
  public:
    std::vector<std::string> removed_sessions;
    void set_connect_listener(ConnectListener&&) override {}
    void set_disconnect_listener(DisconnectListener&&) override {}
    void set_publish_listener(PublishListener&&) override {}
    void start() override {}
    void stop() override {}
    void remove_session(const std::string& id) override { removed_sessions.push_back(id); }
    std::size_t remove_sessions(const std::set<std::string>& ids) override {
        removed_sessions.insert(removed_sessions.end(), ids.begin(), ids.end());
        return 0;
    }
};

class TestLink : public fakes::FakeLink {
  public:
    explicit TestLink(const std::string& root) : store(root) {}
    ILocalStorageManager& get_server_storage_manager() const override { return store; }
    std::shared_ptr<IMQTTEndpoint> get_endpoint_by_path(const NodePath&) const override {
        return server;
    }
    // Mutable, because the const getter has to hand out a non-const reference.
    mutable LocalStorageManager store;
    std::shared_ptr<RecordingEndpoint> server = std::make_shared<RecordingEndpoint>();
};

// Collects connect answers from any thread.
class Answers {
  public:
    // The returned function keeps a pointer to this object, so the object must outlive every
    // answer that is still due.
    std::function<void(EnumConnectResponse)> make() {
        return [this](EnumConnectResponse r) {
            std::lock_guard<std::mutex> lock(mutex);
            answers.push_back(r);
            // Notified under the lock, so a waiting test cannot return and destroy this object
            // while changed is still in use.
            changed.notify_all();
        };
    }
    // The count covers all answers since construction, not just new ones. After 20 seconds it
    // returns what there is, so the caller's comparison fails instead of the test hanging.
    std::vector<EnumConnectResponse> wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() >= count; });
        return answers;
    }
    // Reads without waiting, to show that an answer is still missing or that it came within the
    // call itself.
    std::vector<EnumConnectResponse> now() {
        std::lock_guard<std::mutex> lock(mutex);
        return answers;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EnumConnectResponse> answers;
};

class EndpointClients : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time out of each other's
        // directories.
        dir = std::filesystem::temp_directory_path() /
              ("endpoint_clients_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Done before the link opens its store, so ids left by an earlier run cannot be loaded.
        std::filesystem::remove_all(dir);
        link = std::make_unique<TestLink>(dir.string());
        link->fake_responder = &responder;
        // The client table lives outside the fixture and is found by the endpoint path, which is
        // the same in every test. Without this, clients of an earlier test could count against the
        // limit.
        clients::drop_client_table(endpoint);
    }
    void TearDown() override {
        clients::drop_client_table(endpoint);
        // The limits outlive a test as well, and two tests lower them.
        nodes::endpoint::set_limits(EndpointLimits{});
        // The store's writer thread may still be writing queued ids into `dir`: stop it first.
        link.reset();
        std::filesystem::remove_all(dir);
    }

    MQTTConnectInfo connect(const std::string& id, const std::string& user = "",
                            const std::string& password = "") {
        MQTTConnectInfo info;
        info.client_id = id;
        info.user_name = user;
        info.password = password;
        return info;
    }

    // Answers the client node's add_node (created, or `exists`); its children come on demand.
    void answer_client_node(bool exists = false) {
        auto add = responder.next_add();
        ASSERT_EQ(add.builder.nodes().size(), 1u);
        if (exists) {
            // An empty list without an error says that nothing was created because the node is
            // already there.
            add.callback({}, {});
            return;
        }
        NodeInfo created;
        created.path = add.builder.get_parent_path() / add.builder.nodes()[0].name;
        add.callback({created}, {});
    }

    // Users are configs on the endpoint node itself, one map per user under a key calculated from
    // the name. The info is replaced as a whole, so one call must name all the users a test needs.
    void set_users(const std::vector<std::pair<std::string, std::string>>& users) {
        NodeInfo info;
        info.path = endpoint;
        for (const auto& [user, stored] : users) {
            Variant value = Variant::new_map();
            value["username"] = Variant(user);
            value["password"] = Variant(stored);
            info.configs[nodes::endpoint::calc_endpoint_user_config_key(user)] = value;
        }
        responder.set_info(info);
    }

    std::filesystem::path dir;
    HeldResponder responder;
    std::unique_ptr<TestLink> link;
    const NodePath endpoint{"/endpoints/e1"};
};

TEST_F(EndpointClients, WithoutCredentialsEveryClientGetsANodeAndItsIdIsStored) {
    auto listener = clients::make_connect_listener(link.get(), endpoint,
                                                   EnumCredentialsType::CredentialsNone, nullptr);
    Answers answers;
    listener(connect("dev/1.a"), answers.make());
    auto add = responder.next_add();
    // The slash and the dot become %2F and %2E, so the id stays a single path segment. The display
    // name keeps the id as the client sent it.
    EXPECT_EQ(add.builder.nodes().at(0).name, "dev%2F1%2Ea");
    EXPECT_EQ(add.builder.nodes().at(0).display_name.value_or(""), "dev/1.a");
    EXPECT_TRUE(answers.now().empty()) << "answered before the node exists";
    NodeInfo created;
    created.path = endpoint / "dev%2F1%2Ea";
    add.callback({created}, {});
    EXPECT_EQ(answers.wait_for(1), std::vector<EnumConnectResponse>{EnumConnectResponse::Accepted});
    // The raw id is stored under the node's path and must be readable once the client is accepted,
    // even if the writer thread has not saved it yet.
    EXPECT_EQ(link->store.load_value(created.path, "client_id"), Variant("dev/1.a"));

    // The same id again finds its node.
    listener(connect("dev/1.a"), answers.make());
    // A known client leads to an add_node as well; the empty answer stands for the node that is
    // already there.
    answer_client_node(true);
    EXPECT_EQ(answers.wait_for(2).back(), EnumConnectResponse::Accepted);
}

TEST_F(EndpointClients, ClientLimitRefusesNewIdsWithServerUnavailable) {
    // Two clients per endpoint, ten value names per client.
    nodes::endpoint::set_limits({2, 10});
    auto listener = clients::make_connect_listener(link.get(), endpoint,
                                                   EnumCredentialsType::CredentialsNone, nullptr);
    Answers answers;
    listener(connect("a"), answers.make());
    answer_client_node();
    listener(connect("b"), answers.make());
    answer_client_node();
    listener(connect("c"), answers.make()); // refused at once, no node
    listener(connect("a"), answers.make()); // known
    answer_client_node(true);
    // The refusal of "c" is third because it was given inside the listener call, before "a"
    // connected again.
    EXPECT_EQ(answers.wait_for(4),
              (std::vector<EnumConnectResponse>{
                  EnumConnectResponse::Accepted, EnumConnectResponse::Accepted,
                  EnumConnectResponse::ServerUnavailable, EnumConnectResponse::Accepted}));
    // All the adds were taken above, so one left here would be a node requested for the refused
    // "c".
    EXPECT_EQ(responder.pending_adds(), 0u);

    // Removing a client frees its slot, closes its connections and forgets its stored id.
    auto cb = std::make_shared<fakes::RecordingCallback>();
    clients::remove_client_node(link.get(), cb, endpoint / "a", "a");
    EXPECT_EQ(cb->calls, std::vector<std::string>{"success"});
    EXPECT_EQ(link->server->removed_sessions, std::vector<std::string>{"a"});
    EXPECT_TRUE(
        link->store.list_values(ILocalStorageManager::equal_path_predicate(endpoint / "a"), {})
            .empty());
    // With "a" gone only "b" counts, so "c" now fits within the limit of two.
    listener(connect("c"), answers.make());
    answer_client_node();
    EXPECT_EQ(answers.wait_for(5).back(), EnumConnectResponse::Accepted);
}

TEST_F(EndpointClients, PasswordChecks) {
    const auto ann = UsernamePasswordCredentials::from_password("ann", "right");
    // A stored form made elsewhere with another iteration count.
    std::vector<std::uint8_t> salt = sdk::crypto::generate_salt();
    std::vector<std::uint8_t> hash(32);
    // The 4 is the length of "bobs", and 32 bytes is the size of a SHA-256 result.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("bobs", 4, salt.data(), static_cast<int>(salt.size()), 1000,
                                EVP_sha256(), 32, hash.data()),
              1);
    // The stored form is iterations, salt and hash with colons between them. The check must use
    // the 1000 given here, or bob's right password would be denied.
    const std::string bob =
        "1000:" + sdk::crypto::encode_base64(salt) + ":" + sdk::crypto::encode_base64(hash);
    // dan was stored with an empty password (Add user no longer allows that).
    const auto dan = UsernamePasswordCredentials::from_password("dan", "");
    set_users({{"ann", ann.to_password_hash()},
               {"bob", bob},
               {"eve", "not a hash"},
               {"dan", dan.to_password_hash()}});

    auto worker = std::make_shared<PasswordCheckWorker>();
    auto listener = clients::make_connect_listener(
        link.get(), endpoint, EnumCredentialsType::CredentialsPassword, worker);
    struct Case {
        std::string user, password;
        EnumConnectResponse expected;
    };
    // The stored hash of dan matches an empty password, yet he is denied, so an empty password
    // must be refused whatever is stored. The text stored for eve cannot be parsed and has to end
    // in a denial too, and carl has no entry at all.
    const std::vector<Case> cases = {
        {"ann", "right", EnumConnectResponse::Accepted},
        {"ann", "wrong", EnumConnectResponse::Denied},
        {"bob", "bobs", EnumConnectResponse::Accepted},
        {"bob", "right", EnumConnectResponse::Denied},
        {"carl", "right", EnumConnectResponse::Denied},
        {"", "", EnumConnectResponse::Denied},
        {"eve", "x", EnumConnectResponse::Denied},
        {"ann", "", EnumConnectResponse::Denied},
        {"dan", "", EnumConnectResponse::Denied},
    };
    for (const auto& c : cases) {
        Answers answers;
        listener(connect("id-" + c.user, c.user, c.password), answers.make());
        // Only an accepted client requests a node. A denied one must be answered without it, since
        // nothing here would complete the add.
        if (c.expected == EnumConnectResponse::Accepted) {
            answer_client_node();
        }
        EXPECT_EQ(answers.wait_for(1), std::vector<EnumConnectResponse>{c.expected})
            << c.user << "/" << c.password;
    }

    // No endpoint node: refused.
    auto other = clients::make_connect_listener(link.get(), NodePath("/endpoints/gone"),
                                                EnumCredentialsType::CredentialsPassword, worker);
    Answers answers;
    // The name and password are right for the other endpoint, so the refusal can only come from
    // the missing node.
    other(connect("x", "ann", "right"), answers.make());
    EXPECT_EQ(answers.wait_for(1), std::vector<EnumConnectResponse>{EnumConnectResponse::Denied});
}

TEST_F(EndpointClients, FullPasswordQueueRefusesWithServerUnavailable) {
    const auto ann = UsernamePasswordCredentials::from_password("ann", "right");
    set_users({{"ann", ann.to_password_hash()}});
    auto worker = std::make_shared<PasswordCheckWorker>(1);
    // Hold the worker busy, then fill its one queue place.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false, started = false;
    // The job uses locals by reference, so it must end before the test does. Waiting for the
    // answer to q1, which is queued behind it, makes sure of that.
    PasswordCheckWorker::Job blocker = [&] {
        std::unique_lock<std::mutex> lock(gate_mutex);
        started = true;
        gate.notify_all();
        gate.wait(lock, [&] { return open; });
    };
    ASSERT_TRUE(worker->try_submit(blocker));
    {
        std::unique_lock<std::mutex> lock(gate_mutex);
        // Until the job has started it may still take up the one queue place, and then q1 would be
        // refused instead of q2.
        gate.wait(lock, [&] { return started; });
    }
    auto listener = clients::make_connect_listener(
        link.get(), endpoint, EnumCredentialsType::CredentialsPassword, worker);
    Answers answers;
    listener(connect("q1", "ann", "right"), answers.make()); // queued
    listener(connect("q2", "ann", "right"), answers.make()); // queue full
    // The refusal is given inside the listener call, so no wait is needed. q1 has no answer yet
    // because the worker is still held.
    EXPECT_EQ(answers.now(),
              std::vector<EnumConnectResponse>{EnumConnectResponse::ServerUnavailable});
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        open = true;
    }
    gate.notify_all();
    answer_client_node();
    EXPECT_EQ(answers.wait_for(2).back(), EnumConnectResponse::Accepted);
}

TEST_F(EndpointClients, PublishIsDoneOnlyAfterBothWritesAndFailsOnAnyFailure) {
    // Ten clients, but only two value names for each.
    nodes::endpoint::set_limits({10, 2});
    auto listener = clients::make_connect_listener(link.get(), endpoint,
                                                   EnumCredentialsType::CredentialsNone, nullptr);
    Answers answers;
    listener(connect("c"), answers.make());
    answer_client_node();
    ASSERT_EQ(answers.wait_for(1).size(), 1u);

    MQTTPublishMapping mapping;
    mapping.enable_generic_mapping();
    auto handler = clients::make_publish_listener(link.get(), endpoint, mapping);
    const PublishMappingRule rule("a/b", "a/b", "a/b", Variant::VariantType::String);

    // (lastMessage error, value error, drop value completion) -> done
    const std::vector<std::tuple<bool, bool, bool, bool>> cases = {
        {false, false, false, true},
        {true, false, false, false},
        {false, true, false, false},
        {false, false, true, false},
    };
    for (const auto& [last_fails, value_fails, drop, expected] : cases) {
        std::vector<bool> done;
        handler("c", rule, Variant("5"), [&](bool ok) { done.push_back(ok); });
        auto writes = responder.take_writes();
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].path, endpoint / "c" / "lastMessage");
        EXPECT_EQ(writes[0].value.find("topic")->get_string(), "a/b");
        EXPECT_EQ(writes[1].path, endpoint / "c" / "a%2Fb");
        const std::error_code failure = make_error_code(sdk::errc::general);
        writes[0].callback(last_fails ? failure : std::error_code());
        // This holds even when the lastMessage write has failed: the result waits until the value
        // write has ended too.
        EXPECT_TRUE(done.empty()) << "done before the value write completed";
        if (!drop) {
            writes[1].callback(value_fails ? failure : std::error_code());
        }
        // In the drop case this destroys the value completion uncalled, which must itself report
        // failure, or the publisher would wait forever. In the other cases it must not cause a
        // second call, since done may hold just one entry.
        writes.clear();
        EXPECT_EQ(done, std::vector<bool>{expected});
    }

    // Value nodes per client: a second topic fits, a third is refused without a write.
    std::vector<bool> done;
    // The four publishes above wrote the same name "a/b", which counts once, so "t2" takes the
    // second and last place.
    handler("c", PublishMappingRule("t2", "t2", "t2", Variant::VariantType::String), Variant("1"),
            [&](bool ok) { done.push_back(ok); });
    for (auto& w : responder.take_writes()) {
        w.callback({});
    }
    handler("c", PublishMappingRule("t3", "t3", "t3", Variant::VariantType::String), Variant("1"),
            [&](bool ok) { done.push_back(ok); });
    EXPECT_TRUE(responder.take_writes().empty());
    // A client without a node (removed) writes nothing either.
    handler("gone", rule, Variant("1"), [&](bool ok) { done.push_back(ok); });
    EXPECT_TRUE(responder.take_writes().empty());
    EXPECT_EQ(done, (std::vector<bool>{true, false, false}));

    // A name template that expands to nothing ("{1}" of "devices//state") names no node: the
    // client node itself is never written, and the refusal is for good (no resend).
    listener(connect("e"), answers.make());
    answer_client_node();
    ASSERT_EQ(answers.wait_for(2).size(), 2u);
    std::vector<PublishResult> results;
    // Client "e" has no value names yet, so this refusal cannot come from the limit that stopped
    // "t3". The callback takes the PublishResult, because a bool would not show the kind of
    // failure.
    handler("e", PublishMappingRule("devices//state", "", "", Variant::VariantType::String),
            Variant("1"), [&](PublishResult r) { results.push_back(r); });
    EXPECT_TRUE(responder.take_writes().empty());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].kind, PublishResult::Kind::Refused);
    EXPECT_EQ(results[0].reason_code(), 0x90);
}

} // namespace
