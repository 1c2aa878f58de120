#include "mqtt_session.h"

#include "diagnostics.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <sstream>

using vesk::mqtt::ControlPacket;

namespace {

constexpr const char* TAG = "MQTTSession";
constexpr std::size_t CONNECTED_READ_SIZE = 1024;

std::error_code info_code() { return {0, std::system_category()}; }

template <typename Endpoint> std::string to_text(const Endpoint& endpoint) {
    std::ostringstream os;
    os << endpoint.address().to_string() << ":" << endpoint.port();
    return os.str();
}

const char* close_reason_text(EnumCloseReason reason) {
    switch (reason) {
    case EnumCloseReason::Closed: return "Connection closed";
    case EnumCloseReason::ClosedByPeer: return "Connection closed by peer";
    case EnumCloseReason::ConnectTimeout: return "Connection closed: connect timeout";
    case EnumCloseReason::KeepAliveTimeout: return "Connection closed: keep alive timeout";
    }
    return "Connection closed";
}

} // namespace

std::string make_log_connection_status_message(const std::string& prefix, const PeerInfo& peer) {
    std::string text = prefix + ": local endpoint = '" + peer.local_endpoint +
                       "', remote endpoint = '" + peer.remote_endpoint + "'";
    if (peer.client_id) {
        text += ", client id = '" + *peer.client_id + "'";
    }
    return text;
}

template <typename SocketWrapper>
MQTTSession<SocketWrapper>::MQTTSession(
    boost::asio::io_context& io_context, boost::asio::ssl::context& ssl_context,
    const IMQTTEndpoint::ConnectListener& connect_listener,
    const IMQTTEndpoint::DisconnectListener& disconnect_listener,
    const IMQTTEndpoint::PublishListener& publish_listener,
    std::chrono::milliseconds connect_timeout_)
    : socket(io_context, ssl_context), strand(io_context),
      processor(connect_listener, disconnect_listener, publish_listener), deadline(io_context),
      connect_timeout(connect_timeout_) {
    // The write buffer starts empty and grows to the largest packet written: replies are 2 to 4
    // bytes, so an idle connection holds no write memory.
    DEBUG_TRACE(1, TAG, "MQTTSession()");
}

template <typename SocketWrapper> MQTTSession<SocketWrapper>::~MQTTSession() {
    DEBUG_TRACE(1, TAG, "~MQTTSession()");
    do_close(EnumCloseReason::Closed);
}

template <typename SocketWrapper>
bool MQTTSession<SocketWrapper>::client_id_equals(const std::string& client_id) const {
    std::lock_guard<std::mutex> lock(mutex);
    return peer.client_id && *peer.client_id == client_id;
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
        peer.local_endpoint = to_text(tcp.local_endpoint());
        peer.remote_endpoint = to_text(tcp.remote_endpoint()); // throws "remote_endpoint"
    }
    boost::asio::post(strand, [self = this->shared_from_this()] {
        // One byte at a time until the CONNECT is answered, so that nothing after the CONNECT is
        // taken from the socket before the connect listener has decided.
        self->read_buffer.assign(1, 0);
        self->start_read();
    });
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::close() {
    boost::asio::post(strand, [self = this->shared_from_this()] {
        self->do_close(EnumCloseReason::ClosedByPeer);
    });
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::set_no_delay(bool no_delay) {
    boost::system::error_code ignored;
    socket.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(no_delay), ignored);
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::start_connect_deadline() {
    boost::asio::post(strand, [self = this->shared_from_this()] {
        self->last_receive = std::chrono::steady_clock::now();
        self->arm_deadline(self->last_receive + self->connect_timeout);
    });
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::handshake(std::function<void(const std::error_code&)>&& callback) {
    if constexpr (SocketWrapper::IS_TLS) {
        boost::asio::post(strand, [self = this->shared_from_this(),
                                   cb = std::move(callback)]() mutable {
            self->socket.handshake(self->strand, [self, cb = std::move(cb)](
                                                     const std::error_code& ec) { cb(ec); });
        });
    } else {
        callback(std::error_code());
    }
}

// ---- reading ----

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::start_read() {
    DEBUG_TRACE(2, TAG, "start_read(size = " << read_buffer.size() << ")");
    // One read outstanding at most: both the read handler and the CONNACK step run on the
    // strand and come through here.
    if (reading || closed || read_buffer.empty()) {
        return;
    }
    reading = true;
    socket.async_read_some(
        boost::asio::buffer(read_buffer),
        boost::asio::bind_executor(strand, [self = this->shared_from_this()](
                                               const boost::system::error_code& ec,
                                               std::size_t n) { self->handle_read(ec, n); }));
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::handle_read(const boost::system::error_code& error,
                                             std::size_t bytes) {
    DEBUG_TRACE(2, TAG, "handle_read(error = " << error << ", bytes_transferred = " << bytes);
    reading = false;
    if (error) {
        return; // nothing more is read; the session ends when its last reference goes
    }
    last_receive = std::chrono::steady_clock::now();
    try {
        processor.parse_data(this->shared_from_this(), read_buffer.data(), bytes);
    } catch (const std::exception& e) {
        LOG_LINE(2, general_error_code(), "processing input failed: " << e.what());
        return;
    }
    start_read();
}

// ---- CONNECT ----

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::on_connect_packet(const MQTTConnectInfo&) {
    // Called inside parse_data: clear() keeps the storage parse_data is still reading from.
    read_buffer.clear();
    connect_received = true;
    deadline.cancel();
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
    auto connack = std::make_unique<vesk::mqtt::ConnAckControlPacket>();
    std::string message;
    if (response == EnumConnectResponse::Accepted) {
        connack->return_code = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            peer.client_id = std::make_unique<std::string>(client_id);
            message = make_log_connection_status_message("Connection accepted", peer);
        }
        add_send_packet(std::move(connack));
        read_buffer.assign(CONNECTED_READ_SIZE, 0);
        const auto keep_alive = processor.get_keep_alive();
        if (keep_alive > 0) {
            keep_alive_limit = std::chrono::milliseconds(keep_alive * 1500);
            last_receive = std::chrono::steady_clock::now();
            arm_deadline(last_receive + keep_alive_limit);
        }
        start_read();
    } else {
        connack->return_code = response == EnumConnectResponse::ServerUnavailable ? 3 : 4;
        {
            std::lock_guard<std::mutex> lock(mutex);
            message = make_log_connection_status_message("Connection denied", peer);
        }
        // [MQTT-3.2.2-5]: the connection is closed once the refusal is written.
        close_after_send = true;
        add_send_packet(std::move(connack));
    }
    LOG_LINE(4, info_code(), message);
}

// ---- sending ----

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::add_send_packet(std::unique_ptr<ControlPacket> packet) {
    DEBUG_TRACE(1, TAG, "Server enqueues " << packet->type);
    {
        std::lock_guard<std::mutex> lock(mutex);
        send_queue.push_back(std::move(packet));
    }
    if (!sending.exchange(true)) {
        boost::asio::post(strand,
                          [self = this->shared_from_this()] { self->do_send_packages(); });
    }
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::do_send_packages() {
    DEBUG_TRACE(2, TAG, "Server starts to send pending packets");
    std::unique_ptr<ControlPacket> packet;
    bool close_now = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            // Nothing reaches a closed connection; in particular the PUBACK of a failed
            // publish is never written after the close it caused.
            send_queue.clear();
            sending = false;
            return;
        }
        if (send_queue.empty()) {
            DEBUG_TRACE(2, TAG, "No more pending packets");
            sending = false;
            close_now = close_after_send;
        } else {
            packet = std::move(send_queue.front());
            send_queue.pop_front();
        }
    }
    if (close_now) {
        do_close(EnumCloseReason::Closed);
        return;
    }
    if (!packet) {
        return;
    }
    DEBUG_TRACE(1, TAG, "Server sends packet " << packet->type);
    std::size_t length = 0;
    std::error_code ec;
    if (!serializer.serialize(std::move(packet), write_buffer, length, ec)) {
        LOG_LINE(2, ec, "Cannot serialize packet: " << ec.message());
        boost::asio::post(strand,
                          [self = this->shared_from_this()] { self->do_send_packages(); });
        return;
    }
    socket.async_write(
        boost::asio::buffer(write_buffer.data(), length),
        boost::asio::bind_executor(strand, [self = this->shared_from_this()](
                                               const boost::system::error_code& error,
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

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::on_disconnect_packet() {
    do_close(EnumCloseReason::ClosedByPeer);
}

template <typename SocketWrapper> void MQTTSession<SocketWrapper>::on_publish_failed() {
    boost::asio::post(strand, [self = this->shared_from_this()] {
        self->do_close(EnumCloseReason::Closed);
    });
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::do_close(EnumCloseReason reason) {
    DEBUG_TRACE(1, TAG, "do_close()");
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    auto& tcp = socket.lowest_layer();
    if (!tcp.is_open()) {
        return;
    }
    // The error-code forms: a peer that already reset the connection makes shutdown fail, and
    // the descriptor must still be closed.
    boost::system::error_code shutdown_error;
    boost::system::error_code close_error;
    tcp.shutdown(boost::asio::ip::tcp::socket::shutdown_receive, shutdown_error);
    tcp.close(close_error);
    if (close_error) {
        LOG_LINE(3, general_error_code(),
                 make_log_connection_status_message("Connection closed due to error", peer)
                     << " -> close: " << close_error.message());
        return;
    }
    const int level = reason == EnumCloseReason::ConnectTimeout ||
                              reason == EnumCloseReason::KeepAliveTimeout
                          ? 3
                          : 4;
    LOG_LINE(level, info_code(), make_log_connection_status_message(close_reason_text(reason), peer));
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::arm_deadline(std::chrono::steady_clock::time_point at) {
    deadline.expires_at(at);
    deadline.async_wait(boost::asio::bind_executor(
        strand, [weak = this->weak_from_this()](const boost::system::error_code& ec) {
            if (auto self = weak.lock()) {
                self->on_deadline(ec);
            }
        }));
}

template <typename SocketWrapper>
void MQTTSession<SocketWrapper>::on_deadline(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || closed) {
        return;
    }
    if (!connect_received) {
        do_close(EnumCloseReason::ConnectTimeout);
        return;
    }
    if (keep_alive_limit.count() == 0) {
        return;
    }
    const auto limit_at = last_receive + keep_alive_limit;
    if (std::chrono::steady_clock::now() >= limit_at) {
        do_close(EnumCloseReason::KeepAliveTimeout);
    } else {
        arm_deadline(limit_at);
    }
}

template class MQTTSession<PlainSocketWrapper>;
template class MQTTSession<SSLSocketWrapper>;
