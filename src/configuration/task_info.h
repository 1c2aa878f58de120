#pragma once

#include <pellum_sdk/variant.h>

namespace nodes::configuration {

// One item of work of a configuration call: what to do and the document entry it is done with.
struct TaskInfo {
    enum Kind : int { AddEndpoint = 0, RemoveEndpoint = 1, AddConnector = 2, RemoveConnector = 3 };

    int kind = AddEndpoint;
    tervik::pellum_sdk::Variant parameters;
};

} // namespace nodes::configuration
