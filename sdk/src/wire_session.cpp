/*
 * Turns frames from the broker into calls on the responder and the link's requester, and packs
 * what those two want to send into numbered messages. on_text reads a frame in a fixed order: ack,
 * salt, msg, requests, responses. The send methods serialise a request, queue it and call wake_;
 * the text leaves when the connection asks next_frame, which joins queued requests, responder
 * output and the pending ack. Both directions share unacked_, which holds content back once full,
 * and open_rids_, which ties responses to requests. open() gives the link pointers into this
 * object and close() takes them back.
 */
#include "wire_session.h"

#include "pellum_sdk/error.h"
#include "pellum_sdk/json.h"
#include "pellum_sdk/logging.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace tervik::pellum_sdk::dsa {
namespace {

// Items are serialised JSON already and are joined unchanged. The leading comma needs a field
// before it, which next_frame provides with "msg". Two items for "requests" give
// ,"requests":[{"rid":1},{"rid":2}] and an empty list leaves the key out altogether.
void append_array(std::string& out, const char* key, const std::vector<std::string>& items) {
    if (items.empty())
        return;
    out += ",\"";
    out += key;
    out += "\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        out += items[i];
    }
    out += ']';
}

// The integer after the first `"key":` at or after `from` that is not inside a string (a quote
// preceded by a backslash is one). Good enough for the envelope fields of a frame too large to
// parse.
std::optional<std::int64_t> find_int_field(const std::string& text, const std::string& key,
                                           std::size_t from) {
    const std::string quoted = "\"" + key + "\"";
    for (std::size_t at = text.find(quoted, from); at != std::string::npos;
         at = text.find(quoted, at + 1)) {
        if (at > 0 && text[at - 1] == '\\')
            continue;
        std::size_t i = at + quoted.size();
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i >= text.size() || text[i] != ':')
            continue;
        ++i;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        std::size_t digits = i;
        // Stops at 12 digits, and a run that long is rejected below, so stoll sees at most 11
        // digits and cannot overflow. A negative number has no digit at this point and is skipped
        // too.
        while (digits < text.size() && digits - i < 12 &&
               std::isdigit(static_cast<unsigned char>(text[digits])))
            ++digits;
        if (digits == i || digits - i >= 12)
            continue;
        return std::stoll(text.substr(i, digits - i));
    }
    return std::nullopt;
}

bool non_empty_array(const Variant* v) {
    return v != nullptr && v->is_array() && !v->get_array().empty();
}

} // namespace

// responder_ is given the members wake_ and log_, not the parameter, which has been moved from.
// Both are declared before responder_ in the class and must stay so, because members are built in
// declaration order.
WireSession::WireSession(LinkImpl& link, std::function<void()> wake)
    : link_(link), wake_(std::move(wake)), responder_(link, wake_, log_) {}

WireSession::~WireSession() {
    // close() ran already on every normal path; the tree may be gone when this runs late.
}

void WireSession::open() {
    if (open_)
        return;
    open_ = true;
    // Makes next_frame return "{}" ahead of any request that is already queued.
    hello_pending_ = true;
    link_.tree().set_listener(&responder_);
    link_.requester().set_transport(this);
    wake_();
}

void WireSession::close() {
    if (!open_)
        return;
    open_ = false;
    link_.tree().set_listener(nullptr);
    link_.requester().set_transport(nullptr);
    // Sets still waiting for an answer will not get one on this connection.
    auto sets = std::move(set_rids_);
    // A moved-from map has no guaranteed content, so it is emptied explicitly.
    set_rids_.clear();
    for (auto& [rid, done] : sets) {
        // Completions are posted, not called from this loop. An empty one is skipped because
        // calling it would throw.
        if (done) link_.post([done = std::move(done)] { done(make_error_code(tervik::pellum_sdk::errc::not_connected)); });
    }
}

void WireSession::on_unusable_frame(const std::string& what) {
    log_.log(3, "frame: " + what, "broker sent " + what + "; dropped");
}

void WireSession::on_oversized_frame(const std::string& excerpt_text) {
    // The text is only the two ends of the frame, so it cannot be parsed and the fields are
    // searched for. The rid is looked for after "requests", and not at all when "responses" is
    // present, since it could then belong to a response.
    std::optional<std::int64_t> msg = find_int_field(excerpt_text, "msg", 0);
    std::size_t requests = excerpt_text.find("\"requests\"");
    std::optional<std::int64_t> rid;
    if (requests != std::string::npos && excerpt_text.find("\"responses\"") == std::string::npos)
        rid = find_int_field(excerpt_text, "rid", requests);
    log_.log(3, "frame: oversized",
             "broker sent a frame over " + std::to_string(MAX_FRAME_TEXT_MIB) + " MiB" +
                 (rid ? " (request " + std::to_string(*rid) + ")" : std::string()) +
                 "; dropped: " + excerpt(excerpt_text, 120));
    if (rid && *rid > 0 && *rid <= MAX_ID) {
        // Its requester would wait for ever: answer what can be read of it.
        responder_.refuse_request(*rid, "request larger than " +
                                            std::to_string(MAX_FRAME_TEXT_MIB) + " MiB; dropped");
    }
    // Independent of the rid: the frame is acked even when no request could be identified in it.
    if (msg && *msg > 0 && *msg <= MAX_ID) {
        pending_ack_ = *msg;
        wake_();
    }
}

void WireSession::on_text(const std::string& text) {
    Variant message;
    try {
        message = json::from_json_string(text);
    } catch (const std::exception& e) {
        log_.log(3, "json",
                 std::string("broker sent a frame that is no JSON (") + e.what() +
                     "); dropped: " + excerpt(text));
        return;
    }
    if (!message.is_map()) {
        log_.log(3, "envelope",
                 "broker sent a frame that is no JSON object; dropped: " + excerpt(text));
        return;
    }
    // Handled before the content, so room freed in the ack window already counts when the requests
    // below produce output.
    if (const Variant* ack = message.find("ack"))
        handle_ack(*ack);
    if (const Variant* salt = message.find("salt"); salt != nullptr && salt->is_string())
        salt_ = salt->get_string();
    const Variant* requests = message.find("requests");
    const Variant* responses = message.find("responses");
    if (const Variant* msg = message.find("msg")) {
        // A bad number costs the frame its ack but not its content: requests and responses are
        // still processed below.
        if (!msg->is_int() || msg->get_int() <= 0 || msg->get_int() > MAX_ID) {
            log_.log(3, "msg",
                     "broker sent an invalid msg number: " + excerpt(json::to_json_string(*msg)));
        } else if (non_empty_array(requests) || non_empty_array(responses)) {
            // Reached only for frames with content; a frame such as {"msg":5} is not acked. One
            // value is enough because acks settle earlier messages too: after 5 and then 6, only 6
            // is sent.
            pending_ack_ = msg->get_int(); // later acks replace earlier ones
            wake_();
        }
    }
    if (requests != nullptr) {
        if (!requests->is_array()) {
            log_.log(3, "requests", "broker sent \"requests\" that is no array; ignored");
        } else {
            for (const auto& request : requests->get_array()) {
                // The try is inside the loop so that one failing request does not cost the rest of
                // the array or the responses after it.
                try {
                    responder_.handle_request(request);
                } catch (const std::exception& e) {
                    log_.log(2, "request-failed",
                             std::string("serving a broker request failed: ") + e.what());
                }
            }
        }
    }
    if (responses != nullptr) {
        if (!responses->is_array()) {
            log_.log(3, "responses", "broker sent \"responses\" that is no array; ignored");
        } else {
            for (const auto& response : responses->get_array()) {
                try {
                    handle_response(response);
                } catch (const std::exception& e) {
                    log_.log(2, "response-failed",
                             std::string("handling a broker response failed: ") + e.what());
                }
            }
        }
    }
}

void WireSession::handle_ack(const Variant& ack) {
    if (!ack.is_int()) {
        log_.log(3, "ack", "broker sent an ack that is no integer; ignored");
        return;
    }
    std::int64_t n = ack.get_int();
    for (std::size_t i = 0; i < unacked_.size(); ++i) {
        if (unacked_[i].msg != n)
            continue;
        // Must be read before the erase and the probe reset, both of which change what paused()
        // returns.
        bool was_paused = paused();
        // Brokers ack in order: an ack settles the message and every earlier one, also those
        // the broker dropped without an ack.
        unacked_.erase(unacked_.begin(), unacked_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        // From the first ack on the window applies, so a session that had sent more than
        // ACK_WINDOW messages before it can become paused right here.
        acked_any_ = true;
        // Takes back the extra room given by allow_probe; the limit is ACK_WINDOW again.
        probes_ = 0;
        last_ack_ = Clock::now();
        if (was_paused)
            wake_();
        return;
    }
    // An ack of something acked before, or of nothing we sent: nothing to do.
}

std::optional<WireSession::Clock::time_point> WireSession::paused_since() const noexcept {
    if (!paused())
        return std::nullopt;
    // Being paused implies at least ACK_WINDOW entries, so the index is valid. That entry is the
    // eighth oldest, the one that filled the window: with the last ack at 10 s and that message
    // sent at 12 s, the result is 12 s.
    return std::max(last_ack_, unacked_[ACK_WINDOW - 1].at);
}

void WireSession::allow_probe() {
    if (!paused() || probes_ >= ACK_WINDOW)
        return;
    if (requests_.empty() && !responder_.has_pending())
        return; // nothing waits: no reason to send
    // Raises the limit in paused() by one. With 8 un-acked and no probes the limit becomes 9, so
    // next_frame may send one content message and then pauses again. Only an ack resets the count.
    ++probes_;
    wake_();
}

void WireSession::handle_response(const Variant& response) {
    const Variant* rid_v = response.find("rid");
    if (!response.is_map() || rid_v == nullptr || !rid_v->is_int()) {
        log_.log(3, "response-rid", "broker sent a response without an integer rid; ignored");
        return;
    }
    std::int64_t rid = rid_v->get_int();
    // rid 0 is not a request of ours: it carries value updates for subscriptions. allocate_rid
    // never returns 0, so the two cannot collide.
    if (rid == 0) {
        const Variant* updates = response.find("updates");
        if (updates == nullptr || !updates->is_array())
            return;
        for (const auto& row : updates->get_array())
            handle_value_row(row);
        return;
    }
    // List and set rids are in open_rids_ as well, so their own maps have to be searched before
    // the general lookup further down.
    if (auto list = list_rids_.find(rid); list != list_rids_.end()) {
        // Copied because the erase below invalidates the iterator. The rid is forgotten before
        // delivery, so a send_close for it from then on finds nothing and sends nothing.
        const std::uint64_t stream_id = list->second;
        if (const Variant* stream = response.find("stream");
            stream != nullptr && stream->is_string() && stream->get_string() == "closed") {
            list_rids_.erase(list);
            open_rids_.erase(rid);
        }
        link_.requester().deliver_list(stream_id, response);
        return;
    }
    if (auto set = set_rids_.find(rid); set != set_rids_.end()) {
        // Taken out and unregistered before it is called, so the completion finds the rid already
        // settled and may start another set.
        auto done = std::move(set->second);
        set_rids_.erase(set);
        open_rids_.erase(rid);
        // Stays at success when the answer has no error or a null one. An error of an unknown
        // type, or one that is not a map, becomes errc::general.
        std::error_code result;
        if (const Variant* error = response.find("error"); error != nullptr && !error->is_null()) {
            const Variant* type = error->is_map() ? error->find("type") : nullptr;
            const std::string kind = type != nullptr && type->is_string() ? type->get_string() : "";
            result = make_error_code(kind == "permissionDenied" ? tervik::pellum_sdk::errc::permission_denied
                                     : kind == "invalidValue"   ? tervik::pellum_sdk::errc::invalid_value
                                                                : tervik::pellum_sdk::errc::general);
        }
        if (done) done(result);
        return;
    }
    auto it = open_rids_.find(rid);
    if (it == open_rids_.end()) {
        log_.log(3, "response-unknown",
                 "broker sent a response for rid " + std::to_string(rid) +
                     ", which is not open; ignored");
        return;
    }
    if (const Variant* error = response.find("error"); error != nullptr && !error->is_null()) {
        log_.log(3, "request-refused",
                 "broker refused request " + std::to_string(rid) + ": " +
                     excerpt(json::to_json_string(*error)));
    }
    // Until the broker says "closed" the rid stays in open_rids_ and is not given to another
    // request.
    if (const Variant* stream = response.find("stream");
        stream != nullptr && stream->is_string() && stream->get_string() == "closed") {
        open_rids_.erase(it);
    }
}

void WireSession::handle_value_row(const Variant& row) {
    const Variant* sid = nullptr;
    const Variant* value = nullptr;
    const Variant* ts = nullptr;
    const Variant* status = nullptr;
    // A row is either an array in the order sid, value, time, or a map with named fields. Array
    // rows carry no status here, and an array with fewer than two elements leaves sid null and is
    // rejected below.
    if (row.is_array() && row.get_array().size() >= 2) {
        const auto& a = row.get_array();
        sid = &a[0];
        value = &a[1];
        if (a.size() > 2)
            ts = &a[2];
    } else if (row.is_map()) {
        sid = row.find("sid");
        value = row.find("value");
        ts = row.find("ts");
        status = row.find("status");
    }
    // -1 is accepted as well because it is 0xFFFFFFFF read as a signed 32-bit number.
    if (sid != nullptr && sid->is_int() && (sid->get_int() == NO_SID || sid->get_int() == -1)) {
        // A broker keeps a QoS >= 1 subscription of this link over a disconnect with its sid
        // reset to "none yet" (0xFFFFFFFF) until the link subscribes the path again; values
        // meanwhile carry that sid. The re-subscription brings the value under the link's sid.
        log_.log(4, "no-sid",
                 "broker sent a value for a subscription kept from an earlier connection (sid "
                 "4294967295, none yet); ignored");
        return;
    }
    // The upper bound keeps the cast to int32_t in the deliver call from changing the sid.
    if (sid == nullptr || !sid->is_int() || sid->get_int() < 0 ||
        sid->get_int() > std::numeric_limits<std::int32_t>::max()) {
        log_.log(3, "value-row",
                 "broker sent a value row without a valid sid; ignored: " +
                     excerpt(json::to_json_string(row)));
        return;
    }
    SubscriptionUpdate update;
    if (value != nullptr)
        update.value = *value;
    // The arrival time stands in when the row has no timestamp or one that parse_time refuses.
    update.timestamp = std::chrono::system_clock::now();
    if (ts != nullptr && ts->is_string()) {
        if (auto parsed = parse_time(ts->get_string()))
            update.timestamp = *parsed;
    }
    if (status != nullptr && status->is_string())
        update.status = status->get_string();
    link_.requester().deliver(static_cast<std::int32_t>(sid->get_int()), update);
}

std::int64_t WireSession::allocate_rid() {
    do {
        // Wraps from MAX_ID to 1 and steps over rids still open: after MAX_ID, with 1 in use, the
        // result is 2. The rid is not reserved here; the caller has to insert it into open_rids_
        // before the next allocation.
        last_rid_ = last_rid_ >= MAX_ID ? 1 : last_rid_ + 1;
    } while (open_rids_.count(last_rid_) != 0);
    return last_rid_;
}

void WireSession::send_subscribe(const std::vector<SubscribeEntry>& entries) {
    Variant::ArrayType paths;
    paths.reserve(entries.size());
    for (const auto& e : entries) {
        Variant entry = Variant::new_map();
        entry["path"] = e.path.to_string();
        entry["sid"] = e.sid;
        entry["qos"] = static_cast<int>(e.qos);
        paths.push_back(std::move(entry));
    }
    Variant request = Variant::new_map();
    std::int64_t rid = allocate_rid();
    request["rid"] = rid;
    request["method"] = "subscribe";
    request["paths"] = Variant(std::move(paths));
    open_rids_.insert(rid);
    // Serialised now, so the queued text no longer depends on the caller's entries. It stays
    // queued while the session is paused.
    requests_.push_back(json::to_wire_json_string(request));
    wake_();
}

void WireSession::send_unsubscribe(const std::vector<std::int32_t>& sids) {
    Variant::ArrayType list;
    for (auto sid : sids)
        list.emplace_back(sid);
    Variant request = Variant::new_map();
    std::int64_t rid = allocate_rid();
    request["rid"] = rid;
    request["method"] = "unsubscribe";
    request["sids"] = Variant(std::move(list));
    // The unsubscribe request has a rid of its own, open until the broker closes it; it does not
    // touch the rid of the subscribe request.
    open_rids_.insert(rid);
    requests_.push_back(json::to_wire_json_string(request));
    wake_();
}

std::int64_t WireSession::send_list(const NodePath& path, std::uint64_t stream) {
    Variant request = Variant::new_map();
    std::int64_t rid = allocate_rid();
    request["rid"] = rid;
    request["method"] = "list";
    request["path"] = path.to_string();
    open_rids_.insert(rid);
    // Maps the rid to the caller's stream id, which handle_response passes to deliver_list. The
    // returned rid is what send_close expects.
    list_rids_[rid] = stream;
    requests_.push_back(json::to_wire_json_string(request));
    wake_();
    return rid;
}

void WireSession::send_set(const NodePath& path, const Variant& value,
                           std::function<void(const std::error_code&)> on_done) {
    Variant request = Variant::new_map();
    std::int64_t rid = allocate_rid();
    request["rid"] = rid;
    request["method"] = "set";
    request["path"] = path.to_string();
    request["value"] = value;
    open_rids_.insert(rid);
    // The completion runs from handle_response when the answer arrives, or is posted by close()
    // with not_connected. It may be empty.
    set_rids_[rid] = std::move(on_done);
    requests_.push_back(json::to_wire_json_string(request));
    wake_();
}

void WireSession::send_close(std::int64_t rid) {
    // Erasing doubles as the check that this is an open list stream, so a repeated call sends
    // nothing. The close request reuses the stream's rid instead of allocating one.
    if (list_rids_.erase(rid) == 0) return; // closed by the broker already
    open_rids_.erase(rid);
    Variant request = Variant::new_map();
    request["rid"] = rid;
    request["method"] = "close";
    requests_.push_back(json::to_wire_json_string(request));
    wake_();
}

void WireSession::queue_ping() {
    ping_pending_ = true;
    wake_();
}

// Picks the first that applies: the opening "{}", content with any pending ack, an ack alone, a
// ping. The opening frame returns early and leaves a pending ack for the next call.
std::optional<std::string> WireSession::next_frame() {
    if (hello_pending_) {
        hello_pending_ = false;
        ping_pending_ = false;
        return std::string("{}");
    }
    std::vector<std::string> requests;
    std::vector<std::string> responses;
    // Only content is held back; acks and pings still go out while paused, so the broker keeps
    // getting its acks.
    if (!paused()) {
        std::size_t used = 0;
        // The first request is taken whatever its size, or one above the budget would block the
        // queue for good. With the budget of 131072, requests of 100000 and 40000 bytes go out in
        // two messages. The extra byte counts the comma.
        while (!requests_.empty() &&
               (requests.empty() || used + requests_.front().size() <= MESSAGE_BUDGET)) {
            used += requests_.front().size() + 1;
            requests.push_back(std::move(requests_.front()));
            requests_.pop_front();
        }
        // The responder gets what is left of the budget. The check also keeps the unsigned
        // subtraction from wrapping after an oversized first request.
        if (used < MESSAGE_BUDGET)
            responder_.collect(responses, MESSAGE_BUDGET - used);
    }
    std::string out;
    if (!requests.empty() || !responses.empty()) {
        std::int64_t msg = next_msg_;
        next_msg_ = msg >= MAX_ID ? 1 : msg + 1;
        out = "{\"msg\":" + std::to_string(msg);
        if (pending_ack_)
            out += ",\"ack\":" + std::to_string(*pending_ack_);
        append_array(out, "requests", requests);
        append_array(out, "responses", responses);
        out += '}';
        unacked_.push_back(Sent{msg, Clock::now()});
        // Needed only before the first ack; after it, paused() limits how far the list can grow.
        if (!acked_any_ && unacked_.size() > 1024) {
            // A broker that never acks: forget the oldest so the record stays small.
            unacked_.pop_front();
        }
    } else if (pending_ack_) {
        // Has no msg number and is not recorded in unacked_, so it takes no room in the window.
        out = "{\"ack\":" + std::to_string(*pending_ack_) + "}";
    } else if (ping_pending_) {
        out = "{}";
    } else {
        return std::nullopt;
    }
    // Any frame that reaches this point has carried the ack if there was one, and any frame also
    // serves as the keep-alive.
    pending_ack_.reset();
    ping_pending_ = false;
    return out;
}

} // namespace tervik::pellum_sdk::dsa
