#pragma once

#include <pellum_sdk/variant.h>
#include <string>

namespace nodes::configuration {

// One item of work of a configuration call: what to do and the document entry it is done with.
struct TaskInfo {
    enum Kind : int { AddEndpoint = 0, RemoveEndpoint = 1, AddConnector = 2, RemoveConnector = 3 };

    int kind = AddEndpoint;
    tervik::pellum_sdk::Variant parameters;
    // Where the entry is in the document, e.g. `endpoints[0] "plant"`: every failure text of the
    // item begins with it.
    std::string item;
};

} // namespace nodes::configuration
