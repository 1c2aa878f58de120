/*
 * Wraps a result callback so that one particular error code is reported to the delegate as
 * success, while other results pass through unchanged. Each call on the wrapper leads to one call
 * on the delegate.
 */
#include "missing_node_as_success_callback.h"

#include <pellum_sdk/error.h>
#include <utility>

namespace nodes::configuration {

MissingNodeAsSuccessCallback::MissingNodeAsSuccessCallback(std::shared_ptr<IResultCallback> d)
    : delegate(std::move(d)) {}

void MissingNodeAsSuccessCallback::return_failure(const NodeInfos& infos,
                                                  const std::error_code& error,
                                                  const std::string& message) {
    // Equality of error codes compares category as well as value, so an equal number from another
    // category remains a failure. The other two overloads carry no code and cannot be converted.
    if (error == make_error_code(tervik::pellum_sdk::errc::no_such_node)) {
        delegate->return_success({});
        return;
    }
    delegate->return_failure(infos, error, message);
}

void MissingNodeAsSuccessCallback::return_failure(const NodeInfos& infos,
                                                  const std::exception& exception,
                                                  const std::string& message) {
    delegate->return_failure(infos, exception, message);
}

void MissingNodeAsSuccessCallback::return_failure(const NodeInfos& infos,
                                                  const std::string& message) {
    delegate->return_failure(infos, message);
}

void MissingNodeAsSuccessCallback::return_success(const NodeInfos& infos) {
    delegate->return_success(infos);
}

} // namespace nodes::configuration
