#pragma once

#include <string>

// What a connect listener learns about a CONNECT. Will fields and Keep Alive are not passed on.
struct MQTTConnectInfo {
    std::string client_id; // a generated one when the client sent an empty identifier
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
