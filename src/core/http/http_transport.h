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
        // libcurl's own text for a transfer that did not go through, empty
        // when it did.
        QString detail;
        // A connection to the server was made.
        bool connected = false;
    };

    // The boundary of a firmware upload: lamps look for this one.
    static inline const QByteArray MULTIPART_BOUNDARY = QByteArrayLiteral("------bound@ry_$");
    // How much of the body libcurl takes from the file at a time.
    static constexpr long UPLOAD_BUFFER_BYTES = 128 * 1024;

    // The file of a multipart/form-data upload, read from disk as it is sent.
    struct FilePart {
        QString filePath;
        // The name announced in Content-Disposition; the file's base name when empty.
        QString fileName;
    };

    static Reply get(const QString &url, const Options &options);
    static Reply get(const QString &url) { return get(url, Options()); }
    // A firmware upload in the lamps' framing: an HTTP/1.0 POST whose head is
    // multipartRequestHeader() with `options.headers`, and whose body is
    // multipartHead(), the file and multipartTail(). The request differs from
    // get() where a lamp's upload page needs it:
    // - any status is an answer (outcome Ok, the status in `status`): the
    //   lamp's verdict is in the body;
    // - a body over maxBodyBytes is cut there and still answers;
    // - stallTimeoutMs bounds each span with less than one byte a second
    //   (outcome Timeout), the lamp's think time after the last byte included;
    // - the progress callback sees the bytes of the body, also while the
    //   answer is awaited.
    static Reply postMultipart(const QString &url, const FilePart &part, const Options &options);

    // The framing of postMultipart(), for callers that count its bytes.
    // The head goes with `headers` between Content-Length and Content-Type.
    static QByteArray multipartRequestHeader(const QString &url, qint64 contentLength,
                                             const QList<QByteArray> &headers);
    static QByteArray multipartHead(const QString &fileName);
    static QByteArray multipartTail();

    // The URL with the values of the password parameters "pass" and "p"
    // written as asterisks, for log lines.
    static QString maskSecrets(const QString &url);
    // A file name made safe for a quoted Content-Disposition parameter: '"',
    // CR and LF are percent-encoded (as browsers do), so no name can end the
    // quote or add a header line.
    static QByteArray escapeFileName(const QString &name);
};
