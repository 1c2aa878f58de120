#include "mosquitto_sdk.h"

#include "diagnostics.h"

namespace {
constexpr const char* TAG = "MosquittoSDK";
} // namespace

MosquittoSDK::MosquittoSDK() {
    ::mosquitto_lib_init();
    DEBUG_TRACE(1, TAG, "mosquitto_lib_init() done");
    int major = 0;
    int minor = 0;
    int revision = 0;
    ::mosquitto_lib_version(&major, &minor, &revision);
    DEBUG_TRACE(1, TAG, "mosquitto_lib_version: " << major << "." << minor << "." << revision);
}

MosquittoSDK::~MosquittoSDK() {
    ::mosquitto_lib_cleanup();
    DEBUG_TRACE(1, TAG, "mosquitto_lib_cleanup() done");
}

mosquitto* MosquittoSDK::mosquitto_new(const char* id, bool clean_session, void* obj) const {
    return ::mosquitto_new(id, clean_session, obj);
}

void MosquittoSDK::mosquitto_destroy(mosquitto* mosq) const { ::mosquitto_destroy(mosq); }

int MosquittoSDK::mosquitto_loop_start(mosquitto* mosq) const {
    return ::mosquitto_loop_start(mosq);
}

int MosquittoSDK::mosquitto_loop_stop(mosquitto* mosq, bool force) const {
    return ::mosquitto_loop_stop(mosq, force);
}

void MosquittoSDK::mosquitto_connect_callback_set(mosquitto* mosq, connect_callback cb) const {
    ::mosquitto_connect_callback_set(mosq, cb);
}

void MosquittoSDK::mosquitto_disconnect_callback_set(mosquitto* mosq,
                                                     disconnect_callback cb) const {
    ::mosquitto_disconnect_callback_set(mosq, cb);
}

void MosquittoSDK::mosquitto_publish_callback_set(mosquitto* mosq, publish_callback cb) const {
    ::mosquitto_publish_callback_set(mosq, cb);
}

void MosquittoSDK::mosquitto_message_callback_set(mosquitto* mosq, message_callback cb) const {
    ::mosquitto_message_callback_set(mosq, cb);
}

void MosquittoSDK::mosquitto_subscribe_callback_set(mosquitto* mosq, subscribe_callback cb) const {
    ::mosquitto_subscribe_callback_set(mosq, cb);
}

void MosquittoSDK::mosquitto_unsubscribe_callback_set(mosquitto* mosq,
                                                      unsubscribe_callback cb) const {
    ::mosquitto_unsubscribe_callback_set(mosq, cb);
}

void MosquittoSDK::mosquitto_log_callback_set(mosquitto* mosq, log_callback cb) const {
    ::mosquitto_log_callback_set(mosq, cb);
}

int MosquittoSDK::mosquitto_username_pw_set(mosquitto* mosq, const char* username,
                                            const char* password) const {
    return ::mosquitto_username_pw_set(mosq, username, password);
}

int MosquittoSDK::mosquitto_will_set(mosquitto* mosq, const char* topic, int payloadlen,
                                     const void* payload, int qos, bool retain) const {
    return ::mosquitto_will_set(mosq, topic, payloadlen, payload, qos, retain);
}

int MosquittoSDK::mosquitto_tls_set(mosquitto* mosq, const char* cafile, const char* capath,
                                    const char* certfile, const char* keyfile,
                                    pw_callback pw) const {
    return ::mosquitto_tls_set(mosq, cafile, capath, certfile, keyfile, pw);
}

int MosquittoSDK::mosquitto_tls_insecure_set(mosquitto* mosq, bool value) const {
    return ::mosquitto_tls_insecure_set(mosq, value);
}

int MosquittoSDK::mosquitto_tls_opts_set(mosquitto* mosq, int cert_reqs, const char* tls_version,
                                         const char* ciphers) const {
    return ::mosquitto_tls_opts_set(mosq, cert_reqs, tls_version, ciphers);
}

int MosquittoSDK::mosquitto_connect(mosquitto* mosq, const char* host, int port,
                                    int keepalive) const {
    return ::mosquitto_connect(mosq, host, port, keepalive);
}

int MosquittoSDK::mosquitto_connect_async(mosquitto* mosq, const char* host, int port,
                                          int keepalive) const {
    return ::mosquitto_connect_async(mosq, host, port, keepalive);
}

int MosquittoSDK::mosquitto_disconnect(mosquitto* mosq) const {
    return ::mosquitto_disconnect(mosq);
}

int MosquittoSDK::mosquitto_publish(mosquitto* mosq, int* mid, const char* topic, int payloadlen,
                                    const void* payload, int qos, bool retain) const {
    return ::mosquitto_publish(mosq, mid, topic, payloadlen, payload, qos, retain);
}

int MosquittoSDK::mosquitto_subscribe(mosquitto* mosq, int* mid, const char* sub, int qos) const {
    return ::mosquitto_subscribe(mosq, mid, sub, qos);
}

int MosquittoSDK::mosquitto_unsubscribe(mosquitto* mosq, int* mid, const char* sub) const {
    return ::mosquitto_unsubscribe(mosq, mid, sub);
}
