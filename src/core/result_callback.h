#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <pellum_sdk/action.h>
#include <pellum_sdk/types.h>
#include <string>
#include <system_error>
#include <vector>

// The end of one asynchronous node operation. Operations hold it as
// std::shared_ptr<IResultCallback> and answer from any thread. A return_failure with an error
// code whose value is 0 counts as no failure, so callers may pass on whatever code they got.
class IResultCallback {
  public:
    using NodeInfo = tervik::pellum_sdk::NodeInfo;
    using NodeInfos = std::vector<NodeInfo>;

    virtual ~IResultCallback() = default;
    virtual void return_failure(const NodeInfos& infos, const std::error_code& error,
                                const std::string& message) = 0;
    virtual void return_failure(const NodeInfos& infos, const std::exception& exception,
                                const std::string& message) = 0;
    virtual void return_failure(const NodeInfos& infos, const std::string& message) = 0;
    virtual void return_success(const NodeInfos& infos) = 0;
};

// Fan-in of several sub-operations: every failure goes to the delegate at once and is recorded;
// the on-exit handler receives the recorded failure texts once, when the last holder lets go.
// Listeners are called outside the lock, on the thread that reported.
class ResultCallbackGuard : public IResultCallback {
  public:
    using OnExitHandler = std::function<void(const std::vector<std::string>& failure_messages)>;
    using ErrorCodeListener = std::function<void(const std::error_code&)>;
    using FailureListener = std::function<void(const std::string&)>;
    using SuccessListener = std::function<void(const NodeInfos&)>;

    // Throws std::invalid_argument("on_exit_handler expected") for an empty handler.
    explicit ResultCallbackGuard(OnExitHandler&& on_exit_handler);
    ~ResultCallbackGuard() override;
    ResultCallbackGuard(const ResultCallbackGuard&) = delete;
    ResultCallbackGuard& operator=(const ResultCallbackGuard&) = delete;

    // With an error-code listener set, non-zero codes go to it and are not recorded.
    void set_on_error_code_listener(ErrorCodeListener&& listener);
    // Called for every recorded failure text.
    void set_on_failure_listener(FailureListener&& listener);
    // Called at most once, for the first success.
    void set_on_success_listener(SuccessListener&& listener);
    // Receives every failure, with its original arguments, before it is recorded.
    void set_delegate_failure_to(std::shared_ptr<IResultCallback> delegate);
    void add_failure_message(const std::string& text);

    void return_failure(const NodeInfos& infos, const std::error_code& error,
                        const std::string& message) override;
    void return_failure(const NodeInfos& infos, const std::exception& exception,
                        const std::string& message) override;
    void return_failure(const NodeInfos& infos, const std::string& message) override;
    void return_success(const NodeInfos& infos) override;

  private:
    std::shared_ptr<IResultCallback> get_delegate();

    OnExitHandler on_exit_handler;
    std::mutex mutex; // guards everything below; no other lock is taken under it
    // The process-wide guards live as long as the link and receive failures for months: keep the
    // first MAX_FAILURE_MESSAGES texts and count the rest, so memory stays bounded.
    static constexpr std::size_t MAX_FAILURE_MESSAGES = 1000;
    std::vector<std::string> failure_messages;
    std::size_t dropped_failure_messages = 0;
    ErrorCodeListener on_error_code_listener;
    FailureListener on_failure_listener;
    SuccessListener on_success_listener;
    std::shared_ptr<IResultCallback> delegate;
};

// Logs a failure at level 2 under the name of the operation, then forwards it. Zero error codes
// are dropped.
class DelegateResultCallback : public IResultCallback {
  public:
    DelegateResultCallback(IResultCallback& delegate, std::string message);

    void return_failure(const NodeInfos& infos, const std::error_code& error,
                        const std::string& text) override;
    void return_failure(const NodeInfos& infos, const std::exception& exception,
                        const std::string& text) override;
    void return_failure(const NodeInfos& infos, const std::string& text) override;
    void return_success(const NodeInfos& infos) override;

  private:
    IResultCallback& delegate;
    std::string message;
};

// Answers an action's result stream exactly once: the first result of any kind wins, later
// ones are reported as misuse to the internal failure listener or the log. When the last holder
// drops it unanswered, the stream receives "ACTION RESULT STREAM PENDING".
class ActionResultStreamResultCallback : public IResultCallback {
  public:
    using Printer = std::function<void(std::ostream&)>;
    using InternalFailureListener = std::function<void(const std::string&)>;

    // Throws std::invalid_argument("internal_failure_listener is null") for an empty listener.
    ActionResultStreamResultCallback(
        std::shared_ptr<tervik::pellum_sdk::IActionResultStream> stream, Printer printer,
        std::string name, InternalFailureListener internal_failure_listener);
    ~ActionResultStreamResultCallback() override;
    ActionResultStreamResultCallback(const ActionResultStreamResultCallback&) = delete;
    ActionResultStreamResultCallback& operator=(const ActionResultStreamResultCallback&) = delete;

    void return_failure(const NodeInfos& infos, const std::error_code& error,
                        const std::string& message) override;
    void return_failure(const NodeInfos& infos, const std::exception& exception,
                        const std::string& message) override;
    void return_failure(const NodeInfos& infos, const std::string& message) override;
    void return_success(const NodeInfos& infos) override;

  private:
    void internal_return_failure(const std::error_code& error,
                                 const std::vector<std::string>& messages);
    std::string printed() const;

    std::shared_ptr<tervik::pellum_sdk::IActionResultStream> stream;
    Printer printer;
    std::string name;
    InternalFailureListener internal_failure_listener;
    std::atomic<bool> satisfied{false};
};

// Helpers with an empty NodeInfo list.
void return_success(const std::shared_ptr<IResultCallback>& cb);
void return_failure(const std::shared_ptr<IResultCallback>& cb, const std::exception& exception,
                    const std::string& message);
void return_failure(const std::shared_ptr<IResultCallback>& cb, const std::exception& exception);
// Failure for a non-zero code, success otherwise.
void return_error_code(const std::shared_ptr<IResultCallback>& cb, const std::error_code& error);
