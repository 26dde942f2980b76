#include "core/http/http_transport.h"

#include "core/http/http_reason_phrase.h"
#include "core/http/system_error.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <new>

namespace {

// How often a running transfer looks at its cancel flag and its bounds.
constexpr int POLL_INTERVAL_MS = 100;
// Header lines of a lamp reply are a few hundred bytes.
constexpr qint64 MAX_HEADER_BYTES = 64 * 1024;

enum class Abort { None, Stalled, TooLarge, TooLong, Cancelled };

// Where a request departs from a plain GET (a lamp's upload page needs it).
struct Rules {
    bool anyStatus = false; // an error status is an answer too
    bool cutBody = false; // a body over the cap is cut there, not failed
    bool lowSpeedStall = false; // the stall bound is libcurl's low-speed check
};

struct Transfer {
    const HttpTransport::Options *options = nullptr;
    Rules rules;
    QByteArray body;
    bool cut = false;
    QByteArray statusLine;
    qint64 headerBytes = 0;
    bool connected = false;
    Abort abort = Abort::None;
    QElapsedTimer started;
    QElapsedTimer lastActivity;
    qint64 lastMoved = -1; // bytes moved when lastActivity was restarted
};

// libcurl is C: nothing may be thrown through it, so every callback catches.
size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    const qint64 length = qint64(size * count);
    if (transfer->body.size() + length > transfer->options->maxBodyBytes) {
        if (!transfer->rules.cutBody) {
            transfer->abort = Abort::TooLarge;
            return 0;
        }
        try {
            transfer->body.append(data, transfer->options->maxBodyBytes - transfer->body.size());
        } catch (...) {
            transfer->abort = Abort::TooLarge;
            return 0;
        }
        transfer->cut = true;
        return 0;
    }
    try {
        transfer->body.append(data, length);
    } catch (...) {
        transfer->abort = Abort::TooLarge;
        return 0;
    }
    return size * count;
}

size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    transfer->headerBytes += qint64(size * count);
    if (transfer->headerBytes > MAX_HEADER_BYTES) {
        transfer->abort = Abort::TooLarge;
        return 0;
    }
    try {
        const QByteArray line(data, qsizetype(size * count));
        // Every status line (an interim "100 Continue" too) replaces the last one.
        if (line.startsWith("HTTP/"))
            transfer->statusLine = line.trimmed();
    } catch (...) {
        transfer->abort = Abort::TooLarge;
        return 0;
    }
    return size * count;
}

int onConnected(void *user, char *, char *, int, int)
{
    auto *transfer = static_cast<Transfer *>(user);
    transfer->connected = true;
    transfer->lastActivity.start();
    return CURL_PREREQFUNC_OK;
}

// Called by libcurl at every turn of the transfer loop: the one place where
// cancellation, the stall bound and the total bound are checked.
int onProgress(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    auto *transfer = static_cast<Transfer *>(user);
    const HttpTransport::Options &options = *transfer->options;
    if (options.cancel && options.cancel->load()) {
        transfer->abort = Abort::Cancelled;
        return 1;
    }
    if (options.totalTimeoutMs > 0 && transfer->started.hasExpired(options.totalTimeoutMs)) {
        transfer->abort = Abort::TooLong;
        return 1;
    }
    if (transfer->connected && !transfer->rules.lowSpeedStall) {
        const qint64 moved = qint64(dlnow) + qint64(ulnow) + transfer->headerBytes;
        if (moved != transfer->lastMoved) {
            transfer->lastMoved = moved;
            transfer->lastActivity.start();
        } else if (options.stallTimeoutMs > 0 && transfer->lastActivity.hasExpired(options.stallTimeoutMs)) {
            transfer->abort = Abort::Stalled;
            return 1;
        }
    }
    if (options.progress && ultotal > 0) {
        bool goOn = true;
        try {
            goOn = options.progress(qint64(ulnow), qint64(ultotal));
        } catch (...) {
            goOn = false;
        }
        if (!goOn) {
            transfer->abort = Abort::Cancelled;
            return 1;
        }
    }
    Q_UNUSED(dltotal);
    return 0;
}

// The phrase after the code in "HTTP/1.1 404 Not Found".
QString reasonPhrase(const QByteArray &statusLine, long code)
{
    const QList<QByteArray> parts = statusLine.split(' ');
    if (parts.size() >= 3) {
        const qsizetype start = parts[0].size() + 1 + parts[1].size() + 1;
        const QString phrase = QString::fromLatin1(statusLine.mid(start)).trimmed();
        if (!phrase.isEmpty())
            return phrase;
    }
    const QByteArray standard = httpReasonPhrase(int(code));
    return standard.isEmpty() ? QStringLiteral("HTTP status %1").arg(code) : QString::fromLatin1(standard);
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlMulti = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

CurlHandle newHandle()
{
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return CurlHandle(curl_easy_init(), &curl_easy_cleanup);
}

// Runs the transfer on a multi handle of its own, so that the loop wakes every
// POLL_INTERVAL_MS and the progress callback sees a cancel without delay.
CURLcode runTransfer(CURL *curl)
{
    CurlMulti multi(curl_multi_init(), &curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0) {
            int queued = 0;
            const CURLMsg *message = curl_multi_info_read(multi.get(), &queued);
            result = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_GOT_NOTHING;
            break;
        }
        if (curl_multi_poll(multi.get(), nullptr, 0, POLL_INTERVAL_MS, nullptr) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    curl_multi_remove_handle(multi.get(), curl);
    return result;
}

HttpTransport::Reply perform(CURL *curl, const QString &url, const HttpTransport::Options &options,
                             const Rules &rules = {})
{
    HttpTransport::Reply reply;
    Transfer transfer;
    transfer.options = &options;
    transfer.rules = rules;
    char errorText[CURL_ERROR_SIZE] = {};
    const QByteArray urlBytes = url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, urlBytes.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Lamps are on the local network: never through a proxy, never elsewhere by redirect.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(options.connectTimeoutMs));
    if (options.http10)
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    // A declared length over the cap fails before the body is read.
    if (!rules.cutBody)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.maxBodyBytes));
    if (rules.lowSpeedStall) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(options.stallTimeoutMs / 1000));
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &onConnected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    CurlList headers(nullptr, &curl_slist_free_all);
    for (const QByteArray &line : options.headers) {
        curl_slist *appended = curl_slist_append(headers.get(), line.constData());
        if (!appended)
            return reply;
        headers.release();
        headers.reset(appended);
    }
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    transfer.started.start();
    CURLcode result = runTransfer(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.connected = transfer.connected;
    if (result == CURLE_WRITE_ERROR && transfer.cut && transfer.abort == Abort::None)
        result = CURLE_OK;
    if (result != CURLE_OK)
        reply.detail = QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(result));

    switch (transfer.abort) {
    case Abort::None:
        break;
    case Abort::Stalled:
        reply.outcome = HttpTransport::Outcome::Timeout;
        reply.reason = QStringLiteral("no data for %1 ms").arg(options.stallTimeoutMs);
        return reply;
    case Abort::TooLarge:
        reply.outcome = HttpTransport::Outcome::TooLarge;
        reply.reason = QStringLiteral("reply over %1 bytes").arg(options.maxBodyBytes);
        return reply;
    case Abort::TooLong:
        reply.outcome = HttpTransport::Outcome::TooLong;
        reply.reason = QStringLiteral("no complete reply within %1 ms").arg(options.totalTimeoutMs);
        return reply;
    case Abort::Cancelled:
        reply.outcome = HttpTransport::Outcome::Cancelled;
        reply.reason = QStringLiteral("cancelled");
        return reply;
    }

    const auto curlReason = [&] {
        long osError = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
        if (osError != 0)
            return systemErrorText(int(osError));
        return QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(result));
    };

    switch (result) {
    case CURLE_OK:
        if ((reply.status >= 200 && reply.status < 300) || (rules.anyStatus && reply.status > 0)) {
            reply.outcome = HttpTransport::Outcome::Ok;
            reply.body = std::move(transfer.body);
        } else {
            // Redirects are not followed, so they fail like error statuses.
            reply.outcome = HttpTransport::Outcome::UrlError;
            reply.reason = reasonPhrase(transfer.statusLine, reply.status);
        }
        break;
    case CURLE_FILESIZE_EXCEEDED:
        reply.outcome = HttpTransport::Outcome::TooLarge;
        reply.reason = QStringLiteral("reply over %1 bytes").arg(options.maxBodyBytes);
        break;
    case CURLE_OPERATION_TIMEDOUT:
        if (transfer.connected) {
            reply.outcome = HttpTransport::Outcome::Timeout;
            reply.reason = QStringLiteral("timed out");
        } else {
            reply.outcome = HttpTransport::Outcome::UrlError;
            reply.reason = QStringLiteral("timed out");
        }
        break;
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_READ_ERROR:
        reply.outcome = HttpTransport::Outcome::UrlError;
        reply.reason = curlReason();
        break;
    default:
        reply.outcome = HttpTransport::Outcome::Unhandled;
        reply.reason = curlReason();
        break;
    }
    return reply;
}

// The body of an upload: the multipart head, the file, the tail, handed to
// libcurl as it asks, so the file is never loaded whole.
struct Upload {
    QFile file;
    QByteArray head;
    QByteArray tail;
    qint64 fileSize = 0;
    qint64 length = 0;
    qint64 offset = 0;
};

size_t onRead(char *buffer, size_t size, size_t count, void *user)
{
    auto *upload = static_cast<Upload *>(user);
    const qint64 room = qint64(size * count);
    const qint64 headSize = upload->head.size();
    qint64 filled = 0;
    while (filled < room && upload->offset < upload->length) {
        qint64 n = 0;
        if (upload->offset < headSize) {
            n = qMin(room - filled, headSize - upload->offset);
            std::memcpy(buffer + filled, upload->head.constData() + upload->offset, size_t(n));
        } else if (upload->offset < headSize + upload->fileSize) {
            n = upload->file.read(buffer + filled, qMin(room - filled, headSize + upload->fileSize - upload->offset));
            if (n <= 0)
                return CURL_READFUNC_ABORT;
        } else {
            const qint64 at = upload->offset - headSize - upload->fileSize;
            n = qMin(room - filled, upload->tail.size() - at);
            std::memcpy(buffer + filled, upload->tail.constData() + at, size_t(n));
        }
        filled += n;
        upload->offset += n;
    }
    return size_t(filled);
}

// The header lines of an upload after Host, in the order lamps expect.
QList<QByteArray> uploadHeaderLines(qint64 contentLength, const QList<QByteArray> &headers)
{
    QList<QByteArray> lines { "Content-Length: " + QByteArray::number(contentLength) };
    lines += headers;
    lines << "Content-Type: multipart/form-data; boundary=" + HttpTransport::MULTIPART_BOUNDARY;
    return lines;
}

} // namespace

HttpTransport::Reply HttpTransport::get(const QString &url, const Options &options)
{
    const CurlHandle handle = newHandle();
    if (!handle)
        return {};
    curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
    return perform(handle.get(), url, options);
}

HttpTransport::Reply HttpTransport::postMultipart(const QString &url, const FilePart &part, const Options &options)
{
    Upload upload;
    upload.file.setFileName(part.filePath);
    if (!upload.file.open(QIODevice::ReadOnly)) {
        Reply reply;
        reply.outcome = Outcome::UrlError;
        reply.reason = QStringLiteral("cannot read %1").arg(part.filePath);
        return reply;
    }
    upload.head = multipartHead(part.fileName.isEmpty() ? QFileInfo(part.filePath).fileName() : part.fileName);
    upload.tail = multipartTail();
    upload.fileSize = upload.file.size();
    upload.length = upload.head.size() + upload.fileSize + upload.tail.size();

    const CurlHandle handle = newHandle();
    if (!handle)
        return {};
    CURL *curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(upload.length));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER_BYTES);
    Options framed = options;
    framed.http10 = true;
    framed.headers = uploadHeaderLines(upload.length, options.headers);
    // No headers of libcurl's own beyond Host; a lamp does not answer
    // "Expect: 100-continue", the body goes at once.
    framed.headers << "Accept:"
                   << "Expect:";
    return perform(curl, url, framed, Rules { true, true, true });
}

QByteArray HttpTransport::multipartRequestHeader(const QString &url, qint64 contentLength,
                                                 const QList<QByteArray> &headers)
{
    // The request line and Host as libcurl writes them.
    const QUrl parsed(url);
    QByteArray target = parsed.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (parsed.hasQuery())
        target += '?' + parsed.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = parsed.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    const int port = parsed.port(80);
    if (port != 80)
        host += ':' + QByteArray::number(port);
    QByteArray header = "POST " + target + " HTTP/1.0\r\nHost: " + host + "\r\n";
    for (const QByteArray &line : uploadHeaderLines(contentLength, headers))
        header += line + "\r\n";
    return header + "\r\n";
}

QByteArray HttpTransport::multipartHead(const QString &fileName)
{
    return "--" + MULTIPART_BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\""
        + escapeFileName(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

QByteArray HttpTransport::multipartTail()
{
    return "\r\n--" + MULTIPART_BOUNDARY + "--\r\n\r\n";
}

QString HttpTransport::maskSecrets(const QString &url)
{
    const qsizetype query = url.indexOf(QLatin1Char('?'));
    if (query < 0)
        return url;
    QStringList pairs = url.mid(query + 1).split(QLatin1Char('&'));
    for (QString &pair : pairs) {
        const QString name = pair.section(QLatin1Char('='), 0, 0);
        if (name == QLatin1String("pass") || name == QLatin1String("p"))
            pair = name + QStringLiteral("=********");
    }
    return url.left(query + 1) + pairs.join(QLatin1Char('&'));
}

QByteArray HttpTransport::escapeFileName(const QString &name)
{
    QByteArray escaped;
    for (const char c : name.toUtf8()) {
        if (c == '"')
            escaped += "%22";
        else if (c == '\r')
            escaped += "%0D";
        else if (c == '\n')
            escaped += "%0A";
        else
            escaped += c;
    }
    return escaped;
}
