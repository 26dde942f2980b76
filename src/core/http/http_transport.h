#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>

// Blocking HTTP over libcurl, shared by the lamp command API and the firmware
// uploader. One connection per request, no proxy, no redirects, plain http
// only. Every wait is bounded, the reply body is capped, and a transfer ends
// early when its cancel flag is set. Nothing throws: every failure comes back
// as an outcome with a reason text.
class HttpTransport final {
public:
    enum class Outcome {
        Ok, // a 2xx status; the body is in `body`
        UrlError, // no connection, refused, bad URL, error status; see `reason`
        Timeout, // connected, but no byte moved for `stallTimeoutMs`
        TooLarge, // the body passed `maxBodyBytes` (or memory ran out)
        TooLong, // the whole request took longer than `totalTimeoutMs`
        Cancelled, // the cancel flag was set
        Unhandled, // anything else libcurl reports
    };

    static constexpr int CONNECT_TIMEOUT_MS = 4000;
    static constexpr int STALL_TIMEOUT_MS = 4000;
    static constexpr int TOTAL_TIMEOUT_MS = 30000;
    static constexpr qint64 MAX_BODY_BYTES = 1024 * 1024;

    // Progress of an upload: bytes of the request body sent so far and in all.
    // Returning false aborts the transfer (outcome Cancelled).
    using Progress = std::function<bool(qint64 sent, qint64 total)>;

    struct Options {
        int connectTimeoutMs = CONNECT_TIMEOUT_MS;
        // Abort when no byte was sent or received for this long, once connected.
        int stallTimeoutMs = STALL_TIMEOUT_MS;
        // Bound of the whole request, connect included; 0 for none.
        int totalTimeoutMs = TOTAL_TIMEOUT_MS;
        qint64 maxBodyBytes = MAX_BODY_BYTES;
        // Polled while the transfer runs; set from any thread to abort it.
        const std::atomic<bool> *cancel = nullptr;
        Progress progress;
        // Extra request header lines ("User-Agent: KT/2.0"), sent as given.
        QList<QByteArray> headers;
        bool http10 = false;
    };

    struct Reply {
        Outcome outcome = Outcome::Unhandled;
        long status = 0; // the HTTP status code, when one came
        QByteArray body;
        // UrlError: the system's error text, "timed out" for a connect
        // time-out, or the status line's reason phrase. Other failures: a
        // short description for log lines.
        QString reason;
    };

    // One part of a multipart/form-data body taken from a file, read from disk
    // as it is sent.
    struct FilePart {
        QByteArray fieldName = "file";
        QString filePath;
        // The name announced in Content-Disposition; the file's base name when empty.
        QString fileName;
        // application/octet-stream when empty.
        QByteArray contentType = "application/octet-stream";
    };

    static Reply get(const QString &url, const Options &options);
    static Reply get(const QString &url) { return get(url, Options()); }
    // A multipart/form-data POST of one file part. The progress callback of
    // `options` sees the bytes of the request body; stallTimeoutMs bounds each
    // silence, the lamp's think time after the last byte included.
    static Reply postMultipart(const QString &url, const FilePart &part, const Options &options);

    // The URL with the values of the password parameters "pass" and "p"
    // written as asterisks, for log lines.
    static QString maskSecrets(const QString &url);
    // A file name made safe for a quoted Content-Disposition parameter: '"',
    // CR and LF are percent-encoded (as browsers do), so no name can end the
    // quote or add a header line.
    static QByteArray escapeFileName(const QString &name);
};
