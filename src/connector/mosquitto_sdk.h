#pragma once

#include "imosquitto_sdk.h"

// The real client library. The process makes exactly one, before any connector, and destroys it
// after the last one: the constructor initialises the library, the destructor cleans it up. Its
// owner waits for connectors whose background connect outlived them before destroying it (see
// MQTTConnector::wait_for_detached_connects). Every operation passes its arguments to libmosquitto
// unchanged and returns its result.
class MosquittoSDK : public IMosquittoSDK {
  public:
    MosquittoSDK();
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
    int mosquitto_connect(mosquitto* mosq, const char* host, int port,
                          int keepalive) const override;
    int mosquitto_connect_async(mosquitto* mosq, const char* host, int port,
                                int keepalive) const override;
    int mosquitto_disconnect(mosquitto* mosq) const override;
    int mosquitto_publish(mosquitto* mosq, int* mid, const char* topic, int payloadlen,
                          const void* payload, int qos, bool retain) const override;
    int mosquitto_subscribe(mosquitto* mosq, int* mid, const char* sub, int qos) const override;
    int mosquitto_unsubscribe(mosquitto* mosq, int* mid, const char* sub) const override;
};
