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

// A connect listener's answer. Accepted gives CONNACK return code 0, ServerUnavailable 3 (the
// server cannot take the client now: overload or a limit), any other value 4 (bad user name or
// password).
enum class EnumConnectResponse : int {
    Accepted = 0,
    Denied = 1,
    ServerUnavailable = 2,
};
