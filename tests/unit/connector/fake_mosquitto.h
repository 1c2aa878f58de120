/*
 * Stands in for the mosquitto client library with gmock, so connector code can run without a
 * broker or a network thread. The constructor installs default actions that keep the user data and
 * four of the callbacks handed over by the code under test. connack, connection_lost, deliver and
 * deliver_raw then call those kept pointers with the dummy handle and the kept user data. The
 * client therefore has to be created and its callbacks registered before a test plays an event.
 */
#pragma once

#include "imosquitto_sdk.h"

#include <gmock/gmock.h>
#include <string>

// The client library as a mock. By default every call succeeds, the handle is a fixed dummy
// and the callbacks the connector registers are kept, so a test can play the network thread.
class MockMosquittoSDK : public IMosquittoSDK {
  public:
    MOCK_METHOD(mosquitto*, mosquitto_new, (const char*, bool, void*), (const, override));
    MOCK_METHOD(void, mosquitto_destroy, (mosquitto*), (const, override));
    MOCK_METHOD(int, mosquitto_loop_start, (mosquitto*), (const, override));
    MOCK_METHOD(int, mosquitto_loop_stop, (mosquitto*, bool), (const, override));
    MOCK_METHOD(void, mosquitto_connect_callback_set, (mosquitto*, connect_callback),
                (const, override));
    MOCK_METHOD(void, mosquitto_disconnect_callback_set, (mosquitto*, disconnect_callback),
                (const, override));
    // The publish, subscribe and unsubscribe callbacks get no default action in the constructor,
    // so they are not kept; a test that needs one has to save it with its own action.
    MOCK_METHOD(void, mosquitto_publish_callback_set, (mosquitto*, publish_callback),
                (const, override));
    MOCK_METHOD(void, mosquitto_message_callback_set, (mosquitto*, message_callback),
                (const, override));
    MOCK_METHOD(void, mosquitto_subscribe_callback_set, (mosquitto*, subscribe_callback),
                (const, override));
    MOCK_METHOD(void, mosquitto_unsubscribe_callback_set, (mosquitto*, unsubscribe_callback),
                (const, override));
    MOCK_METHOD(void, mosquitto_log_callback_set, (mosquitto*, log_callback), (const, override));
    MOCK_METHOD(int, mosquitto_username_pw_set, (mosquitto*, const char*, const char*),
                (const, override));
    MOCK_METHOD(int, mosquitto_will_set, (mosquitto*, const char*, int, const void*, int, bool),
                (const, override));
    MOCK_METHOD(int, mosquitto_tls_set,
                (mosquitto*, const char*, const char*, const char*, const char*, pw_callback),
                (const, override));
    MOCK_METHOD(int, mosquitto_tls_insecure_set, (mosquitto*, bool), (const, override));
    MOCK_METHOD(int, mosquitto_tls_opts_set, (mosquitto*, int, const char*, const char*),
                (const, override));
    MOCK_METHOD(int, mosquitto_connect, (mosquitto*, const char*, int, int), (const, override));
    MOCK_METHOD(int, mosquitto_connect_async, (mosquitto*, const char*, int, int),
                (const, override));
    MOCK_METHOD(int, mosquitto_connect_bind_v5,
                (mosquitto*, const char*, int, int, const char*, const mosquitto_property*),
                (const, override));
    MOCK_METHOD(int, mosquitto_int_option, (mosquitto*, mosq_opt_t, int), (const, override));
    MOCK_METHOD(int, mosquitto_disconnect, (mosquitto*), (const, override));
    // Unless a test adds an action, gmock returns 0, which is MOSQ_ERR_SUCCESS, and leaves the
    // int* message id unwritten.
    MOCK_METHOD(int, mosquitto_publish,
                (mosquitto*, int*, const char*, int, const void*, int, bool), (const, override));
    MOCK_METHOD(int, mosquitto_subscribe, (mosquitto*, int*, const char*, int), (const, override));
    MOCK_METHOD(int, mosquitto_subscribe_v5,
                (mosquitto*, int*, const char*, int, int, const mosquitto_property*),
                (const, override));
    MOCK_METHOD(int, mosquitto_unsubscribe, (mosquitto*, int*, const char*), (const, override));

    // ON_CALL sets behaviour without expecting a call. An EXPECT_CALL with no action of its own
    // still uses these defaults; one that brings its own action replaces them, and the user data
    // or callback is then no longer kept.
    MockMosquittoSDK() {
        using ::testing::_;
        using ::testing::DoAll;
        using ::testing::Return;
        using ::testing::SaveArg;
        ON_CALL(*this, mosquitto_new(_, _, _))
            .WillByDefault(DoAll(SaveArg<2>(&obj), Return(handle())));
        ON_CALL(*this, mosquitto_connect_callback_set(_, _)).WillByDefault(SaveArg<1>(&on_connect));
        ON_CALL(*this, mosquitto_disconnect_callback_set(_, _))
            .WillByDefault(SaveArg<1>(&on_disconnect));
        ON_CALL(*this, mosquitto_message_callback_set(_, _)).WillByDefault(SaveArg<1>(&on_message));
        ON_CALL(*this, mosquitto_log_callback_set(_, _)).WillByDefault(SaveArg<1>(&on_log));
    }

    // The address of a function static gives a non-null handle shared by all mocks. It points to
    // an int, so it may be compared and passed on but not dereferenced as a mosquitto.
    static mosquitto* handle() {
        static int dummy = 0;
        return reinterpret_cast<mosquitto*>(&dummy);
    }

    // The network thread's side.
    void connack(int rc) const { on_connect(handle(), obj, rc); }
    void connection_lost(int rc = MOSQ_ERR_CONN_LOST) const { on_disconnect(handle(), obj, rc); }
    // The message borrows the buffers of both strings, so a handler that needs the data after it
    // returns must copy it.
    void deliver(const std::string& topic, const std::string& payload) const {
        mosquitto_message message{};
        message.topic = const_cast<char*>(topic.c_str());
        // Like the library: no payload buffer for an empty payload.
        message.payload = payload.empty() ? nullptr : const_cast<char*>(payload.data());
        // The length comes from the string and not from a terminator, so a payload with a zero
        // byte inside arrives whole.
        message.payloadlen = static_cast<int>(payload.size());
        on_message(handle(), obj, &message);
    }
    void deliver_raw(const mosquitto_message* message) const { on_message(handle(), obj, message); }

    void* obj = nullptr;
    // Each callback pointer stays null until its setter has run, and a second registration
    // replaces the first.
    connect_callback on_connect = nullptr;
    disconnect_callback on_disconnect = nullptr;
    message_callback on_message = nullptr;
    log_callback on_log = nullptr;
};
