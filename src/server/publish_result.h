#pragma once

#include <atomic>

// How the link ended one PUBLISH, which decides the server's answer:
// - Delivered: written; acknowledged.
// - Refused: can never be written, the same way every time (a topic whose node name is too
//   long, a payload that does not convert, a value beyond the client's limit). Acknowledged all
//   the same, counted in publishes_failed and logged at a bounded rate: were it not
//   acknowledged, the client would resend it after every reconnect and, with a persistent
//   session, nothing it sends later would arrive. `reason` says why; MQTT 5 answers it as the
//   PUBACK reason code (reason_code()).
// - Retry: not written now, but a resend may succeed (the DSA side is not ready). The
//   connection is closed before any PUBACK, so the client sends the message again.
// Converts from bool (true: Delivered, false: Retry, what a failure meant before failures were
// told apart) and to bool (Delivered), so completions written as `done(bool)` keep working.
struct PublishResult {
    enum class Kind : int { Delivered = 0, Refused = 1, Retry = 2 }; // ordered by severity
    enum class Reason : int {
        None = 0,
        Unspecified,
        TopicNameInvalid,
        QuotaExceeded,
        PayloadFormatInvalid
    };

    Kind kind = Kind::Delivered;
    Reason reason = Reason::None;

    PublishResult() = default;
    PublishResult(bool delivered) : kind(delivered ? Kind::Delivered : Kind::Retry) {} // NOLINT
    PublishResult(Kind kind_, Reason reason_ = Reason::None)
        : kind(kind_), reason(reason_) {} // NOLINT
    static PublishResult refused(Reason reason) { return {Kind::Refused, reason}; }

    operator bool() const { return kind == Kind::Delivered; } // NOLINT
    bool permanent() const { return kind == Kind::Refused; }

    // The MQTT 5 PUBACK reason code of this result: 0x00 success, 0x80 unspecified error, 0x90
    // topic name invalid, 0x97 quota exceeded, 0x99 payload format invalid.
    int reason_code() const {
        if (kind == Kind::Delivered) {
            return 0x00;
        }
        switch (reason) {
        case Reason::TopicNameInvalid:
            return 0x90;
        case Reason::QuotaExceeded:
            return 0x97;
        case Reason::PayloadFormatInvalid:
            return 0x99;
        default:
            return 0x80;
        }
    }
};

// The outcome of a publish that several writes serve: the most severe result any of them
// reported (Retry over Refused over Delivered; the first refusal's reason). Any thread.
class PublishResultAccumulator {
  public:
    void add(PublishResult result) {
        int current = kind.load();
        const int next = static_cast<int>(result.kind);
        while (next > current && !kind.compare_exchange_weak(current, next)) {
        }
        if (result.kind == PublishResult::Kind::Refused) {
            int none = static_cast<int>(PublishResult::Reason::None);
            reason.compare_exchange_strong(none, static_cast<int>(result.reason));
        }
    }
    PublishResult get() const {
        return {static_cast<PublishResult::Kind>(kind.load()),
                static_cast<PublishResult::Reason>(reason.load())};
    }

  private:
    std::atomic<int> kind{static_cast<int>(PublishResult::Kind::Delivered)};
    std::atomic<int> reason{static_cast<int>(PublishResult::Reason::None)};
};
