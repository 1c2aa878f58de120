#pragma once

#include <string>

// What a connect listener learns about a CONNECT. Will fields and Keep Alive are not passed on.
struct MQTTConnectInfo {
    // Empty when the client sent an empty identifier: such clean sessions share one client node
    // (the server keeps its generated identifier for the connection itself).
    std::string client_id;
    std::string user_name; // empty when absent
    std::string password;  // empty when absent
    bool clean_session = false;
};

// A connect listener's answer, and the server's own refusals. CONNACK return codes (MQTT 3.1.1 /
// reason codes MQTT 5): Accepted 0 / 0x00; Denied 4 / 0x86 (bad user name or password);
// ServerUnavailable 3 / 0x88 (the server cannot take the client now: overload or a limit);
// IdentifierRejected 2 / 0x85 (a client identifier the server cannot keep);
// BadAuthenticationMethod (MQTT 5 only) 0x8C.
enum class EnumConnectResponse : int {
    Accepted = 0,
    Denied = 1,
    ServerUnavailable = 2,
    IdentifierRejected = 3,
    BadAuthenticationMethod = 4,
};
