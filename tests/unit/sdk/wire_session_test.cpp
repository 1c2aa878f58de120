/*
 * Drives a WireSession without a network: the tests hand it the broker's text frames with
 * on_text() and pull its replies with next_frame(). Nodes live in the LinkImpl's tree and
 * requester state in its requester, so both outlast a session, and several tests close one session
 * and open another on the same link to see what is sent again. Requester calls take effect only
 * when the link's executor runs, which the tests do by hand. A session must be opened, and its
 * first frame "{}" taken, before numbered messages follow. Messages count up from 1 per session,
 * and many expectations depend on that count.
 */
#include "broker_channel.h"
#include "pellum_sdk/crypto.h"
#include "pellum_sdk/json.h"
#include "sdk_test_support.h"
#include "wire_session.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <sstream>

namespace tervik::pellum_sdk::dsa {
namespace {

// The saving test starts from these settings too, but puts a real path into nodes_file.
LinkSettings test_settings() {
    LinkSettings s;
    s.name = "t";
    s.nodes_file.clear(); // nothing is saved
    return s;
}

// A session without a socket: the test plays the broker with text frames.
class WireSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NodeBuilder b(NodePath("/"));
        b.make_node("v").type(ValueType::Int).value(0);
        b.make_node("n").type(ValueType::String).value("");
        // Of these three, only "shown" may appear when the node is listed: names starting with $$
        // stay inside the link. The first test compares the whole list answer and so would show a
        // leak.
        b.make_node("s").config("$$$token", "secret").config("$$group", "g").config("shown", 1);
        std::error_code ec;
        link_.tree().add(b, ec);
        ASSERT_FALSE(ec);
        session_->open();
        // Takes the opening frame here, so that the first next() of a test returns the first real
        // message.
        ASSERT_EQ(session_->next_frame(), std::optional<std::string>("{}"));
    }
    // Some tests have closed session_ themselves by now, so close() has to stand being called
    // twice.
    void TearDown() override { session_->close(); }

    // The next frame as JSON, or Null when there is none.
    Variant next() {
        // A missing frame becomes a Null Variant, so a test checks for silence with is_null().
        // Each call consumes a frame, and a numbered one then counts as sent and un-acked.
        auto frame = session_->next_frame();
        return frame ? json::from_json_string(*frame) : Variant();
    }
    void broker(const std::string& text) { session_->on_text(text); }
    // The value of the first row of a message's last response.
    static Variant first_value(Variant message) {
        // Works only for a row in the short form [sid, value, time]. A row that stands for several
        // values is an object and has no element 1.
        return message["responses"].get_array().back()["updates"].get_array()[0].get_array()[1];
    }
    void set(const char* path, const Variant& v) {
        // Changes the tree directly, as the link's own code would, not through a broker's set
        // request.
        link_.tree().set_value(NodePath(path), v, std::chrono::system_clock::now());
    }
    void run_executor() {
        // An I/O context that has run out of work stays stopped, and poll() would then return at
        // once; restart() makes it run handlers again. poll() does not wait for later work.
        link_.io().restart();
        link_.io().poll();
    }

    // The order of these two members matters: the session is built from link_, and members are
    // destroyed in reverse order, so the session member goes first.
    LinkImpl link_{test_settings(), LinkType::RequesterResponder, "1"};
    std::shared_ptr<WireSession> session_ = std::make_shared<WireSession>(link_, [] {});
};

TEST_F(WireSessionTest, AcksOnlyContentAndCollapsesThemIntoTheNextMessage) {
    broker(R"({"msg":1,"salt":"abc"})");
    broker(R"({"ack":0})");
    EXPECT_TRUE(next().is_null()) << "salt-only and ack-only messages are not acked";
    EXPECT_EQ(session_->latest_salt(), "abc");

    // Two messages arrive before a frame is pulled. The one reply then carries "ack":3, which
    // covers message 2 as well.
    broker(
        R"({"msg":2,"requests":[{"rid":1,"method":"subscribe","paths":[{"path":"/v","sid":5}]}]})");
    broker(
        R"({"msg":3,"requests":[{"rid":2,"method":"frobnicate"},{"rid":3,"method":"list","path":"/s"}]})");
    Variant m = next();
    EXPECT_EQ(m["msg"].get_int(), 1);
    EXPECT_EQ(m["ack"].get_int(), 3);
    // Answers come in the order of the requests, and value updates (rid 0) follow them. So the
    // broker sees the subscribe accepted before the first row of sid 5. An unknown method fails
    // only its own request; the list after it is still answered.
    EXPECT_EQ(
        json::to_json_string(m["responses"]),
        R"([{"rid":1,"stream":"closed"},{"error":{"msg":"unknown method frobnicate","type":"invalidMethod"},"rid":2,"stream":"closed"},)"
        R"({"rid":3,"stream":"open","updates":[["$is","node"],["$shown",1]]},)"
        R"({"rid":0,"updates":[[5,0,")" +
            format_time(link_.tree().find(NodePath("/v"))->timestamp) + R"("]]}])");
    EXPECT_TRUE(next().is_null());

    broker(R"({"msg":4,"responses":[]})");
    EXPECT_TRUE(next().is_null()) << "empty content is not acked";
    // No stream has rid 9 here. Closing an unknown stream is not an error, but the message held a
    // request and so needs its ack.
    broker(R"({"msg":5,"requests":[{"rid":9,"method":"close"}]})");
    EXPECT_EQ(json::to_json_string(next()), R"({"ack":5})") << "close is acked but not answered";
}

TEST_F(WireSessionTest, WaitsForAcksOnlyAfterTheFirstAndCoalescesMeanwhile) {
    broker(
        R"({"msg":1,"requests":[{"rid":1,"method":"subscribe","paths":[{"path":"/v","sid":5,"qos":0},{"path":"/n","sid":6,"qos":1}]}]})");
    Variant first = next();
    ASSERT_EQ(first["msg"].get_int(), 1);
    // A broker that has not acked anything yet is never waited for.
    for (int i = 1; i <= 20; ++i) {
        set("/v", i);
        ASSERT_EQ(next()["msg"].get_int(), i + 1);
    }
    EXPECT_FALSE(session_->paused());
    // From this first ack on the window counts: 21 sent less 12 acked leaves messages 13 to 21.
    broker(R"({"ack":12})");
    EXPECT_TRUE(session_->paused()) << "9 messages are still un-acked";
    for (int i = 0; i < 300; ++i) {
        set("/v", 100 + i);
        set("/n", "n" + std::to_string(i));
    }
    EXPECT_TRUE(next().is_null());
    // The list is requested during the pause. Its ack leaves at once, but its answer is content
    // and has to wait with the values.
    broker(R"({"msg":2,"requests":[{"rid":2,"method":"list","path":"/v"}]})");
    EXPECT_EQ(json::to_json_string(next()), R"({"ack":2})") << "acks go out while paused";

    broker(R"({"ack":21})");
    Variant m = next();
    // The ack-only frame took no message number, so the next one after 21 is 22.
    EXPECT_EQ(m["msg"].get_int(), 22);
    // The waiting list answer comes first, then one response that holds the rows of both
    // subscriptions.
    auto responses = m["responses"].get_array();
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0]["rid"].get_int(), 2);
    auto rows = responses[1]["updates"].get_array();
    // sid 5 (QoS 0): the newest value only, with the count of values it stands for
    EXPECT_EQ(rows[0]["sid"].get_int(), 5);
    // The last of the 300 values set was 100 + 299 = 399. Merged rows use the object form, because
    // the short array has no place for a count.
    EXPECT_EQ(rows[0]["value"].get_int(), 399);
    EXPECT_EQ(rows[0]["count"].get_int(), 300);
    EXPECT_TRUE(rows[0].has("ts"));
    // sid 6 (QoS 1): every value in order up to the queue bound; the rest rolled into the last
    ASSERT_EQ(rows.size(), 1 + MAX_QUEUED_VALUES);
    // These rows hold one value each, n0, n1 and so on, still in the short array form. The last
    // row is left out because it is a merged one.
    for (std::size_t i = 1; i < MAX_QUEUED_VALUES; ++i) {
        ASSERT_EQ(json::to_json_string(rows[i].get_array()[1]),
                  "\"n" + std::to_string(i - 1) + "\"");
    }
    EXPECT_EQ(rows.back()["value"].get_string(), "n299");
    // The rows before it took MAX_QUEUED_VALUES - 1 of the 300 values, one each; the last row
    // stands for all the others, so no value goes uncounted.
    EXPECT_EQ(rows.back()["count"].get_int(),
              static_cast<std::int64_t>(300 - MAX_QUEUED_VALUES + 1));
}

TEST_F(WireSessionTest, AMessageTheBrokerNeverAcksDoesNotHoldTheWindow) {
    broker(
        R"({"msg":1,"requests":[{"rid":1,"method":"subscribe","paths":[{"path":"/v","sid":5}]}]})");
    ASSERT_EQ(next()["msg"].get_int(), 1);
    broker(R"({"ack":1})");
    // Taken after the ack, so that a pause time counted from that ack would be too early and fail
    // the check below.
    auto before_burst = WireSession::Clock::now();
    // msg 2..9: the broker drops them all (say, a parser refused them) and acks none.
    for (int i = 1; i <= static_cast<int>(ACK_WINDOW); ++i) {
        set("/v", i);
        ASSERT_EQ(next()["msg"].get_int(), i + 1);
    }
    set("/v", 100);
    // Messages 2 to 9 fill the window, so the value 100 stays queued.
    EXPECT_TRUE(next().is_null());
    ASSERT_TRUE(session_->paused_since().has_value());
    EXPECT_GE(*session_->paused_since(), before_burst)
        << "held back since the window filled, not since the last ack long before";

    // The connection's stall timer lets one message past the window ...
    session_->allow_probe();
    Variant probe = next();
    // The probe is an ordinary message with the next number, carrying the waiting value, not a
    // special frame.
    EXPECT_EQ(probe["msg"].get_int(), 10);
    EXPECT_EQ(first_value(probe).get_int(), 100);
    set("/v", 101);
    EXPECT_TRUE(next().is_null()) << "one message per probe";
    // The probe counts as un-acked too: messages 2 to 10 are nine, one more than the window of
    // eight.
    EXPECT_EQ(session_->unacked_count(), ACK_WINDOW + 1);

    // ... and its ack settles every earlier message: brokers ack in order.
    broker(R"({"ack":10})");
    EXPECT_FALSE(session_->paused());
    EXPECT_EQ(session_->unacked_count(), 0u);
    // The value 101 was kept during the pause and leaves in message 11 as soon as the window
    // opens.
    EXPECT_EQ(first_value(next()).get_int(), 101);

    // Window full again, nothing waiting: no probe is sent.
    for (int i = 0; i + 1 < static_cast<int>(ACK_WINDOW); ++i) {
        set("/v", 200 + i);
        ASSERT_FALSE(next().is_null());
    }
    ASSERT_TRUE(session_->paused());
    // A probe only lifts the limit for content that is already waiting; it does not create a
    // message.
    session_->allow_probe();
    EXPECT_TRUE(next().is_null());
}

TEST_F(WireSessionTest, StringsHoldingNulGoOutAsDsaBinary) {
    broker(
        R"({"msg":1,"requests":[{"rid":1,"method":"subscribe","paths":[{"path":"/n","sid":6}]}]})");
    // Drops the answer to the subscribe together with the first value of /n, so the frame checked
    // below starts with the new values.
    next();
    set("/n", Variant(std::string("a\0b", 3)));
    Variant map = Variant::new_map();
    // The length is given because a plain C string would end at the NUL. Here the NUL sits in a
    // map key, not in a value.
    map[std::string("k\0", 2)] = "x";
    set("/v", map);
    broker(
        R"({"msg":2,"requests":[{"rid":2,"method":"subscribe","paths":[{"path":"/v","sid":7}]}]})");
    auto frame = session_->next_frame();
    ASSERT_TRUE(frame.has_value());
    // JSON would write a NUL as this escape. The raw text is searched because parsing would turn
    // the escape back into the character.
    EXPECT_EQ(frame->find("\\u0000"), std::string::npos) << *frame;
    auto responses = json::from_json_string(*frame)["responses"].get_array();
    ASSERT_EQ(responses.size(), 2u);
    auto rows = responses[1]["updates"].get_array();
    ASSERT_EQ(rows.size(), 2u);
    // A string value can switch to the binary form without losing a byte. A key cannot, so its NUL
    // is replaced by U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(rows[0].get_array()[1].get_string(), encode_dsa_binary({'a', 0, 'b'}));
    EXPECT_EQ(json::to_json_string(rows[1].get_array()[1]), "{\"k\xEF\xBF\xBD\":\"x\"}");
}

TEST_F(WireSessionTest, ValueRowsAreWrittenExactlyAsTheWireEncoderWritesThem) {
    // Rows of plain values are written without the JSON machinery; every kind of value must
    // still come out byte for byte as the wire encoder writes it, in order (QoS 1).
    broker(
        R"({"msg":1,"requests":[{"rid":1,"method":"subscribe","paths":[{"path":"/n","sid":6,"qos":1}]}]})");
    next();
    Variant map = Variant::new_map();
    map["a"] = 1;
    map["b"] = "x\"y";
    // Chosen for the cases where a direct writer could differ from the encoder: both integer
    // limits, NaN, quotes and control characters, text beyond ASCII, invalid UTF-8, a NUL, and
    // nested values. The list has to fit the QoS 1 queue, or the last rows would be merged and the
    // comparison would fail.
    const std::vector<Variant> values = {Variant(0),
                                         Variant(-7),
                                         Variant(std::numeric_limits<std::int64_t>::min()),
                                         Variant(std::numeric_limits<std::int64_t>::max()),
                                         Variant(true),
                                         Variant(false),
                                         Variant(),
                                         Variant(1.5),
                                         Variant(1e300),
                                         Variant(std::nan("")),
                                         Variant("plain text"),
                                         Variant(""),
                                         Variant("quote \" and backslash \\"),
                                         Variant("tab\tand\nnewline\x01"),
                                         Variant("\x7F del"),
                                         Variant("caf\xC3\xA9 \xE2\x82\xAC"),
                                         Variant("bad \xFF utf-8"),
                                         Variant(std::string("nul\0inside", 10)),
                                         map,
                                         Variant(Variant::ArrayType{Variant(1), Variant("two")})};
    // One fixed time for all rows lets the expected text be built without reading times back from
    // the tree.
    const auto ts = std::chrono::system_clock::now();
    std::string expected = R"({"rid":0,"updates":[)";
    for (std::size_t i = 0; i < values.size(); ++i) {
        link_.tree().set_value(NodePath("/n"), values[i], ts);
        // The expected row goes through to_wire_json_string() as a whole, so its commas and
        // quoting come from the encoder too.
        expected += (i == 0 ? "" : ",") + json::to_wire_json_string(Variant(Variant::ArrayType{
                                              Variant(6), values[i], Variant(format_time(ts))}));
    }
    expected += "]}";
    auto frame = session_->next_frame();
    ASSERT_TRUE(frame.has_value());
    // Searches for the fragment because the frame wraps it in the message's own fields.
    EXPECT_NE(frame->find(expected), std::string::npos) << *frame << "\nexpected\n" << expected;
}

TEST_F(WireSessionTest, AnOversizedRequestIsAnsweredWhenItsRidCanBeRead) {
    // What the channel keeps of a 5 MB invoke: its start and its end, the rid at the end.
    std::string head = R"({"msg":3,"requests":[{"method":"invoke","path":"/a","params":{"x":"xxxx)";
    std::string tail = R"(xxxx"},"rid":42}]})";
    // The joined text is not valid JSON, so the message number has to be found in the head and the
    // rid in the tail, without parsing the whole.
    session_->on_oversized_frame(head + OVERSIZED_GAP + tail);
    Variant m = next();
    EXPECT_EQ(m["ack"].get_int(), 3);
    ASSERT_EQ(m["responses"].get_array().size(), 1u);
    Variant answer = m["responses"].get_array()[0];
    EXPECT_EQ(answer["rid"].get_int(), 42);
    EXPECT_EQ(answer["stream"].get_string(), "closed");
    EXPECT_EQ(answer["error"]["type"].get_string(), "failed");

    // Without a readable rid only the ack goes out; a rid inside a string is no rid.
    session_->on_oversized_frame(R"({"msg":4,"requests":[{"params":{"x":"\"rid\":7)" +
                                 std::string(OVERSIZED_GAP) + "xx");
    EXPECT_EQ(json::to_json_string(next()), R"({"ack":4})");
}

TEST_F(WireSessionTest, RequesterSubscriptionsGoOutAndUpdatesAreRoutedBySid) {
    std::vector<SubscriptionUpdate> got;
    link_.requester().subscribe(
        NodePath("/data/x"), QoS::Volatile, [&](const SubscriptionUpdate& u) { got.push_back(u); },
        nullptr);
    // The subscribe call alone sends nothing; the request is ready for the next frame once the
    // executor has run.
    run_executor();
    Variant m = next();
    EXPECT_EQ(json::to_json_string(m["requests"]),
              R"([{"method":"subscribe","paths":[{"path":"/data/x","qos":1,"sid":1}],"rid":1}])");
    // Four rows arrive: a short one, one as an object with a status, one for sid 2, which nobody
    // subscribed, and one whose sid is a string. The last two are skipped without harming the
    // others.
    broker(
        R"({"msg":1,"responses":[{"rid":1,"stream":"closed"},{"rid":0,"updates":[[1,7,"2024-05-01T12:00:00.000+00:00"],)"
        R"({"sid":1,"value":8,"ts":"2024-05-01T12:00:01Z","status":"stale"},[2,9],{"sid":"1"}]}]})");
    // The callback has already run when on_text() returns; no executor turn lies between.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, NodePath("/data/x"));
    EXPECT_EQ(got[0].value.get_int(), 7);
    // The broker's "+00:00" with milliseconds and the "Z" form must give the same instant.
    EXPECT_EQ(got[0].timestamp, *parse_time("2024-05-01T12:00:00Z"));
    EXPECT_EQ(got[1].value.get_int(), 8);
    EXPECT_EQ(got[1].status, "stale");
    EXPECT_EQ(json::to_json_string(next()), R"({"ack":1})");

    // the next socket: the same sid goes out again, with the rid space starting anew
    session_->close();
    // The subscription belongs to the link's requester, so a new session finds it there. Its sid
    // stays 1, while message numbers and rids belong to the socket and start at 1 again.
    auto again = std::make_shared<WireSession>(link_, [] {});
    again->open();
    EXPECT_EQ(again->next_frame(), std::optional<std::string>("{}"));
    Variant resent = json::from_json_string(*again->next_frame());
    EXPECT_EQ(resent["msg"].get_int(), 1);
    EXPECT_EQ(json::to_json_string(resent["requests"]),
              R"([{"method":"subscribe","paths":[{"path":"/data/x","qos":1,"sid":1}],"rid":1}])");
    again->close();
}

// The subscribe requests of one message: per request, its paths' texts.
std::vector<std::vector<std::string>> subscribe_paths(Variant message) {
    std::vector<std::vector<std::string>> out;
    // No frame or no requests gives an empty list, so a caller's size check fails with a clear
    // count.
    if (!message.is_map() || message.find("requests") == nullptr) {
        return out;
    }
    for (auto& request : message["requests"].get_array()) {
        // Also shows that no other method was mixed in, such as an unsubscribe for a path dropped
        // in the same turn.
        EXPECT_EQ(request["method"].get_string(), "subscribe") << json::to_json_string(request);
        out.emplace_back();
        for (auto& entry : request["paths"].get_array()) {
            out.back().push_back(entry["path"].get_string());
        }
    }
    return out;
}

TEST_F(WireSessionTest, SubscribesOfOneExecutorTurnShareRequests) {
    // One turn subscribes 300 paths (as a listed subtree does), one of them twice and one
    // dropped again before anything went out.
    link_.post([this] {
        // All these calls run in one posted handler, so nothing can be sent between them and the
        // requester sees them as one batch of work.
        for (int i = 0; i < 300; ++i) {
            link_.requester().subscribe(NodePath("/d/" + std::to_string(i)), QoS::None, nullptr,
                                        nullptr);
        }
        // Subscribing a path again raises its QoS in the existing entry and adds no second one, so
        // 300 paths less the dropped /d/7 leave 299.
        link_.requester().subscribe(NodePath("/d/5"), QoS::Durable, nullptr, nullptr);
        link_.requester().unsubscribe({NodePath("/d/7")}, nullptr);
    });
    run_executor();
    const auto sent = subscribe_paths(next());
    ASSERT_EQ(sent.size(), 2u); // no unsubscribe of the path never subscribed
    // The first request is filled to the batch size and the second takes the rest.
    EXPECT_EQ(sent[0].size(), RequesterImpl::SUBSCRIBE_BATCH);
    EXPECT_EQ(sent[0].size() + sent[1].size(), 299u);
    std::set<std::string> unique;
    for (const auto& request : sent) {
        unique.insert(request.begin(), request.end());
    }
    // The sizes add up to 299 as well, so no path is in both requests.
    EXPECT_EQ(unique.size(), 299u);
    EXPECT_EQ(unique.count("/d/7"), 0u);
    const auto& subs = link_.requester().subscriptions();
    EXPECT_EQ(subs.at("/d/5").qos, QoS::Durable);
    EXPECT_EQ(subs.count("/d/7"), 0u);

    // A later unsubscribe of a path that went out is sent.
    link_.requester().unsubscribe({NodePath("/d/8")}, nullptr);
    // /d/8 has already been sent to the broker, unlike /d/7 above, so dropping it locally would
    // leave the broker sending its values.
    run_executor();
    Variant unsubscribe = next();
    ASSERT_TRUE(unsubscribe.is_map());
    EXPECT_EQ(unsubscribe["requests"].get_array().at(0)["method"].get_string(), "unsubscribe");

    // A new socket gets every subscription again, in batches.
    session_->close();
    auto again = std::make_shared<WireSession>(link_, [] {});
    again->open();
    EXPECT_EQ(again->next_frame(), std::optional<std::string>("{}"));
    const auto resent = subscribe_paths(json::from_json_string(*again->next_frame()));
    ASSERT_EQ(resent.size(), 2u);
    // Of the 299 paths sent before, /d/8 has been unsubscribed, which leaves 298.
    EXPECT_EQ(resent[0].size() + resent[1].size(), 298u);
    again->close();
}

TEST_F(WireSessionTest, RequesterListsGoOutAreParsedResentAndClosed) {
    std::vector<ListUpdate> got;
    const auto handle =
        link_.requester().list(NodePath("/data/t"), [&](const ListUpdate& u) { got.push_back(u); });
    run_executor();
    EXPECT_EQ(json::to_json_string(next()["requests"]),
              R"([{"method":"list","path":"/data/t","rid":1}])");
    // Three responses on one stream give three callbacks: the first state, then a removal with an
    // added child, then the mark that the node is disconnected.
    broker(R"({"msg":1,"responses":[{"rid":1,"stream":"open","updates":[["$is","node"],)"
           R"(["a",{"$is":"node","$type":"number"}],["b",{"$is":"node"}]]},)"
           R"({"rid":1,"updates":[{"name":"a","change":"remove"},["c",{"$type":"string"}]]},)"
           R"({"rid":1,"updates":[["$disconnectedTs","2024-05-01T12:00:00Z"]]}]})");
    ASSERT_EQ(got.size(), 3u);
    // reset marks a whole new state: the receiver drops what it knew. Later updates only change
    // that state.
    EXPECT_TRUE(got[0].reset);
    EXPECT_EQ(got[0].path, NodePath("/data/t"));
    // Config rows count as changes too: $is, a and b, in the order of the rows, so index 1 is "a".
    ASSERT_EQ(got[0].changed.size(), 3u);
    EXPECT_EQ(got[0].changed[1].first, "a");
    EXPECT_TRUE(got[0].changed[1].second.find("$type") != nullptr);
    EXPECT_FALSE(got[1].reset);
    // A row with "change":"remove" lands in removed and not in changed, which holds only "c".
    EXPECT_EQ(got[1].removed, std::vector<std::string>{"a"});
    EXPECT_EQ(got[1].changed.size(), 1u);
    // A $disconnectedTs row is what sets gone.
    EXPECT_TRUE(got[2].gone);
    (void)next(); // the ack

    // the next socket: the list goes out again
    session_->close();
    auto again = std::make_shared<WireSession>(link_, [] {});
    again->open();
    EXPECT_EQ(again->next_frame(), std::optional<std::string>("{}"));
    EXPECT_EQ(json::to_json_string(json::from_json_string(*again->next_frame())["requests"]),
              R"([{"method":"list","path":"/data/t","rid":1}])");
    // The handle from before the reconnect still works: it names the list, not the rid of one
    // socket. The close carries the rid of the new socket.
    link_.requester().close_list(handle);
    run_executor();
    EXPECT_EQ(json::to_json_string(json::from_json_string(*again->next_frame())["requests"]),
              R"([{"method":"close","rid":1}])");
    // An update may already be on its way when the close leaves. It names a stream that is closed
    // here and must not reach the callback.
    again->on_text(R"({"msg":2,"responses":[{"rid":1,"updates":[["d",{}]]}]})");
    EXPECT_EQ(got.size(), 3u); // closed: nothing more
    again->close();
}

TEST_F(WireSessionTest, ListsOfOnePathShareOneStreamAndALateHandleStartsWithItsState) {
    // A broker keeps one list per path and requester: a second request of the path would take
    // the stream from the first. Three handles on /data/t must make one request.
    std::vector<std::vector<ListUpdate>> got(3);
    // i is captured by value, so each callback writes to its own slot of got; got itself must
    // outlive the handles.
    const auto follow = [&](int i) {
        return link_.requester().list(NodePath("/data/t"),
                                      [&got, i](const ListUpdate& u) { got[i].push_back(u); });
    };
    const auto first = follow(0);
    const auto second = follow(1);
    run_executor();
    // Both handles were opened before the executor ran, yet one request goes out for them.
    EXPECT_EQ(json::to_json_string(next()["requests"]),
              R"([{"method":"list","path":"/data/t","rid":1}])");
    broker(R"({"msg":1,"responses":[{"rid":1,"stream":"open","updates":[["$is","node"],)"
           R"(["a",{"$is":"node","$type":"number"}],["@unit","C"],["b",{"$is":"node"}]]},)"
           R"({"rid":1,"updates":[{"name":"b","change":"remove"},["c",{"$type":"string"}]]}]})");
    ASSERT_EQ(got[0].size(), 2u);
    ASSERT_EQ(got[1].size(), 2u);
    EXPECT_EQ(got[1][1].removed, std::vector<std::string>{"b"});
    (void)next(); // the ack

    // Opened later: no request, the state so far at once, as a whole new state.
    const auto third = follow(2);
    run_executor();
    EXPECT_TRUE(next().is_null()) << "a second list request of the path";
    // The late handle gets its state from what the link remembers of the stream, not from the
    // broker.
    ASSERT_EQ(got[2].size(), 1u);
    EXPECT_TRUE(got[2][0].reset);
    std::vector<std::string> names;
    for (const auto& [name, value] : got[2][0].changed) {
        names.push_back(name);
    }
    // The remembered state has the updates applied: "b" was removed and "c" added. Config and
    // attributes are part of it as well as children.
    EXPECT_EQ(names, (std::vector<std::string>{"$is", "@unit", "a", "c"}));

    // Every later update reaches every handle; closing one leaves the others their stream.
    link_.requester().close_list(first);
    run_executor();
    EXPECT_TRUE(next().is_null()) << "closed while others follow the path";
    broker(R"({"msg":2,"responses":[{"rid":1,"updates":[["d",{"$is":"node"}]]}]})");
    // The closed handle stays at its two updates, the second goes from two to three, and the late
    // one from its initial state to two.
    EXPECT_EQ(got[0].size(), 2u);
    EXPECT_EQ(got[1].size(), 3u);
    ASSERT_EQ(got[2].size(), 2u);
    EXPECT_EQ(got[2][1].changed.at(0).first, "d");
    (void)next(); // the ack

    // A new socket lists the path once again; the last handle closes the stream.
    session_->close();
    auto again = std::make_shared<WireSession>(link_, [] {});
    again->open();
    EXPECT_EQ(again->next_frame(), std::optional<std::string>("{}"));
    EXPECT_EQ(json::to_json_string(json::from_json_string(*again->next_frame())["requests"]),
              R"([{"method":"list","path":"/data/t","rid":1}])");
    // Only the close of the last follower ends the stream, so the two calls produce one close
    // request and not two.
    link_.requester().close_list(second);
    link_.requester().close_list(third);
    run_executor();
    EXPECT_EQ(json::to_json_string(json::from_json_string(*again->next_frame())["requests"]),
              R"([{"method":"close","rid":1}])");
    again->close();
}

// A typed writable node takes only values of its type: a set of another kind is answered with
// an error, leaves the node's value and reaches no write callback.
TEST_F(WireSessionTest, TypedWritableNodesRefuseValuesOfAnotherType) {
    NodeBuilder b(NodePath("/"));
    b.make_node("wi").type(ValueType::Int).writable(PermissionLevel::Write).value(7);
    b.make_node("wd").type(ValueType::Number).writable(PermissionLevel::Write).value(2.5);
    b.make_node("wb").type(ValueType::Bool).writable(PermissionLevel::Write).value(false);
    b.make_node("ws").type(ValueType::String).writable(PermissionLevel::Write).value("s");
    std::error_code ec;
    link_.tree().add(b, ec);
    ASSERT_FALSE(ec);
    // Counts the callbacks of all four nodes together; the end of the test compares it with the
    // number of accepted sets.
    int writes = 0;
    for (const char* path : {"/wi", "/wd", "/wb", "/ws"}) {
        link_.responder().register_callback(NodePath(path),
                                            [&writes](const NodePath&, const Variant&) { ++writes; });
    }
    run_executor();

    struct Case {
        const char* path;
        const char* value; // JSON
        const char* stored; // JSON of the node's value afterwards; null: refused
    };
    // Values are converted where the meaning is plain: -3.0 is whole and becomes -3, 3 becomes 3.0
    // on the number node, "false" becomes a bool, and the string node keeps other values as their
    // JSON text. A fraction, 1e300 (beyond 64 bits), a number for a bool, and null are refused.
    const Case cases[] = {
        {"/wi", "42", "42"},         {"/wi", "-3.0", "-3"},       {"/wi", "\"notanumber\"", nullptr},
        {"/wi", "1.5", nullptr},     {"/wi", "true", nullptr},    {"/wi", "null", nullptr},
        {"/wi", "1e300", nullptr},   {"/wi", "{\"a\":1}", nullptr},
        {"/wd", "1.5", "1.5"},       {"/wd", "3", "3.0"},         {"/wd", "\"abc\"", nullptr},
        {"/wd", "false", nullptr},
        {"/wb", "true", "true"},     {"/wb", "\"false\"", "false"}, {"/wb", "1", nullptr},
        {"/wb", "\"yes\"", nullptr},
        {"/ws", "\"text\"", "\"text\""}, {"/ws", "42", "\"42\""},
        {"/ws", "{\"a\":1}", "\"{\\\"a\\\":1}\""}, {"/ws", "null", nullptr},
    };
    // Serves as message number and as rid, so each answer can be matched to its own case.
    int msg = 1;
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " = " + c.value);
        const TreeNode* node = link_.tree().find(NodePath(c.path));
        ASSERT_NE(node, nullptr);
        // Accepted cases change the node, so the value a refusal has to leave in place is read
        // anew for each case.
        const std::string before = json::to_json_string(node->value);
        broker(R"({"msg":)" + std::to_string(msg) + R"(,"requests":[{"rid":)" +
               std::to_string(msg) + R"(,"method":"set","path":")" + c.path +
               R"(","value":)" + c.value + "}]}");
        Variant m = next();
        ASSERT_TRUE(m.is_map());
        Variant response = m["responses"].get_array().at(0);
        EXPECT_EQ(response["rid"].get_int(), msg);
        const Variant* error = response.find("error");
        if (c.stored == nullptr) {
            ASSERT_NE(error, nullptr);
            // A copy, because find() returned a pointer to const and indexing with [] needs a
            // value that may change.
            Variant refusal = *error;
            EXPECT_EQ(refusal["type"].get_string(), "invalidValue");
            EXPECT_NE(refusal["msg"].get_string().find("type"), std::string::npos);
            EXPECT_EQ(json::to_json_string(node->value), before);
        } else {
            EXPECT_EQ(error, nullptr) << json::to_json_string(response);
            EXPECT_EQ(json::to_json_string(node->value), c.stored);
            ++accepted;
        }
        // The first ack makes the session wait for later ones. With twenty cases the window would
        // fill if the others were not acked too.
        broker(R"({"ack":)" + std::to_string(m["msg"].get_int()) + "}");
        ++msg;
    }
    // Runs callbacks that are still queued, so the count is complete before it is compared. It
    // must match exactly: a refused value that reached a callback would make it too high.
    run_executor();
    EXPECT_EQ(writes, accepted);
}

} // namespace

// A link killed right after it answered an action still has what the action changed: the
// answer waits for the save instead of the save timer.
TEST(WireSessionSaving, AnActionsChangesAreOnDiskBeforeItsAnswerLeaves) {
    sdk_test::TempDir dir;
    LinkSettings settings = test_settings();
    // Unlike in the fixture, saving is on here, into a directory of the test's own.
    settings.nodes_file = dir.file("nodes.json");
    LinkImpl link{settings, LinkType::RequesterResponder, "1"};
    // The action changes the tree first and sends its result after that, so the change already
    // exists when the answer is held back for the save. The callback holds link by reference, so
    // link must live as long as the action can run.
    Action add(PermissionLevel::Write,
               [&link](std::shared_ptr<IActionResultStream> stream, const NodePath&, const Variant&,
                       const std::error_code&) {
                   NodeBuilder added(NodePath("/"));
                   added.make_node("added", "node").serializable(2);
                   std::error_code ec;
                   link.tree().add(added, ec);
                   stream->send(ActionValuesResult(true, ""));
               });
    NodeBuilder b(NodePath("/"));
    b.make_node("add").action(add);
    std::error_code ec;
    link.tree().add(b, ec);
    ASSERT_FALSE(ec);
    auto session = std::make_shared<WireSession>(link, [] {});
    session->open();
    ASSERT_EQ(session->next_frame(), std::optional<std::string>("{}"));

    // The action asks for Write permission; the "config" permit of the request is enough for it.
    session->on_text(R"({"msg":1,"requests":[{"rid":5,"method":"invoke","path":"/add",)"
                     R"("permit":"config","params":{}}]})");
    std::string answer;
    // The invoke and the save need several executor turns, and their number is not fixed. The
    // bound of 50 makes a missing answer fail the test instead of hanging it.
    for (int round = 0; round < 50 && answer.find("\"rid\":5") == std::string::npos; ++round) {
        link.io().restart();
        link.io().poll();
        // Takes all waiting frames, because an ack may leave before the answer does.
        while (auto frame = session->next_frame()) {
            answer += *frame;
        }
    }
    ASSERT_NE(answer.find("\"closed\""), std::string::npos) << answer;
    // Read while the session is still open, so a save made on closing cannot be what put the node
    // into the file.
    std::ifstream saved(settings.nodes_file);
    std::stringstream text;
    text << saved.rdbuf();
    EXPECT_NE(text.str().find("\"added\""), std::string::npos) << text.str();
    session->close();
}

} // namespace tervik::pellum_sdk::dsa
