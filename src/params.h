#pragma once

#include <string>

// A random version 4 UUID in its 36-character lower-case text form, from getrandom(2).
std::string create_client_id();
