#pragma once

#include "imosquitto_sdk.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace boost::asio {
class io_context;
}

// The real client library. The process makes exactly one, before any connector, and destroys it
// after the last one: the constructor initialises the library, the destructor stops any network
// loop still running and cleans the library up. Its owner waits for connectors whose background
// connect outlived them before destroying it (see MQTTConnector::wait_for_detached_connects). Every
// operation passes its arguments to libmosquitto unchanged and returns its result, with one
// exception: the network loop.
//
// mosquitto_loop_start / mosquitto_loop_stop drive the client's network I/O from an event loop of
// ours on the library's external-loop functions (mosquitto_socket, mosquitto_loop_read/write/misc,
// mosquitto_reconnect_async) instead of the library's thread, for three reasons:
//  - with the SDK executor's event loop, a received message is read, matched and written into the
//    node tree on one thread: no thread is woken to hand it over;
//  - the library's thread can only be stopped reliably with pthread_cancel (loop_stop with
//    force), and a cancel that lands inside a reconnect (between getaddrinfo and freeaddrinfo,
//    or in connect()) leaks the lookup's result and the socket;
//  - with keep-alive 0 the library's loop waits for (last packet sent + keep-alive - now), which
//    is zero from the first packet on: the thread spins for as long as the client lives.
// The loop waits on a duplicate of the client's socket, reads the packets that are there (a
// bounded share a turn; the rest by the next turn, posted behind what the reads queued), writes
// when the library has something queued (every call that queues a packet - connect, publish,
// subscribe, unsubscribe, disconnect - posts a turn; turns asked for before one runs share it), and
// runs the keep-alive bookkeeping every second. It never blocks: the handle's io_mutex is only
// tried, and whoever holds it (a blocking connect on a worker thread) makes up for the turns it
// kept out. It reconnects 1 s after a lost connection or a failed attempt, whatever the error (a
// failed TLS handshake included), until disconnect; the reconnect itself (its host name lookup may
// block) runs on a thread of the handle, started by the first one. Any connect call that got as far
// as trying the broker (see attempt_made) starts the retries, so a first attempt that fails is
// retried as well. A reconnect attempt that fails before any packet is exchanged (host name lookup,
// TCP refused at once) is reported through the client's disconnect callback with the attempt's
// result code, as a lost connection would be. Stopping is cooperative, never a cancel; `force` is
// ignored.
class MosquittoSDK : public IMosquittoSDK {
  public:
    // `io`: the event loop that runs every client's network I/O (the SDK executor's, so that a
    // received message needs no other thread); null: each client gets a loop and thread of its own.
    explicit MosquittoSDK(boost::asio::io_context* io = nullptr);
    ~MosquittoSDK() override;
    MosquittoSDK(const MosquittoSDK&) = delete;
    MosquittoSDK& operator=(const MosquittoSDK&) = delete;

    mosquitto* mosquitto_new(const char* id, bool clean_session, void* obj) const override;
    void mosquitto_destroy(mosquitto* mosq) const override;
    int mosquitto_loop_start(mosquitto* mosq) const override;
    int mosquitto_loop_stop(mosquitto* mosq, bool force) const override;
    void mosquitto_connect_callback_set(mosquitto* mosq, connect_callback cb) const override;
    void mosquitto_disconnect_callback_set(mosquitto* mosq, disconnect_callback cb) const override;
    void mosquitto_publish_callback_set(mosquitto* mosq, publish_callback cb) const override;
    void mosquitto_message_callback_set(mosquitto* mosq, message_callback cb) const override;
    void mosquitto_subscribe_callback_set(mosquitto* mosq, subscribe_callback cb) const override;
    void mosquitto_unsubscribe_callback_set(mosquitto* mosq,
                                            unsubscribe_callback cb) const override;
    void mosquitto_log_callback_set(mosquitto* mosq, log_callback cb) const override;
    int mosquitto_username_pw_set(mosquitto* mosq, const char* username,
                                  const char* password) const override;
    int mosquitto_will_set(mosquitto* mosq, const char* topic, int payloadlen, const void* payload,
                           int qos, bool retain) const override;
    int mosquitto_tls_set(mosquitto* mosq, const char* cafile, const char* capath,
                          const char* certfile, const char* keyfile, pw_callback pw) const override;
    int mosquitto_tls_insecure_set(mosquitto* mosq, bool value) const override;
    int mosquitto_tls_opts_set(mosquitto* mosq, int cert_reqs, const char* tls_version,
                               const char* ciphers) const override;
    void after_packet(mosquitto* mosq, std::function<void()> action) const override;
    int mosquitto_connect(mosquitto* mosq, const char* host, int port,
                          int keepalive) const override;
    int mosquitto_connect_async(mosquitto* mosq, const char* host, int port,
                                int keepalive) const override;
    int mosquitto_connect_bind_v5(mosquitto* mosq, const char* host, int port, int keepalive,
                                  const char* bind_address,
                                  const mosquitto_property* properties) const override;
    int mosquitto_int_option(mosquitto* mosq, mosq_opt_t option, int value) const override;
    int mosquitto_disconnect(mosquitto* mosq) const override;
    int mosquitto_disconnect_and_reconnect(mosquitto* mosq) const override;
    int mosquitto_publish(mosquitto* mosq, int* mid, const char* topic, int payloadlen,
                          const void* payload, int qos, bool retain) const override;
    int mosquitto_subscribe(mosquitto* mosq, int* mid, const char* sub, int qos) const override;
    int mosquitto_subscribe_v5(mosquitto* mosq, int* mid, const char* sub, int qos, int options,
                               const mosquitto_property* properties) const override;
    int mosquitto_unsubscribe(mosquitto* mosq, int* mid, const char* sub) const override;
    bool mosquitto_loop_pump(mosquitto* mosq, std::chrono::milliseconds timeout) const override;

    class NetworkLoop;

  private:
    // Asks the network loop of `mosq`, if it runs, for a turn that sends what was just queued.
    void wake(mosquitto* mosq) const;
    std::shared_ptr<NetworkLoop> find_loop(mosquitto* mosq) const;

    boost::asio::io_context* const io;

    // The network loops by handle. `loops_mutex` is a leaf: it is held only to change or read
    // the map, never while a thread is joined or the library is called.
    mutable std::mutex loops_mutex;
    mutable std::map<mosquitto*, std::shared_ptr<NetworkLoop>> loops;
    // The disconnect callback of each handle, handed to its network loop. Under loops_mutex.
    mutable std::map<mosquitto*, disconnect_callback> disconnect_callbacks;
};
