#pragma once

#include <QString>
#include <optional>
#include <utility>

// How a lamp request ended, as the callers tell lamps apart.
enum class LampOutcome {
    // A 2xx status. An empty body, or a document that does not parse, is an
    // answer all the same.
    Answered,
    // The lamp answered, but not usably: an error status, a reply that is not
    // HTTP, cut short or too large; or the request was cancelled.
    Failed,
    // No status line came: no connection, refused, a bad URL, a reset, silence
    // for the stall bound, or the whole-request bound passed; also a request
    // that was held back and never sent. A lamp like this will not answer the
    // next request either.
    Unanswered,
};

// What one lamp request gave back: its result and how the request ended, in
// one value, so it can be read on any thread and after any later request.
// `Body` is the command text (absent when the reply was unusable or empty) or
// the document a reader made of it (empty then).
template<typename Body = std::optional<QString>> struct LampReply {
    Body body {};
    LampOutcome outcome = LampOutcome::Failed;
    // The HTTP status, 0 when none came.
    long status = 0;
    // Why the request failed ("HTTP 500 Internal Server Error", "timed out"),
    // for status texts; empty when answered. Lamp text in it is already cut
    // and escaped.
    QString error;

    bool answered() const { return outcome == LampOutcome::Answered; }
    // No usable reply: an empty body is a reply, an error status is not.
    bool failed() const { return outcome != LampOutcome::Answered; }
    bool unanswered() const { return outcome == LampOutcome::Unanswered; }

    // The same outcome with another body (a document read from this reply).
    template<typename Other> LampReply<Other> with(Other other) const
    {
        return LampReply<Other> { std::move(other), outcome, status, error };
    }
};
