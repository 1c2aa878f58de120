#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

// Tells the service manager (systemd, through NOTIFY_SOCKET) what the link is doing: READY=1
// once, STATUS= lines, WATCHDOG=1 pings and STOPPING=1. Everything is a no-op where
// NOTIFY_SOCKET is unset. The watchdog pings come from a timer on the event loop they watch:
// a loop that is stuck stops them, and the service manager restarts the link. Runs on that
// loop only (not thread-safe).
class ServiceNotifier {
  public:
    explicit ServiceNotifier(boost::asio::io_context& io_context);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // Pings at half the interval the service manager set (WATCHDOG_USEC), if it set one.
    void start_watchdog();
    // READY=1 with a STATUS= line; later calls only update the status.
    void ready(const std::string& status);
    bool is_ready() const { return ready_sent; }
    void status(const std::string& text);
    // STOPPING=1; the watchdog stops too.
    void stopping(const std::string& status);

    std::chrono::microseconds watchdog_interval() const { return watchdog; }

  private:
    void ping();
    void send(const std::string& state);

    std::shared_ptr<boost::asio::steady_timer> timer; // on the loop given to the constructor
    std::chrono::microseconds watchdog{0};
    bool ready_sent = false;
    bool stopped = false;
    std::string last_status;
};
