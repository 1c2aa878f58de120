/*
 * Support for tests that need a real link without a broker: a temporary folder for its nodes file,
 * a runner that owns the link and its thread, and a wait with a time limit. A test builds the
 * runner, registers its callbacks, calls start(), issues operations and waits on futures. stop()
 * or the destructor ends the thread.
 */
#pragma once

#include <pellum_sdk/pellum_sdk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sdk_test {

// A fresh folder below the system's temporary folder, removed at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sdk-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable buffer, and the result is copied
        // into path_ before pattern goes away.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A link without broker, run on a thread of its own, as the process's main thread would.
class LinkRunner {
  public:
    explicit LinkRunner(const std::string& nodes_file) {
        tervik::pellum_sdk::FileConfigLoader loader("/nonexistent/dslink.json");
        tervik::pellum_sdk::LinkOptions options("test", loader);
        std::vector<const char*> argv = {"test", "--nodes", nodes_file.c_str(), "--log", "error"};
        options.parse(static_cast<int>(argv.size()), argv.data(), std::cerr);
        link = std::make_unique<tervik::pellum_sdk::Link>(
            std::move(options), tervik::pellum_sdk::LinkType::RequesterResponder, "0.0.1");
    }
    ~LinkRunner() { stop(); }

    void start() {
        // Works once per runner, because a second get_future() on the same promise throws.
        thread_id_future_ = thread_id_promise_.get_future();
        thread_ = std::thread([this] {
            thread_id_promise_.set_value(std::this_thread::get_id());
            link->run();
        });
        // Blocks until the thread has published its id, so callbacks issued after start() can
        // compare against it.
        executor_id = thread_id_future_.get();
        // Return once the executor runs: a round trip through it.
        std::promise<void> running;
        link->responder().exists(tervik::pellum_sdk::NodePath("/"),
                                 [&running](bool, const std::error_code&) { running.set_value(); });
        running.get_future().wait();
    }
    void stop() {
        // After a join the thread is no longer joinable, so the destructor can follow an explicit
        // stop() without effect.
        if (thread_.joinable()) {
            link->stop();
            thread_.join();
        }
    }

    tervik::pellum_sdk::IResponder& responder() { return link->responder(); }

    std::unique_ptr<tervik::pellum_sdk::Link> link;
    std::thread::id executor_id;

  private:
    std::thread thread_;
    std::promise<std::thread::id> thread_id_promise_;
    std::future<std::thread::id> thread_id_future_;
};

// Throws after ten seconds, so a lost completion fails the test instead of hanging it. get()
// consumes the result, so call this once per future.
template <typename T> T wait_for(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("timed out waiting for the SDK");
    }
    return f.get();
}

} // namespace sdk_test
