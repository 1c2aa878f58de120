#include "mqtt_session.h"

#include "diagnostics.h"
#include "mqtt_error.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <sstream>
#include <utility>

using vesk::mqtt::ControlPacket;

namespace {

constexpr const char* TAG = "MQTTSession";

std::error_code info_code() { return {0, std::system_category()}; }

std::int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename Endpoint> std::string to_text(const Endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

const char* close_reason_text(EnumCloseReason reason) {
    switch (reason) {
    case EnumCloseReason::Closed:
        return "Connection closed";
    case EnumCloseReason::ClosedByPeer:
        return "Connection closed by peer";
    case EnumCloseReason::ConnectTimeout:
        return "Connection closed: connect timeout";
    case EnumCloseReason::KeepAliveTimeout:
        return "Connection closed: keep alive timeout";
    }
    return "Connection closed";
}

// "return code = 4 (bad user name or password)": what the client was told, in words.
std::string return_code_text(int return_code) {
    static const char* const meanings[] = {"accepted",
                                           "unacceptable protocol version",
                                           "identifier rejected",
                                           "server unavailable",
                                           "bad user name or password",
                                           "not authorized"};
    std::string text = "return code = " + std::to_string(return_code);
    if (return_code >= 0 && return_code <= 5) {
        text += std::string(" (") + meanings[return_code] + ")";
    }
    // MQTT 5 reason codes the server answers with.
    switch (return_code) {
    case 0x85: text += " (client identifier not valid)"; break;
    case 0x86: text += " (bad user name or password)"; break;
    case 0x88: text += " (server unavailable)"; break;
    case 0x8C: text += " (bad authentication method)"; break;
    default: break;
    }
    return text;
}

} // namespace

std::string make_log_connection_status_message(const std::string& prefix, const PeerInfo& peer) {
    std::string text = prefix + ": local endpoint = '" + peer.local_endpoint +
                       "', remote endpoint = '" + peer.remote_endpoint + "'";
    if (!peer.client_id.empty()) {
        text += ", client id = '" + peer.client_id + "'";
    }
    return text;
}

template <typename SocketWrapper>
MQTTSession<SocketWrapper>::MQTTSession(boost::asio::io_context& io_context,
                                        boost::asio::ssl::context& ssl_context,
                                        std::shared_ptr<const MQTTProcessor::Listeners> listeners,
                                        std::chrono::milliseconds connect_timeout)
    : socket(io_context, ssl_context), strand(io_context), processor(std::move(listeners)),
      deadline(std::make_unique<Deadline>(io_context)) {
    deadline->connect_timeout = connect_timeout;
    // The write buffer starts empty and holds storage only while packets are being written.
    DEBUG_TRACE(1, TAG, "MQTTSession()");
}

template <typename SocketWrapper>
MQTTSession<SocketWrapper>::MQTTSession(
    boost::asio::io_context& io_context, boost::asio::ssl::context& ssl_context,
    const IMQTTEndpoint::ConnectListener& connect_listener,
    const IMQTTEndpoint::DisconnectListener& disconnect_listener,
    const IMQTTEndpoint::PublishListener& publish_listener,
    std::chrono::milliseconds connect_timeout)
    : MQTTSession(io_context, ssl_context,
                  std::make_shared<const MQTTProcessor::Listeners>(MQTTProcessor::Listeners{
                      connect_listener, disconnect_listener, publish_listener}),
                  connect_timeout) {}

template <typename SocketWrapper> MQTTSession<SocketWrapper>::~MQTTSession() {
    DEBUG_TRACE(1, TAG, "~MQTTSession()");
    do_close(EnumCloseReason::Closed);
}

template <typename SocketWrapper>
bool MQTTSession<SocketWrapper>::client_id_equals(const std::string& client_id) const {
    std::lock_guard<std::mutex> lock(mutex);
    // The processor's id is set before `accepted` and never changed after.
    return accepted.load() && processor.session_client_id() == client_id;
}

template <typename SocketWrapper> std::string MQTTSession<SocketWrapper>::client_id() const {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted.load() ? processor.session_client_id() : std::string();
}

template <typename SocketWrapper> PeerInfo MQTTSession<SocketWrapper>::peer_info_locked() {
    PeerInfo info;
    boost::system::error_code ec;
    const auto local = socket.lowest_layer().local_endpoint(ec);
    if (!ec) {
        info.local_endpoint = to_text(local);
    }
    info.remote_endpoint = remote_endpoint;
    if (accepted.load()) {
        info.client_id = processor.session_client_id();
    }
    return info;
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::start() {
    if (started.exchange(true)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            return;
        }
        auto& tcp = socket.lowest_layer();
        remote_endpoint = to_text(tcp.remote_endpoint()); // throws "remote_endpoint"
    }
    boost::asio::post(strand, [self = this->shared_from_this()] {
        boost::system::error_code ec;
        self->socket.prepare_reading(ec);
        if (ec) {
            LOG_LINE(3, general_error_code(), "cannot read from connection: " << ec.message());
            return;
        }
        self->start_read();
    });
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::close() {
    boost::asio::post(strand, [self = this->shared_from_this()] {
        self->do_close(EnumCloseReason::ClosedByPeer);
    });
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::close_taken_over() {
    boost::asio::post(strand, [self = this->shared_from_this()] {
        if (self->accepted && self->processor.is_v5() && !self->closed &&
            !self->close_after_send) {
            self->send_disconnect_reason(0x8E); // session taken over
            return;
        }
        self->do_close(EnumCloseReason::ClosedByPeer);
    });
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::check_keep_alive(std::int64_t now_ms) {
    const std::uint32_t limit = keep_alive_limit_ms.load(std::memory_order_relaxed);
    if (limit == 0 || closed.load(std::memory_order_relaxed) ||
        now_ms - last_receive_ms.load(std::memory_order_relaxed) < limit) {
        return;
    }
    boost::asio::post(strand, [self = this->shared_from_this()] { self->on_keep_alive_expired(); });
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::on_keep_alive_expired() {
    const std::uint32_t limit = keep_alive_limit_ms.load(std::memory_order_relaxed);
    if (limit == 0 || closed || close_after_send) {
        return;
    }
    const std::int64_t now_ms = steady_now_ms();
    if (budget_wait) {
        // Not read because the link waits for room, not because the client is idle.
        last_receive_ms.store(now_ms, std::memory_order_relaxed);
        return;
    }
    if (now_ms - last_receive_ms.load(std::memory_order_relaxed) < limit) {
        return; // bytes came meanwhile
    }
    keep_alive_limit_ms.store(0, std::memory_order_relaxed);
    if (processor.is_v5()) {
        std::string message;
        {
            std::lock_guard<std::mutex> lock(mutex);
            message = make_log_connection_status_message(
                close_reason_text(EnumCloseReason::KeepAliveTimeout), peer_info_locked());
        }
        LOG_LINE(3, info_code(), message);
        send_disconnect_reason(0x8D); // keep alive timeout
        return;
    }
    do_close(EnumCloseReason::KeepAliveTimeout);
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::set_no_delay(bool no_delay) {
    boost::system::error_code ignored;
    socket.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(no_delay), ignored);
}

template <typename SocketWrapper> std::string MQTTSession<SocketWrapper>::record_peer() {
    auto& tcp = socket.lowest_layer();
    boost::system::error_code remote_error;
    const auto remote = tcp.remote_endpoint(remote_error);
    std::lock_guard<std::mutex> lock(mutex);
    if (!remote_error) {
        remote_endpoint = to_text(remote);
    }
    return remote_endpoint;
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::start_connect_deadline() {
    boost::asio::post(strand, [self = this->shared_from_this()] {
        if (!self->deadline) {
            return;
        }
        self->arm_deadline(std::chrono::steady_clock::now() + self->deadline->connect_timeout);
    });
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::handshake(std::function<void(const std::error_code&)>&& callback) {
    if constexpr (SocketWrapper::IS_WEBSOCKET) {
        boost::asio::post(strand, [self = this->shared_from_this(),
                                   cb = std::move(callback)]() mutable {
            self->socket.handshake(self->strand, self->processor.settings().websocket_path,
                                   [self, cb = std::move(cb)](const std::error_code& ec) {
                                       cb(ec);
                                   });
        });
    } else if constexpr (SocketWrapper::IS_TLS) {
        boost::asio::post(strand, [self = this->shared_from_this(),
                                   cb = std::move(callback)]() mutable {
            self->socket.handshake(
                self->strand, [self, cb = std::move(cb)](const std::error_code& ec) { cb(ec); });
        });
    } else {
        callback(std::error_code());
    }
}

// ---- reading ----

namespace {

// Reads of all sessions on one I/O thread go through this buffer; parse_data copies what it
// keeps, so nothing refers to it once a read step has returned.
constexpr std::size_t IO_THREAD_READ_SIZE = 64 * 1024;
// Reads one session makes before the others get a turn.
constexpr int READS_PER_TURN = 4;
// Replies (PUBACK, PUBREC, PUBCOMP, SUBACK, PINGRESP...) queued and not yet written beyond which
// a connection is not read: a client that publishes and never reads what it is sent would
// otherwise make the link queue replies without end. Once the kernel takes them again, reading
// goes on. About 100 bytes each, so a client that stops reading holds well under 1 MB.
constexpr std::size_t MAX_UNSENT_PACKETS = 4096;
// How long a DISCONNECT the server sent may take to be written before the connection closes.
constexpr std::chrono::milliseconds DISCONNECT_GRACE{2000};

std::uint8_t* io_thread_read_buffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    if (!buffer) {
        buffer = std::make_unique<std::uint8_t[]>(IO_THREAD_READ_SIZE);
    }
    return buffer.get();
}

bool is_would_block(const boost::system::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

} // namespace

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::start_read() {
    DEBUG_TRACE(2, TAG, "start_read()");
    // One read under way at most: both the read chain and the CONNACK step run on the strand
    // and come through here.
    if (reading || closed) {
        return;
    }
    reading = true;
    read_step();
}

template <typename SocketWrapper> bool MQTTSession<SocketWrapper>::output_blocked() const {
    return unsent_packets.load(std::memory_order_relaxed) > MAX_UNSENT_PACKETS;
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::pause_reading() {
    reading = false;
    output_wait = !closed && output_blocked();
}

template <typename SocketWrapper> std::size_t MQTTSession<SocketWrapper>::read_limit() const {
    if (!connect_received) {
        return processor.bytes_to_packet_end();
    }
    if (!accepted || budget_wait || output_blocked()) {
        return 0;
    }
    // While the budget is tight, no read goes past the end of the packet being read: a body
    // that has to wait then leaves its bytes in the socket instead of in this connection.
    if (const PayloadBudget* budget = processor.payload_budget();
        budget != nullptr && !budget->has_room(IO_THREAD_READ_SIZE)) {
        return processor.bytes_to_packet_end();
    }
    return IO_THREAD_READ_SIZE;
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::read_step() {
    std::uint8_t* buffer = io_thread_read_buffer();
    for (int round = 0; round < READS_PER_TURN; ++round) {
        const std::size_t want = std::min(read_limit(), IO_THREAD_READ_SIZE);
        if (want == 0 || closed) {
            // paused until the CONNECT is answered, there is room, the replies are written;
            // or closed
            pause_reading();
            return;
        }
        boost::system::error_code ec;
        std::size_t bytes = 0;
        if constexpr (SocketWrapper::IS_TLS) {
            const std::size_t pending = socket.pending();
            if (pending == 0) {
                auto on_read = boost::asio::bind_executor(
                    strand, [self = this->shared_from_this()](
                                const boost::system::error_code& error, std::size_t n) {
                        DEBUG_TRACE(2, TAG,
                                    "handle_read(error = " << error << ", bytes_transferred = " << n
                                                           << ")");
                        if (error || !self->consume(self->socket.received(), n)) {
                            self->reading = false;
                            return;
                        }
                        self->read_step();
                    });
                if constexpr (SocketWrapper::IS_WEBSOCKET) {
                    socket.async_read_up_to(want, std::move(on_read));
                } else {
                    socket.async_read_one(std::move(on_read));
                }
                return;
            }
            bytes = socket.read_pending(buffer, std::min(want, pending), ec);
        } else {
            bytes = socket.read_available(buffer, want, ec);
            if (is_would_block(ec)) {
                wait_readable();
                return;
            }
        }
        DEBUG_TRACE(2, TAG,
                    "handle_read(error = " << ec << ", bytes_transferred = " << bytes << ")");
        if (ec || !consume(buffer, bytes)) {
            reading = false; // end of stream, error or refused input: nothing more is read
            return;
        }
        if constexpr (!SocketWrapper::IS_TLS) {
            if (bytes < want) {
                // The socket is drained: wait for more instead of reading once more to find out.
                if (read_limit() == 0 || closed) {
                    pause_reading();
                    return;
                }
                wait_readable();
                return;
            }
        }
    }
    boost::asio::post(strand, [self = this->shared_from_this()] { self->read_step(); });
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::wait_readable() {
    if constexpr (!SocketWrapper::IS_TLS) {
        // The pending wait holds the session alone, not bound to the strand: every idle
        // connection keeps one such operation, and the strand's binding made it larger. The
        // readiness is handed to the strand when it comes.
        socket.async_wait_readable(
            [self = this->shared_from_this()](const boost::system::error_code& error) mutable {
                auto& on = self->strand;
                boost::asio::dispatch(on, [self = std::move(self), error] {
                    DEBUG_TRACE(2, TAG, "handle_readable(error = " << error << ")");
                    if (error) {
                        self->reading = false;
                        return;
                    }
                    self->read_step();
                });
            });
    }
}

template <typename SocketWrapper>
bool MQTTSession<SocketWrapper>::consume(const std::uint8_t* data, std::size_t size) {
    if (keep_alive_limit_ms.load(std::memory_order_relaxed) != 0) {
        last_receive_ms.store(steady_now_ms(), std::memory_order_relaxed);
    }
    if (auto* counters = processor.counters()) {
        metrics::add(counters->bytes_received, size);
    }
    return feed(data, size);
}

template <typename SocketWrapper>
bool MQTTSession<SocketWrapper>::feed(const std::uint8_t* data, std::size_t size) {
    try {
        for (;;) {
            const std::size_t used = processor.parse_data(this->shared_from_this(), data, size);
            if (processor.body_bytes_wanted() == 0 || closed) {
                break;
            }
            if (!reserve_or_wait(data + used, size - used)) {
                return true; // waiting for room; reading pauses (read_limit() is 0)
            }
            data += used;
            size -= used;
        }
    } catch (const vesk::mqtt::ParseError& e) {
        // A refused CONNECT has its own line, which says what the client was told.
        if (!refuse_connect(e.code())) {
            log_protocol_error(e.what(), send_disconnect(e.code()));
        }
        return false;
    } catch (const MQTTSessionCloseException& e) {
        const std::uint8_t reason = send_disconnect(e.code);
        if (!e.logged) {
            log_protocol_error(e.what(), reason);
        }
        return false;
    } catch (const std::exception& e) {
        log_protocol_error(e.what(), 0);
        return false;
    }
    return !closed;
}

template <typename SocketWrapper>
std::uint8_t MQTTSession<SocketWrapper>::send_disconnect(const std::error_code& error) {
    // MQTT 5 clients are told why the server ends an accepted connection; MQTT 3.1.1 has no way
    // to say it, the connection just closes.
    if (!accepted || !processor.is_v5() || closed || close_after_send) {
        return 0;
    }
    const std::uint8_t reason = MQTTProcessor::disconnect_reason(error);
    send_disconnect_reason(reason);
    return reason;
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::log_protocol_error(const std::string& reason,
                                                    std::uint8_t disconnect_reason) {
    std::string prefix = "processing input failed: " + reason;
    if (disconnect_reason != 0) {
        static const char* const hex = "0123456789ABCDEF";
        prefix += std::string(" (DISCONNECT reason 0x") + hex[disconnect_reason >> 4] +
                  hex[disconnect_reason & 0xF] + ")";
    }
    std::string message;
    {
        std::lock_guard<std::mutex> lock(mutex);
        message = make_log_connection_status_message(prefix, peer_info_locked());
    }
    LOG_LINE(2, general_error_code(), message);
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::send_disconnect_reason(std::uint8_t reason) {
    close_after_send = true;
    add_send_packet(std::make_unique<vesk::mqtt::DisconnectControlPacket>(reason));
    // A client that does not read must not keep the connection open: closed at the latest
    // after a grace period.
    arm_deadline(std::chrono::steady_clock::now() + DISCONNECT_GRACE);
}

template <typename SocketWrapper>
bool MQTTSession<SocketWrapper>::refuse_connect(const std::error_code& parse_error) {
    // The CONNECT refusals a client can be told about [MQTT-3.1.2-2], [MQTT-3.1.3-8]; every other
    // violation closes the connection without a reply.
    int return_code = 0;
    if (parse_error == vesk::mqtt::mqtt_error::unacceptable_protocol_level) {
        return_code = 1; // unacceptable protocol version (MQTT 3.1 "MQIsdp" among others)
    } else if (parse_error == vesk::mqtt::mqtt_error::clean_session_not_set) {
        return_code = 2; // identifier rejected
    }
    if (return_code == 0 || connect_received || connack_sent || closed) {
        return false;
    }
    if (auto* counters = processor.counters()) {
        metrics::add(counters->connects_refused);
    }
    connack_sent = true;
    close_after_send = true; // [MQTT-3.2.2-5]
    deadline.reset();
    auto connack = std::make_unique<vesk::mqtt::ConnAckControlPacket>();
    connack->return_code = return_code;
    std::string message;
    {
        std::lock_guard<std::mutex> lock(mutex);
        message = make_log_connection_status_message("Connection refused", peer_info_locked());
    }
    add_send_packet(std::move(connack));
    LOG_LINE(3, std::error_code(), message << ", " << return_code_text(return_code));
    return true;
}

template <typename SocketWrapper>
bool MQTTSession<SocketWrapper>::reserve_or_wait(const std::uint8_t* rest, std::size_t size) {
    PayloadBudget* budget = processor.payload_budget();
    // The grant may come on any thread (where a publish completed): it continues on the strand.
    // It holds the session: a waiting connection has no read pending that would.
    auto grant = [self = this->shared_from_this()](PayloadBudget::Reservation reservation) {
        boost::asio::post(self->strand, [self, reservation = std::move(reservation)]() mutable {
            self->on_room(std::move(reservation));
        });
    };
    auto reservation =
        budget->reserve_or_wait(processor.body_bytes_wanted(), std::move(grant), budget_ticket);
    if (reservation) {
        processor.take_reservation(std::move(*reservation));
        return true;
    }
    budget_wait = true;
    held_input = std::make_unique<std::vector<std::uint8_t>>(rest, rest + size);
    DEBUG_TRACE(1, TAG,
                "waiting for room in the payload budget: " << processor.body_bytes_wanted()
                                                           << " bytes");
    return false;
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::on_room(PayloadBudget::Reservation reservation) {
    budget_ticket = 0;
    if (closed) {
        return; // the reservation goes back at once
    }
    budget_wait = false;
    processor.take_reservation(std::move(reservation));
    // The client was not idle while the link did not read.
    last_receive_ms.store(steady_now_ms(), std::memory_order_relaxed);
    const std::unique_ptr<std::vector<std::uint8_t>> rest = std::move(held_input);
    const bool fed = rest ? feed(rest->data(), rest->size()) : !closed;
    if (!fed || budget_wait) {
        return;
    }
    start_read();
}

// ---- CONNECT ----

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::on_connect_packet(const MQTTConnectInfo&) {
    // Called inside parse_data: reading pauses (read_limit() is 0) until the answer.
    connect_received = true;
    // No timer of its own from here on: a Keep Alive is watched by the endpoint's sweep.
    deadline.reset();
}

template <typename SocketWrapper>
typename MQTTSession<SocketWrapper>::Deadline& MQTTSession<SocketWrapper>::ensure_deadline() {
    if (!deadline) {
        deadline = std::make_unique<Deadline>(strand.context());
    }
    return *deadline;
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::do_send_conn_ack(const std::string& client_id,
                                                  EnumConnectResponse response) {
    boost::asio::post(strand, [self = this->shared_from_this(), client_id, response] {
        self->send_conn_ack(client_id, response);
    });
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::send_conn_ack(const std::string& client_id,
                                               EnumConnectResponse response) {
    if (connack_sent || closed) {
        return; // the answer is expected once; a closed connection gets none
    }
    connack_sent = true;
    auto connack = processor.make_connack(response, client_id);
    std::string message;
    if (response == EnumConnectResponse::Accepted) {
        // From here on other threads see the client id (the processor's, the one the answer
        // names).
        accepted = true;
        // The line is made only when it is logged: asking the socket for its local address is
        // a system call per connect.
        if (tervik::pellum_sdk::will_log(4)) {
            std::lock_guard<std::mutex> lock(mutex);
            message = make_log_connection_status_message("Connection accepted", peer_info_locked());
        }
        // A second connection with a connected client's id replaces the first one.
        if (const auto& takeover = processor.settings().takeover_listener) {
            takeover(processor.session_client_id(), this);
        }
        add_send_packet(std::move(connack));
        // Commands kept for the client follow the CONNACK.
        processor.on_accepted(this->shared_from_this());
        if (auto* counters = processor.counters()) {
            metrics::add(counters->connects_accepted);
            counters->connected_clients.fetch_add(1, std::memory_order_relaxed);
            counted_connected.store(true);
        }
        const auto keep_alive = processor.get_keep_alive();
        if (keep_alive > 0) {
            // Watched from now on by the endpoint's sweep.
            last_receive_ms.store(steady_now_ms(), std::memory_order_relaxed);
            keep_alive_limit_ms.store(static_cast<std::uint32_t>(keep_alive) * 1500,
                                      std::memory_order_relaxed);
        }
        // Bytes behind the CONNECT may already wait in the socket: the read step reads before it
        // waits.
        start_read();
    } else {
        {
            std::lock_guard<std::mutex> lock(mutex);
            message = make_log_connection_status_message("Connection denied", peer_info_locked());
        }
        // [MQTT-3.2.2-5]: the connection is closed once the refusal is written.
        close_after_send = true;
        if (auto* counters = processor.counters()) {
            metrics::add(counters->connects_refused);
        }
        message += ", " + return_code_text(connack->return_code);
        add_send_packet(std::move(connack));
    }
    if (!message.empty()) {
        LOG_LINE(accepted ? 4 : 3, std::error_code(), message);
    }
}

// ---- sending ----

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::add_send_packet(std::unique_ptr<ControlPacket> packet) {
    DEBUG_TRACE(1, TAG, "Server enqueues " << packet->type);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!send_queue) {
            send_queue = std::make_unique<PacketQueue>();
        }
        send_queue->push_back(std::move(packet));
        unsent_packets.store(send_queue->size(), std::memory_order_relaxed);
    }
    if (!sending.exchange(true)) {
        boost::asio::post(strand, [self = this->shared_from_this()] { self->do_send_packages(); });
    }
}

template <typename SocketWrapper>
std::shared_ptr<ICommandSink> MQTTSession<SocketWrapper>::command_sink() {
    return this->shared_from_this();
}

template <typename SocketWrapper>
std::size_t MQTTSession<SocketWrapper>::queued_packets() const {
    return unsent_packets.load(std::memory_order_relaxed);
}

// Bytes of queued packets written together at most (a PUBACK is 4 bytes; a burst of publishes
// acknowledged together goes out in one write).
constexpr std::size_t MAX_WRITE_BATCH = 64 * 1024;

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::do_send_packages() {
    DEBUG_TRACE(2, TAG, "Server starts to send pending packets");
    std::unique_ptr<PacketQueue> batch;
    bool close_now = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            // Nothing reaches a closed connection; in particular the PUBACK of a failed
            // publish is never written after the close it caused.
            send_queue.reset();
            unsent_packets.store(0, std::memory_order_relaxed);
            sending = false;
            return;
        }
        if (!send_queue || send_queue->empty()) {
            DEBUG_TRACE(2, TAG, "No more pending packets");
            send_queue.reset();
            sending = false;
            close_now = close_after_send;
            // Replies are a few bytes and mostly far apart: an idle connection keeps no
            // write storage.
            write_buffer.reset();
        } else {
            // Everything queued goes out in one write (up to the batch bound): packets keep
            // their order, and a burst of acknowledgements costs one system call.
            batch = std::move(send_queue);
            unsent_packets.store(0, std::memory_order_relaxed);
        }
    }
    if (close_now) {
        do_close(EnumCloseReason::Closed);
        return;
    }
    if (!batch) {
        return;
    }
    // Serialized one by one into the I/O thread's scratch buffer, then appended.
    thread_local std::vector<std::uint8_t> scratch;
    // Mostly PUBACKs of 4 bytes: room for them at once instead of growing step by step.
    if (!write_buffer) {
        write_buffer = std::make_unique<std::vector<std::uint8_t>>();
    }
    std::vector<std::uint8_t>& out = *write_buffer;
    out.reserve(std::min(MAX_WRITE_BATCH, 4 * batch->size()));
    std::size_t total = 0;
    while (!batch->empty() && (total == 0 || total < MAX_WRITE_BATCH)) {
        std::unique_ptr<ControlPacket> packet = std::move(batch->front());
        batch->pop_front();
        DEBUG_TRACE(1, TAG, "Server sends packet " << packet->type);
        std::size_t length = 0;
        std::error_code ec;
        if (!vesk::mqtt::Serializer().serialize(std::move(packet), scratch, length, ec)) {
            LOG_LINE(2, ec, "Cannot serialize packet: " << ec.message());
            continue;
        }
        if (out.size() < total + length) {
            out.resize(total + length);
        }
        std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(length),
                  out.begin() + static_cast<std::ptrdiff_t>(total));
        total += length;
    }
    if (!batch->empty()) {
        // Over the bound: the rest goes first in the next write.
        std::lock_guard<std::mutex> lock(mutex);
        if (send_queue) {
            batch->splice(batch->end(), *send_queue);
        }
        send_queue = std::move(batch);
        unsent_packets.store(send_queue->size(), std::memory_order_relaxed);
    }
    if (output_wait && !output_blocked()) {
        // The client reads again: so does the link (after this write is under way).
        output_wait = false;
        boost::asio::post(strand, [self = this->shared_from_this()] { self->start_read(); });
    }
    if (total == 0) {
        boost::asio::post(strand, [self = this->shared_from_this()] { self->do_send_packages(); });
        return;
    }
    socket.async_write(
        boost::asio::buffer(out.data(), total),
        boost::asio::bind_executor(
            strand, [self = this->shared_from_this()](const boost::system::error_code& error,
                                                      std::size_t) { self->handle_write(error); }));
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::handle_write(const boost::system::error_code& error) {
    DEBUG_TRACE(2, TAG, "handle_write(error = " << error << ")");
    if (error) {
        // The send chain stops; `sending` stays set, so later packets stay queued.
        if (!closed) {
            LOG_LINE(2, general_error_code(), "Write error: " << error.message());
        }
        return;
    }
    DEBUG_TRACE(2, TAG, "Packet sending ready");
    do_send_packages();
}

// ---- closing and deadlines ----

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::on_disconnect_packet() {
    do_close(EnumCloseReason::ClosedByPeer);
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::on_publish_failed() {
    boost::asio::post(
        strand, [self = this->shared_from_this()] { self->do_close(EnumCloseReason::Closed); });
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::do_close(EnumCloseReason reason) {
    DEBUG_TRACE(1, TAG, "do_close()");
    if (counted_connected.exchange(false)) {
        processor.counters()->connected_clients.fetch_sub(1, std::memory_order_relaxed);
    }
    if (!closed.load()) {
        // A persistent session leaves its QoS 2 receipts for the client's next connection, and
        // its commands with the command hub.
        processor.keep_session_state();
        processor.on_closed(this);
    }
    // The budget's room goes back: the body being read, or the place in line.
    if (const auto ticket = std::exchange(budget_ticket, 0); ticket != 0) {
        processor.payload_budget()->cancel(ticket);
    }
    processor.release_reservation();
    budget_wait = false;
    held_input.reset();
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    auto& tcp = socket.lowest_layer();
    if (!tcp.is_open()) {
        return;
    }
    const int level =
        reason == EnumCloseReason::ConnectTimeout || reason == EnumCloseReason::KeepAliveTimeout
            ? 3
            : 4;
    // Named before the descriptor is closed: the local address is asked of the socket (a system
    // call per connection, so only when the line is logged; the rare failed close below names
    // the connection without it then).
    const bool named = tervik::pellum_sdk::will_log(level);
    PeerInfo peer;
    if (named) {
        peer = peer_info_locked();
    }
    // The error-code forms: a peer that already reset the connection makes shutdown fail, and
    // the descriptor must still be closed.
    boost::system::error_code shutdown_error;
    boost::system::error_code close_error;
    tcp.shutdown(boost::asio::ip::tcp::socket::shutdown_receive, shutdown_error);
    tcp.close(close_error);
    if (close_error) {
        if (!named) {
            peer = peer_info_locked();
        }
        LOG_LINE(3, general_error_code(),
                 make_log_connection_status_message("Connection closed due to error", peer)
                     << " -> close: " << close_error.message());
        return;
    }
    LOG_LINE(level, info_code(),
             make_log_connection_status_message(close_reason_text(reason), peer));
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::arm_deadline(std::chrono::steady_clock::time_point at) {
    Timer& timer = ensure_deadline().timer;
    timer.expires_at(at);
    timer.async_wait(boost::asio::bind_executor(
        strand, [weak = this->weak_from_this()](const boost::system::error_code& ec) {
            if (auto self = weak.lock()) {
                self->on_deadline(ec);
            }
        }));
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::on_deadline(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || closed || !deadline) {
        return;
    }
    if (!connect_received) {
        do_close(EnumCloseReason::ConnectTimeout);
        return;
    }
    if (close_after_send) {
        do_close(EnumCloseReason::Closed); // the DISCONNECT's grace period is over
    }
}

template class MQTTSession<PlainSocketWrapper>;
template class MQTTSession<SSLSocketWrapper>;
template class MQTTSession<WebSocketWrapper<false>>;
template class MQTTSession<WebSocketWrapper<true>>;
