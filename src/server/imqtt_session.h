#pragma once

#include <cstdint>
#include <string>

// One accepted client connection, as the endpoint's session list sees it.
class IMQTTSession {
  public:
    virtual ~IMQTTSession() = default;
    // True when the connection's CONNECT was accepted with this client identifier. Any thread.
    virtual bool client_id_equals(const std::string& client_id) const = 0;
    // The client identifier of the accepted CONNECT; empty before. Any thread.
    virtual std::string client_id() const = 0;
    // Begin reading. First call only. Throws boost::system::system_error ("remote_endpoint")
    // when the peer is already gone.
    virtual void start() = 0;
    // Close the connection (asynchronously, on the session's strand). Any thread.
    virtual void close() = 0;
    // Close the connection because another one took its client identifier over: an MQTT 5
    // client is told so (DISCONNECT 0x8E, session taken over) first. Any thread.
    virtual void close_taken_over() { close(); }
    // The endpoint's keep-alive sweep, with the steady clock in milliseconds: a connection whose
    // client has sent nothing for 1.5 times its Keep Alive is closed. Called under the session
    // list's lock; only reads atomics and posts. Any thread.
    virtual void check_keep_alive(std::int64_t /*now_ms*/) {}
};
