#pragma once

#include "result_callback.h"

#include <memory>

namespace nodes::configuration {

// Forwards to `delegate`, except that the SDK's "no such node" (9000) counts as success: removing
// something that is not there leaves the tree as the caller wants it.
class MissingNodeAsSuccessCallback : public IResultCallback {
  public:
    explicit MissingNodeAsSuccessCallback(std::shared_ptr<IResultCallback> delegate);

    void return_failure(const NodeInfos& infos, const std::error_code& error,
                        const std::string& message) override;
    void return_failure(const NodeInfos& infos, const std::exception& exception,
                        const std::string& message) override;
    void return_failure(const NodeInfos& infos, const std::string& message) override;
    void return_success(const NodeInfos& infos) override;

  private:
    std::shared_ptr<IResultCallback> delegate;
};

} // namespace nodes::configuration
