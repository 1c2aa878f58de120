#pragma once

// The protocol state of one WebSocket to the broker, without any I/O: text frames in, text
// frames out. It numbers outgoing messages, acks the broker's, holds back content while too many
// messages are un-acked, serves the broker's requests through ResponderStreams and carries the
// link's own subscriptions (IRequesterTransport). Executor only.
//
// The connection asks next_frame() for something to write whenever its single write is done and
// after `wake` was called; everything ready at that moment goes into one message.

#include "link_impl.h"
#include "responder_streams.h"
#include "wire_format.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>

namespace tervik::pellum_sdk::dsa {

// Content messages that may be un-acked before the session waits for an ack (once the broker
// has acked anything on this socket; some brokers never ack).
constexpr std::size_t ACK_WINDOW = 8;
// The sid a broker puts on values of a subscription kept from an earlier connection of the link
// before the link subscribed its path again ("no sid yet").
constexpr std::int64_t NO_SID = 0xFFFFFFFF;
// The bound on incoming frames, in MiB, for messages.
constexpr std::size_t MAX_FRAME_TEXT_MIB = 4;
// Responses assembled into one message until it reaches about this size.
constexpr std::size_t MESSAGE_BUDGET = 128 * 1024;
// Responses and values a broker may leave waiting before the socket is given up.
constexpr std::size_t MAX_BACKLOG = 100000;

class WireSession final : public IRequesterTransport {
  public:
    using Clock = std::chrono::steady_clock;

    WireSession(LinkImpl& link, std::function<void()> wake);
    ~WireSession() override;
    WireSession(const WireSession&) = delete;
    WireSession& operator=(const WireSession&) = delete;

    // Serves the tree and carries the requester's subscriptions from now on; queues the "{}"
    // that opens the conversation.
    void open();
    // Stops serving; idempotent. Must be called before the session is dropped.
    void close();

    // One text frame from the broker. Peer faults are logged (rate-limited) and skipped.
    void on_text(const std::string& text);
    // A frame that could not be used (binary): logged, otherwise ignored.
    void on_unusable_frame(const std::string& what);
    // A text frame too large to take, known by its first and last bytes: logged; a request
    // whose rid can be read there is answered with an error and the frame's msg is acked.
    void on_oversized_frame(const std::string& excerpt_text);

    // The next message to write, or nullopt when there is nothing to send now.
    std::optional<std::string> next_frame();
    // Queues a keep-alive "{}" unless something else is about to go out anyway.
    void queue_ping();

    // Whether content waits for the broker's acks.
    bool paused() const noexcept { return acked_any_ && unacked_.size() >= ACK_WINDOW + probes_; }
    // Since when the session has waited for an ack with content held back: the later of the last
    // ack and the moment the window filled (nullopt: not paused).
    std::optional<Clock::time_point> paused_since() const noexcept;
    // The broker has acked nothing for a while although content waits: let one more message out
    // past the window (at most ACK_WINDOW more in all). A broker that refused earlier messages
    // never acks those, but acking a later one settles them all, as brokers ack in order.
    void allow_probe();
    std::size_t unacked_count() const noexcept { return unacked_.size(); }
    // Whether the broker let more work pile up than the session keeps (`limit`, normally
    // MAX_BACKLOG).
    bool overloaded(std::size_t limit = MAX_BACKLOG) const noexcept {
        return responder_.backlog() + requests_.size() > limit;
    }
    const std::string& latest_salt() const noexcept { return salt_; }

    void send_subscribe(const std::vector<SubscribeEntry>& entries) override;
    void send_unsubscribe(const std::vector<std::int32_t>& sids) override;
    std::int64_t send_list(const NodePath& path, std::uint64_t stream) override;
    void send_close(std::int64_t rid) override;
    void send_set(const NodePath& path, const Variant& value,
                  std::function<void(const std::error_code&)> on_done) override;

  private:
    void handle_ack(const Variant& ack);
    void handle_response(const Variant& response);
    void handle_value_row(const Variant& row);
    std::int64_t allocate_rid();

    LinkImpl& link_;
    std::function<void()> wake_;
    LogLimiter log_;
    ResponderStreams responder_;
    bool open_ = false;

    bool hello_pending_ = false;
    bool ping_pending_ = false;
    std::int64_t next_msg_ = 1;
    std::optional<std::int64_t> pending_ack_;
    struct Sent {
        std::int64_t msg;
        Clock::time_point at;
    };
    std::deque<Sent> unacked_;
    std::size_t probes_ = 0;
    bool acked_any_ = false;
    Clock::time_point last_ack_{};
    std::string salt_;

    // The link's own requests (subscribe/unsubscribe) waiting to go out, and their open rids.
    std::deque<std::string> requests_;
    std::set<std::int64_t> open_rids_;
    std::map<std::int64_t, std::uint64_t> list_rids_; // open list streams: rid -> stream id
    // Set requests waiting for their answer: rid -> completion.
    std::map<std::int64_t, std::function<void(const std::error_code&)>> set_rids_;
    std::int64_t last_rid_ = 0;
};

} // namespace tervik::pellum_sdk::dsa
