/*
 * Passes state strings to systemd and keeps the watchdog pings going. start_watchdog() begins a
 * chain: ping() sends, arms the timer for half the interval and is called again by the timer's
 * handler. stopping() sets `stopped`, which ends the chain and silences later calls.
 */
#include "service_notifier.h"

#include "diagnostics.h"

#include <cstring>
#include <systemd/sd-daemon.h>

ServiceNotifier::ServiceNotifier(boost::asio::io_context& io_context)
    : timer(std::make_shared<boost::asio::steady_timer>(io_context)) {
    std::uint64_t usec = 0;
    // > 0: the manager wants pings from this process (WATCHDOG_USEC, and WATCHDOG_PID if set
    // names this process).
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        watchdog = std::chrono::microseconds(usec);
    }
}

ServiceNotifier::~ServiceNotifier() { timer->cancel(); }

void ServiceNotifier::send(const std::string& state) {
    const int result = sd_notify(0, state.c_str());
    // sd_notify() returns 0 when NOTIFY_SOCKET is unset, so that case logs nothing; failures are
    // negative errno values.
    if (result < 0) {
        LOG_LINE(3, general_error_code(),
                 "cannot notify the service manager: " << std::strerror(-result));
    }
}

void ServiceNotifier::start_watchdog() {
    if (watchdog.count() == 0 || stopped) {
        return;
    }
    // Halves and converts microseconds in one division: 30000000 / 2000 is 15000 ms.
    LOG_LINE(4, general_error_code(),
             "watchdog: pinging the service manager every " << watchdog.count() / 2000 << " ms");
    ping();
}

void ServiceNotifier::ping() {
    send("WATCHDOG=1");
    timer->expires_after(watchdog / 2);
    // The handler tests this weak pointer before it reads a member through `this`.
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    timer->async_wait([this, weak](const boost::system::error_code& ec) {
        // The timer lives as long as this object; a cancelled wait never touches it.
        if (ec || weak.expired() || stopped) {
            return;
        }
        ping();
    });
}

void ServiceNotifier::ready(const std::string& text) {
    if (ready_sent || stopped) {
        status(text);
        return;
    }
    ready_sent = true;
    last_status = text;
    send("READY=1\nSTATUS=" + text);
}

void ServiceNotifier::status(const std::string& text) {
    if (text == last_status || stopped) {
        return;
    }
    last_status = text;
    send("STATUS=" + text);
}

void ServiceNotifier::stopping(const std::string& text) {
    if (stopped) {
        return;
    }
    // Set first, so no ping follows; the message goes through send() because status() would now
    // drop it.
    stopped = true;
    timer->cancel();
    send("STOPPING=1\nSTATUS=" + text);
}
