#pragma once

#include "imqtt_endpoint.h"
#include "imqtt_session.h"
#include "mqtt_control_packet.h"
#include "mqtt_processor.h"
#include "mqtt_serializer.h"
#include "plain_socket_wrapper.h"
#include "ssl_socket_wrapper.h"
#include "websocket_wrapper.h"

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

struct PeerInfo {
    std::string local_endpoint;  // address:port
    std::string remote_endpoint; // address:port
    // Set when the CONNECT is accepted (an accepted identifier is never empty: an empty one is
    // replaced by a generated one).
    std::string client_id;
};

enum class EnumCloseReason : int {
    Closed = 0,           // "Connection closed"
    ClosedByPeer = 1,     // "Connection closed by peer"
    ConnectTimeout = 2,   // "Connection closed: connect timeout"
    KeepAliveTimeout = 3, // "Connection closed: keep alive timeout"
};

// "<prefix>: local endpoint = '...', remote endpoint = '...'[, client id = '...']"
std::string make_log_connection_status_message(const std::string& prefix, const PeerInfo& peer);

// One accepted client connection of an endpoint (SocketWrapper: PlainSocketWrapper,
// SSLSocketWrapper, WebSocketWrapper<false> (ws) or WebSocketWrapper<true> (wss)). Always owned by
// std::shared_ptr; every pending read, write, posted step and listener answer holds a strong
// reference, the deadline timer a weak one, and the session ends when none is left. All socket I/O,
// parsing and timers run on `strand`; add_send_packet, do_send_conn_ack, on_publish_failed and
// close may be called from any thread and only post to it.
//
// Reading: an idle connection owns no read buffer. The session waits for readability (plain) or
// for one byte (TLS) and reads into a buffer of the I/O thread; the parser keeps only the state
// of a packet that is not complete yet. Until the CONNECT is answered, no read goes past the end
// of the packet being parsed (fixed header, then exactly the announced body), so nothing after
// the CONNECT is taken from the socket before the connect listener has decided.
//
// Payload budget: the body of every packet after the CONNECT is reserved in the link's budget
// from its fixed header on, before it is read. Without room the connection stops reading and
// waits in the budget's line; while the budget is tight, reads take no byte past the packet being
// read, so what waits stays in the socket. Nothing is dropped and no connection is closed for it.
//
// Deadlines: from the accept until the CONNECT has arrived (TLS handshake included), the
// connection is closed after `connect_timeout` (a timer of its own); once the CONNECT is accepted
// with a Keep Alive of K > 0 seconds, it is closed when nothing arrives for 1.5 * K
// [MQTT-3.1.2-24], found by the endpoint's keep-alive sweep (no timer per connection).
template <typename SocketWrapper>
class MQTTSession : public IMQTTSession,
                    public MQTTProcessor::IHandler,
                    public ICommandSink,
                    public std::enable_shared_from_this<MQTTSession<SocketWrapper>> {
  public:
    MQTTSession(boost::asio::io_context& io_context, boost::asio::ssl::context& ssl_context,
                std::shared_ptr<const MQTTProcessor::Listeners> listeners,
                std::chrono::milliseconds connect_timeout = IMQTTEndpoint::DEFAULT_CONNECT_TIMEOUT);
    MQTTSession(boost::asio::io_context& io_context, boost::asio::ssl::context& ssl_context,
                const IMQTTEndpoint::ConnectListener& connect_listener,
                const IMQTTEndpoint::DisconnectListener& disconnect_listener,
                const IMQTTEndpoint::PublishListener& publish_listener,
                std::chrono::milliseconds connect_timeout = IMQTTEndpoint::DEFAULT_CONNECT_TIMEOUT);
    ~MQTTSession() override;
    MQTTSession(const MQTTSession&) = delete;
    MQTTSession& operator=(const MQTTSession&) = delete;

    // IMQTTSession
    bool client_id_equals(const std::string& client_id) const override;
    std::string client_id() const override;
    void start() override;
    void close() override;
    void close_taken_over() override;
    void check_keep_alive(std::int64_t now_ms) override;

    // MQTTProcessor::IHandler
    void add_send_packet(std::unique_ptr<vesk::mqtt::ControlPacket> packet) override;
    void on_connect_packet(const MQTTConnectInfo& info) override;
    void on_disconnect_packet() override;
    void on_publish_failed() override;
    void do_send_conn_ack(const std::string& client_id, EnumConnectResponse response) override;
    std::shared_ptr<ICommandSink> command_sink() override;

    // ICommandSink (add_send_packet above)
    std::size_t queued_packets() const override;

    // The endpoint accepts into the lowest layer of this socket.
    SocketWrapper& get_socket() { return socket; }
    // Arms the connect deadline; the endpoint calls it right after the accept.
    void start_connect_deadline();
    // Records the connection's addresses; the endpoint calls it right after the accept, so that
    // lines about a connection that never gets to start() (a failed TLS handshake) name them.
    // Returns the remote address ("address:port", empty when the peer is already gone).
    std::string record_peer();
    // TLS and WebSocket sessions: server-side handshake (TLS, then the HTTP upgrade) on the
    // strand; callback runs on the strand.
    void handshake(std::function<void(const std::error_code&)>&& callback);
    // TCP_NODELAY on the accepted socket; call before start().
    void set_no_delay(bool no_delay);

  private:
    using Timer =
        boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                          boost::asio::wait_traits<std::chrono::steady_clock>,
                                          boost::asio::io_context::executor_type>;

    void start_read();
    void read_step();
    void wait_readable(); // plain sockets only
    // How many bytes the next read may take: up to the end of the current packet before the
    // CONNECT, nothing while its answer is awaited or after a refusal, nothing while the
    // client leaves too many replies unread (output_blocked()), otherwise a buffer full.
    std::size_t read_limit() const;
    bool output_blocked() const;
    // Reading stops here (a read step found read_limit() 0); notes whether unread replies are
    // the reason, so that the send chain resumes it.
    void pause_reading();
    // Counts bytes just read and feeds them to the processor; false when reading must stop.
    bool consume(const std::uint8_t* data, std::size_t size);
    // Feeds bytes to the processor; false when reading must stop. A body that waits for room in
    // the payload budget keeps the bytes behind its fixed header in held_input.
    bool feed(const std::uint8_t* data, std::size_t size);
    // The body the processor stopped at: reserved now (true: parsing goes on), or this
    // connection waits in the budget's line with the `size` bytes after the fixed header kept.
    bool reserve_or_wait(const std::uint8_t* rest, std::size_t size);
    // The budget's grant (on the strand): parsing and reading go on.
    void on_room(PayloadBudget::Reservation reservation);
    // A CONNECT the client can be told is refused (CONNACK 1 or 2): answered and logged; true
    // when it was.
    bool refuse_connect(const std::error_code& parse_error);
    // MQTT 5, after an accepted CONNECT: a DISCONNECT with the reason for `error`, then the close.
    // The reason code sent, 0 when none was.
    std::uint8_t send_disconnect(const std::error_code& error);
    // The one line of a connection closed for a protocol error: its reason, the DISCONNECT
    // reason an MQTT 5 client was sent (0: none), and the connection.
    void log_protocol_error(const std::string& reason, std::uint8_t disconnect_reason);
    void send_disconnect_reason(std::uint8_t reason);
    void send_conn_ack(const std::string& client_id, EnumConnectResponse response);
    void do_send_packages();
    void handle_write(const boost::system::error_code& error);
    void do_close(EnumCloseReason reason);
    void arm_deadline(std::chrono::steady_clock::time_point at);
    void on_deadline(const boost::system::error_code& error);
    // The keep-alive sweep found the client silent for too long (on the strand).
    void on_keep_alive_expired();
    // The addresses and the client id for a log line (the local address is asked of the socket,
    // not kept: empty once the socket is closed). Caller holds `mutex`.
    PeerInfo peer_info_locked();

    // A timer of the connection's own, made only while it is needed: from the accept to the
    // CONNECT (the connect timeout), and for the grace period of a DISCONNECT the server sends.
    // An accepted connection holds none: its Keep Alive is watched by the endpoint's sweep.
    struct Deadline {
        explicit Deadline(boost::asio::io_context& io_context) : timer(io_context) {}
        Timer timer;
        std::chrono::milliseconds connect_timeout{0};
    };
    Deadline& ensure_deadline();

    SocketWrapper socket;
    boost::asio::io_context::strand strand;
    // Strand only; made for a burst of packets and released when the queue is empty, so an idle
    // connection holds no write storage.
    std::unique_ptr<std::vector<std::uint8_t>> write_buffer;
    std::atomic<bool> started{false};
    std::atomic<bool> sending{false};
    std::atomic<bool> closed{false};
    // Set while this session counts in the endpoint's connected clients.
    std::atomic<bool> counted_connected{false};
    // After an accepted CONNECT with Keep Alive K > 0: 1.5 * K in milliseconds [MQTT-3.1.2-24];
    // 0: the sweep leaves the connection alone.
    std::atomic<std::uint32_t> keep_alive_limit_ms{0};
    // Steady clock, milliseconds: when bytes last arrived (or the link last had room to read).
    std::atomic<std::int64_t> last_receive_ms{0};
    // Guards send_queue, remote_endpoint and do_close. Lock order: MQTTEndpoint::mutex, then
    // MQTTSessionManager::mutex, then this mutex. Never held while listener code runs.
    mutable std::mutex mutex;
    std::string remote_endpoint; // "address:port", recorded at the accept
    // Made for the packets of a burst and dropped once they are taken for writing: most
    // connections have nothing queued most of the time (a list rather than a deque: an empty
    // deque still holds a 512-byte block).
    using PacketQueue = std::list<std::unique_ptr<vesk::mqtt::ControlPacket>>;
    std::unique_ptr<PacketQueue> send_queue;
    // send_queue.size(), written under `mutex`, read by the strand's read_limit() without it.
    std::atomic<std::size_t> unsent_packets{0};
    MQTTProcessor processor;

    // Strand only.
    std::unique_ptr<Deadline> deadline;
    bool reading = false; // a read step, wait or read is under way
    bool connect_received = false;
    bool connack_sent = false;
    // The CONNECT was answered Accepted: from then on any thread may read the processor's client
    // id. Written on the strand only.
    std::atomic<bool> accepted{false};
    bool close_after_send = false;      // a refused CONNECT: close once its CONNACK is written
    // Waiting for room in the payload budget: nothing is read, the keep-alive deadline waits
    // too (the client is not idle, the link is), and the grant holds a strong reference.
    bool budget_wait = false;
    // Reading paused because more than MAX_UNSENT_PACKETS replies wait to be written (the
    // client does not read them); the send chain starts reading again once they are under it.
    bool output_wait = false;
    PayloadBudget::Ticket budget_ticket = 0;
    // Bytes read behind a fixed header whose body waits (at most one read); null otherwise.
    std::unique_ptr<std::vector<std::uint8_t>> held_input;
};

extern template class MQTTSession<PlainSocketWrapper>;
extern template class MQTTSession<SSLSocketWrapper>;
extern template class MQTTSession<WebSocketWrapper<false>>;
extern template class MQTTSession<WebSocketWrapper<true>>;
