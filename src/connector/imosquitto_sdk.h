#pragma once

#include <chrono>
#include <functional>
#include <mosquitto.h>

// The MQTT client library as the connectors see it. Every operation mirrors the libmosquitto
// function of the same name, with the same arguments and `int` result code, so the connector
// logic can run against a substitute. Operations are const and may be called from any thread
// as the library allows (its thread-safe entry points are used while its network loop runs).
class IMosquittoSDK {
  public:
    using connect_callback = void (*)(mosquitto*, void*, int);
    using disconnect_callback = void (*)(mosquitto*, void*, int);
    using publish_callback = void (*)(mosquitto*, void*, int);
    using message_callback = void (*)(mosquitto*, void*, const mosquitto_message*);
    using subscribe_callback = void (*)(mosquitto*, void*, int, int, const int*);
    using unsubscribe_callback = void (*)(mosquitto*, void*, int);
    using log_callback = void (*)(mosquitto*, void*, int, const char*);
    using pw_callback = int (*)(char*, int, int, void*);

    virtual ~IMosquittoSDK() = default;

    // Null when the handle cannot be made (errno tells why).
    virtual mosquitto* mosquitto_new(const char* id, bool clean_session, void* obj) const = 0;
    virtual void mosquitto_destroy(mosquitto* mosq) const = 0;
    // Start / stop the client's network I/O. The real adapter runs it on an event loop of its own
    // making, stopped cooperatively (see MosquittoSDK); stop returns once no callback runs any
    // more.
    virtual int mosquitto_loop_start(mosquitto* mosq) const = 0;
    virtual int mosquitto_loop_stop(mosquitto* mosq, bool force) const = 0;
    virtual void mosquitto_connect_callback_set(mosquitto* mosq, connect_callback cb) const = 0;
    virtual void mosquitto_disconnect_callback_set(mosquitto* mosq,
                                                   disconnect_callback cb) const = 0;
    virtual void mosquitto_publish_callback_set(mosquitto* mosq, publish_callback cb) const = 0;
    virtual void mosquitto_message_callback_set(mosquitto* mosq, message_callback cb) const = 0;
    virtual void mosquitto_subscribe_callback_set(mosquitto* mosq, subscribe_callback cb) const = 0;
    virtual void mosquitto_unsubscribe_callback_set(mosquitto* mosq,
                                                    unsubscribe_callback cb) const = 0;
    virtual void mosquitto_log_callback_set(mosquitto* mosq, log_callback cb) const = 0;
    virtual int mosquitto_username_pw_set(mosquitto* mosq, const char* username,
                                          const char* password) const = 0;
    virtual int mosquitto_will_set(mosquitto* mosq, const char* topic, int payloadlen,
                                   const void* payload, int qos, bool retain) const = 0;
    virtual int mosquitto_tls_set(mosquitto* mosq, const char* cafile, const char* capath,
                                  const char* certfile, const char* keyfile,
                                  pw_callback pw) const = 0;
    virtual int mosquitto_tls_insecure_set(mosquitto* mosq, bool value) const = 0;
    virtual int mosquitto_tls_opts_set(mosquitto* mosq, int cert_reqs, const char* tls_version,
                                       const char* ciphers) const = 0;
    // Blocks until the TCP (and TLS) connection is up or failed.
    virtual int mosquitto_connect(mosquitto* mosq, const char* host, int port,
                                  int keepalive) const = 0;
    // Resolves the host name (which may block) and starts a non-blocking connect.
    virtual int mosquitto_connect_async(mosquitto* mosq, const char* host, int port,
                                        int keepalive) const = 0;
    // MQTT 5: the blocking connect with CONNECT properties (kept by the library for every
    // reconnect), and the protocol version option (MOSQ_OPT_PROTOCOL_VERSION).
    virtual int mosquitto_connect_bind_v5(mosquitto* mosq, const char* host, int port,
                                          int keepalive, const char* bind_address,
                                          const mosquitto_property* properties) const = 0;
    virtual int mosquitto_int_option(mosquitto* mosq, mosq_opt_t option, int value) const = 0;
    virtual int mosquitto_disconnect(mosquitto* mosq) const = 0;
    // Sends DISCONNECT and connects again right after (the library then sends the options set
    // meanwhile, a new last will among them). Without a network loop of ours it is a plain
    // DISCONNECT.
    virtual int mosquitto_disconnect_and_reconnect(mosquitto* mosq) const {
        return mosquitto_disconnect(mosq);
    }
    virtual int mosquitto_publish(mosquitto* mosq, int* mid, const char* topic, int payloadlen,
                                  const void* payload, int qos, bool retain) const = 0;
    virtual int mosquitto_subscribe(mosquitto* mosq, int* mid, const char* sub, int qos) const = 0;
    // MQTT 5 SUBSCRIBE with options (MQTT_SUB_OPT_NO_LOCAL ...).
    virtual int mosquitto_subscribe_v5(mosquitto* mosq, int* mid, const char* sub, int qos,
                                       int options, const mosquitto_property* properties) const = 0;
    virtual int mosquitto_unsubscribe(mosquitto* mosq, int* mid, const char* sub) const = 0;
    // For a bounded wait for the client's own network progress (a DISCONNECT to leave, an
    // UNSUBACK to arrive) on the thread that drives that progress: runs the client's I/O on the
    // calling thread for up to `timeout` and returns true. False when the I/O runs elsewhere and
    // the caller may simply wait.
    virtual bool mosquitto_loop_pump(mosquitto*, std::chrono::milliseconds) const { return false; }
    // Runs `action` once the library has finished handling the packet whose callback calls this
    // (on the same thread, still under the network loop's lock), or at once outside a callback.
    // The library does work of its own after some callbacks: after the connect callback it
    // resends the messages still in flight from the previous connection.
    virtual void after_packet(mosquitto*, std::function<void()> action) const { action(); }
};
