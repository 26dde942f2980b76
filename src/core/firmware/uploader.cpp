#include "core/firmware/uploader.h"

#include "core/exceptions.h"
#include "core/http/http_transport.h"
#include "core/lamps/lamp_text.h"
#include "core/lamps/m7_utils.h"
#include "core/record_fields.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <curl/curl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Blocking waits are cut into slices, so that a stop request is seen soon.
constexpr int WAIT_SLICE_MS = 200;

// Waits and reads of the data service's greeting, as readall does them.
constexpr int DATA_CONNECT_TIMEOUT_MS = 1000;
constexpr int GREETING_WAIT_MS = 2000;
constexpr int REPLY_IDLE_MS = 200;

QString osError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A non-blocking TCP connection to a lamp's data service, closed when it goes.
// Every wait is cut into slices that look at `cancel`.
struct DataConnection {
    int fd = -1;
    const std::atomic<bool> *cancel = nullptr;

    DataConnection() = default;
    DataConnection(const DataConnection &) = delete;
    DataConnection &operator=(const DataConnection &) = delete;
    ~DataConnection()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Throws SocketError when no connection comes within `timeoutMs`.
    void open(const QString &ip, quint16 port, int timeoutMs)
    {
        sockaddr_in peer {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        if (::inet_pton(AF_INET, ip.toLatin1().constData(), &peer.sin_addr) != 1)
            throw SocketError(QStringLiteral("Not an address: ") + ip);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            throw SocketError(osError(errno));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof(peer)) == 0)
            return;
        if (errno != EINPROGRESS)
            throw SocketError(osError(errno));
        pollfd p { fd, POLLOUT, 0 };
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready == 0)
            throw SocketError(QStringLiteral("Connection timed out"));
        int error = 0;
        socklen_t length = sizeof(error);
        if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            throw SocketError(osError(errno));
        if (error != 0)
            throw SocketError(osError(error));
    }

    void checkCancel() const
    {
        if (cancel && cancel->load())
            throw OperationCancelled(QStringLiteral("Cancelled"));
    }

    // A reply: the first byte may take `firstWaitMs`, the reply ends after
    // `idleMs` of silence, when the lamp closes, at the reply limit, or
    // REPLY_TAIL_MS after the first wait, however the lamp goes on.
    QByteArray readReply(int firstWaitMs, int idleMs)
    {
        QByteArray reply;
        char chunk[2048];
        QElapsedTimer clock;
        clock.start();
        QElapsedTimer quiet;
        quiet.start();
        while (reply.size() < Uploader::REPLY_LIMIT) {
            checkCancel();
            const qint64 waitMs = (reply.isEmpty() ? firstWaitMs : idleMs) - quiet.elapsed();
            const qint64 leftMs = firstWaitMs + Uploader::REPLY_TAIL_MS - clock.elapsed();
            if (waitMs <= 0 || leftMs <= 0)
                break;
            pollfd p { fd, POLLIN, 0 };
            const int ready = ::poll(&p, 1, int(std::min<qint64>({ waitMs, leftMs, WAIT_SLICE_MS })));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                throw SocketError(osError(errno));
            if (ready == 0)
                continue;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (n < 0 && errno != ECONNRESET)
                throw SocketError(osError(errno));
            if (n <= 0)
                break;
            reply.append(chunk, int(qMin<qint64>(n, Uploader::REPLY_LIMIT - reply.size())));
            quiet.restart();
        }
        return reply;
    }

    bool sendAll(const QByteArray &data, int timeoutMs)
    {
        qint64 sent = 0;
        QElapsedTimer clock;
        clock.start();
        while (sent < data.size()) {
            checkCancel();
            if (clock.elapsed() >= timeoutMs)
                return false;
            pollfd p { fd, POLLOUT, 0 };
            const int ready = ::poll(&p, 1, WAIT_SLICE_MS);
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready <= 0)
                continue;
            const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }
};

// A ZIP archive begins with a local file header, or with the end record when it is empty.
bool isZipArchive(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray magic = file.read(4);
    return magic == QByteArrayLiteral("PK\x03\x04") || magic == QByteArrayLiteral("PK\x05\x06")
        || magic == QByteArrayLiteral("PK\x07\x08");
}

bool hasWordOk(const QString &text)
{
    static const QRegularExpression ok(QStringLiteral("\\bok\\b"), QRegularExpression::CaseInsensitiveOption);
    return ok.match(text).hasMatch();
}

bool containsCi(const QString &text, QLatin1String word)
{
    return text.contains(word, Qt::CaseInsensitive);
}

// The multipart POST goes straight through libcurl: the request must be the
// lamp's framing byte for byte (fixed boundary, header order), which a MIME
// builder with its own boundary cannot give.

void curlGlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandle {
    CurlHandle()
        : curl(curl_easy_init())
    {
    }
    ~CurlHandle()
    {
        if (curl)
            curl_easy_cleanup(curl);
        if (headers)
            curl_slist_free_all(headers);
    }
    CURL *curl = nullptr;
    curl_slist *headers = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
};

struct WebReply {
    bool connected = false;
    long status = 0;
    QByteArray body;
    QString error; // empty on success
};

// The body sink: the first REPLY_LIMIT bytes are kept, the rest ends the transfer.
struct BodySink {
    QByteArray body;
    bool full = false;
};

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *sink = static_cast<BodySink *>(user);
    const qint64 room = Uploader::REPLY_LIMIT - sink->body.size();
    const qint64 bytes = qint64(size * count);
    sink->body.append(data, int(qMin(room, bytes)));
    if (bytes > room) {
        sink->full = true;
        return 0;
    }
    return size * count;
}

void commonOptions(CurlHandle &h, const QByteArray &url)
{
    curl_easy_setopt(h.curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, h.errorText);
}

WebReply finishCurl(CurlHandle &h, CURLcode result, const BodySink &sink)
{
    WebReply reply;
    curl_off_t connectTime = 0;
    curl_easy_getinfo(h.curl, CURLINFO_CONNECT_TIME_T, &connectTime);
    reply.connected = connectTime > 0 || result == CURLE_OK;
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = sink.body;
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.full))
        reply.error = QString::fromUtf8(h.errorText[0] ? h.errorText : curl_easy_strerror(result));
    return reply;
}

struct PostStream {
    // Fills up to `size` bytes of the body; the count, 0 at the end.
    std::function<qint64(char *buffer, qint64 size)> read;
    // Bytes sent so far; false stops the transfer. Also called while the
    // reply is awaited, at least once a second.
    std::function<bool(qint64 sent)> sent;
};

size_t onRead(char *buffer, size_t size, size_t count, void *user)
{
    auto *stream = static_cast<PostStream *>(user);
    const qint64 n = stream->read(buffer, qint64(size * count));
    return n < 0 ? CURL_READFUNC_ABORT : size_t(n);
}

int onTransferInfo(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow)
{
    auto *stream = static_cast<PostStream *>(user);
    return stream->sent(qint64(ulnow)) ? 0 : 1;
}

// An HTTP/1.0 POST of exactly `length` body bytes with the given header lines,
// in their order, after the Host line. Stalls of `stallMs` fail it.
WebReply httpPost(const QString &url, const QList<QByteArray> &headerLines, qint64 length, PostStream &stream,
                  int connectMs, int stallMs)
{
    curlGlobalInit();
    CurlHandle h;
    if (!h.curl)
        return WebReply { false, 0, {}, QStringLiteral("Could not create an HTTP request") };
    const QByteArray urlBytes = url.toUtf8();
    commonOptions(h, urlBytes);
    for (const QByteArray &line : headerLines)
        h.headers = curl_slist_append(h.headers, line.constData());
    // No headers of curl's own beyond Host.
    h.headers = curl_slist_append(h.headers, "Accept:");
    h.headers = curl_slist_append(h.headers, "Expect:");
    BodySink sink;
    curl_easy_setopt(h.curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(h.curl, CURLOPT_POST, 1L);
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(length));
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(h.curl, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h.curl, CURLOPT_READDATA, &stream);
    curl_easy_setopt(h.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h.curl, CURLOPT_XFERINFOFUNCTION, &onTransferInfo);
    curl_easy_setopt(h.curl, CURLOPT_XFERINFODATA, &stream);
    curl_easy_setopt(h.curl, CURLOPT_UPLOAD_BUFFERSIZE, long(Uploader::PIECE_SIZE));
    curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT_MS, long(connectMs));
    curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_TIME, long(stallMs / 1000));
    curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &sink);
    return finishCurl(h, curl_easy_perform(h.curl), sink);
}

} // namespace

Uploader::Uploader(DevicePtr device, QString filename, QObject *parent)
    : UploaderTask(device, filename, parent)
    , device_ip(device->value(Field::ip).toString())
    , fw_file(QFileInfo(filename).absoluteFilePath())
    , url(QStringLiteral("http://%1:%2/upload.cgi").arg(device_ip).arg(HTTP_PORT))
    , _continue_timer(new QTimer(this))
{
    _continue_timer->setSingleShot(true);
    connect(_continue_timer, &QTimer::timeout, this, &Uploader::_upload);
}

Uploader::~Uploader() = default;

void Uploader::start()
{
    log("Start uploading");
    _uploading = true;
    _continue_timer->start(0);
}

void Uploader::stopNow()
{
    // Between steps (a pending retry, say): the step that runs next would see it too late.
    if (!_uploading)
        return;
    log("Upload cancelled");
    fail(CANCELLED);
    Q_EMIT _stopped();
}

void Uploader::_upload()
{
    // Whatever goes wrong in a step, the lamp gets its one outcome and the
    // worker slot is freed.
    try {
        if (stopRequested())
            fail(CANCELLED);
        else
            upload();
    } catch (const OperationCancelled &) {
        log("Upload cancelled");
        fail(CANCELLED);
    } catch (const KTException &e) {
        log_exc("Upload step failed");
        fail(e.message());
    } catch (const SocketError &e) {
        log_exc("Upload step failed");
        fail(e.message());
    } catch (const std::exception &e) {
        log_exc("Upload step failed");
        fail(QString::fromUtf8(e.what()));
    } catch (...) {
        log_exc("Upload step failed");
        fail(QStringLiteral("Unexpected error during upload"));
    }
    if (_uploading) {
        _continue_timer->start(_wait_once);
        _wait_once = 0;
    } else {
        Q_EMIT _stopped();
    }
}

void Uploader::upload()
{
    if (!use_web && !use_tcp) {
        // An OV package would be taken as an image and the lamp restarted on it.
        if (isZipArchive(fw_file)) {
            fail(QStringLiteral("%1 is a ZIP archive (an OV package), not M7 firmware").arg(fw_file));
            return;
        }
        log("Check for upload.cgi");
        use_web = probe();
        use_tcp = !use_web;
        log(use_web ? "Found HTTP upload target" : "No upload target found");
        Q_EMIT routeChosen(use_web ? QStringLiteral("HTTP") : QStringLiteral("TCP"));
        return;
    }
    if (use_web) {
        log("Start uploading via HTTP");
        upload_web();
        return;
    }
    if (!upload_port) {
        log("Missing upload port, try fetching it");
        tcp_get_upload_port();
        return;
    }
    log("Start uploading via TCP");
    upload_tcp();
}

bool Uploader::probe()
{
    HttpTransport::Options options;
    options.connectTimeoutMs = PROBE_TIMEOUT_MS;
    options.stallTimeoutMs = PROBE_TIMEOUT_MS;
    options.totalTimeoutMs = PROBE_TIMEOUT_MS;
    options.maxBodyBytes = REPLY_LIMIT;
    options.cancel = stopFlag();
    const HttpTransport::Reply reply = HttpTransport::get(url, options);
    if (reply.outcome == HttpTransport::Outcome::Cancelled)
        throw OperationCancelled(reply.reason);
    if (reply.outcome != HttpTransport::Outcome::Ok)
        log("Probe failed:", LampText::shown(reply.reason));
    return reply.outcome == HttpTransport::Outcome::Ok && reply.status == 200;
}

void Uploader::tcp_get_upload_port()
{
    ++m_portQueries;
    std::unique_ptr<QTcpSocket> socket;
    try {
        socket = connect_to_device(device_ip, CONTROL_PORT, CONNECT_TIMEOUT_MS, stopFlag());
    } catch (const DeviceTCPConnectionException &e) {
        if (m_portQueries >= MAX_PORT_QUERIES) {
            fail(QStringLiteral("Could not reach the update service: %1").arg(e.message()));
            return;
        }
        log("Control port not reachable:", e.message());
        _wait_once = PORT_RETRY_DELAY_MS;
        return;
    }
    quint16 port = DATA_PORT;
    try {
        const QString reply =
            send_tcp_command(*socket, QStringLiteral("uploadfirmware"), true, COMMAND_TIMEOUT_MS / 1000.0, stopFlag());
        bool ok = false;
        const int number = reply.trimmed().toInt(&ok);
        if (ok && number > 0 && number <= 65535)
            port = quint16(number);
        send_tcp_command(*socket, QStringLiteral("bye"), false, COMMAND_TIMEOUT_MS / 1000.0, stopFlag());
    } catch (const DeviceCommandException &e) {
        log("Port query failed:", e.message());
    }
    upload_port = port;
    log(QStringLiteral("Got upload port: %1").arg(port));
}

void Uploader::upload_web()
{
    log("Upload via web");
    const Results results = transmit_file(Route::Web);
    if (!results.errors.isEmpty())
        log("Exception during web upload");
    upload_complete(results);
}

void Uploader::upload_tcp()
{
    log("Upload via tcp");
    Results results = transmit_file(Route::Tcp);
    const bool driver = std::any_of(results.oks.cbegin(), results.oks.cend(),
                                    [](const QString &ok) { return containsCi(ok, QLatin1String("driver")); });
    // A cancelled lamp is not restarted: it keeps the firmware it runs.
    if (stopRequested())
        throw OperationCancelled(CANCELLED);
    if (driver) {
        try {
            const Results step = update_driver();
            results.oks += step.oks;
            results.errors += step.errors;
        } catch (const OperationCancelled &) {
            throw;
        } catch (const std::exception &) {
            log_exc("Could not update driver");
            log("Exception during TCP upload");
            results = Results { {}, { Logging::currentExceptionDescription().section(QLatin1Char('\n'), 0, 0) } };
        }
    }
    if (stopRequested())
        throw OperationCancelled(CANCELLED);
    try {
        reboot_new();
    } catch (const OperationCancelled &) {
        throw;
    } catch (const std::exception &) {
        log_exc("Could not reboot device after update");
        log("Exception during TCP upload");
        results = Results { {}, { Logging::currentExceptionDescription().section(QLatin1Char('\n'), 0, 0) } };
    }
    upload_complete(results);
}

Uploader::Results Uploader::update_driver()
{
    Results results;
    std::unique_ptr<QTcpSocket> socket = connect_to_device(device_ip, CONTROL_PORT, CONNECT_TIMEOUT_MS, stopFlag());
    send_tcp_command(*socket, QStringLiteral("sendfwtodrivers"), false, DRIVER_FIRST_REPLY_MS / 1000.0, stopFlag());
    // Each reply is bounded in time as well as in size: a lamp that drips
    // bytes holds this worker for seconds, not hours.
    const QString first = readall(*socket, CHUNK_SIZE, DRIVER_FIRST_REPLY_MS / 1000.0, 0.2, -1.0, stopFlag());
    const auto finishedReply = [](const QString &text) {
        return containsCi(text, QLatin1String("done")) && text.trimmed().endsWith(QLatin1Char('>'));
    };
    if (!first.trimmed().startsWith(QLatin1String("ok"), Qt::CaseInsensitive)) {
        log(QStringLiteral("Unexpected response: %1").arg(LampText::shown(first)));
        QString text = QString(first).replace(QLatin1String("\r\n"), QLatin1String("\n")).trimmed();
        const int lastBreak = text.lastIndexOf(QLatin1Char('\n'));
        if (lastBreak >= 0)
            text = text.left(lastBreak).trimmed();
        text = LampText::shown(text);
        results.errors << (containsCi(text, QLatin1String("error")) ? text : QStringLiteral("Error ") + text);
    } else {
        // A quick lamp may have sent "done" with the first reply already.
        const QString next =
            finishedReply(first) ? first : readall(*socket, CHUNK_SIZE, DRIVER_DONE_MS / 1000.0, 0.2, -1.0, stopFlag());
        if (finishedReply(next)) {
            const QString reply = LampText::shown(send_tcp_command(*socket, QStringLiteral("updatedriverfw"), true,
                                                                   DRIVER_UPDATE_MS / 1000.0, stopFlag()));
            log(QStringLiteral("Response recieved: %1").arg(reply));
            if (hasWordOk(reply))
                results.oks << reply;
            else if (containsCi(reply, QLatin1String("error")))
                results.errors << reply;
            else
                results.oks << QStringLiteral("OK ") + reply;
        } else {
            results.errors << QStringLiteral("Could not send fw to drivers");
        }
    }
    try {
        send_tcp_command(*socket, QStringLiteral("bye"), false, COMMAND_TIMEOUT_MS / 1000.0, stopFlag());
    } catch (const DeviceCommandException &e) {
        log("Could not end the control session:", e.message());
    }
    return results;
}

void Uploader::reboot_new()
{
    std::unique_ptr<QTcpSocket> socket = connect_to_device(device_ip, CONTROL_PORT, CONNECT_TIMEOUT_MS, stopFlag());
    send_tcp_command(*socket, QStringLiteral("reboot new"), false, REBOOT_TIMEOUT_MS / 1000.0, stopFlag());
}

Uploader::Results Uploader::transmit_file(Route route)
{
    QString lastError;
    for (int attempt = 1; attempt <= MAX_TRANSFER_ATTEMPTS; ++attempt) {
        if (stopRequested())
            throw OperationCancelled(CANCELLED);
        try {
            QString reply = QString::fromUtf8(route == Route::Web ? transmitWebOnce() : transmitTcpOnce());
            reply.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            return route == Route::Web ? parse_results_web(reply) : parse_responses_tcp(reply);
        } catch (const RetryUploadException &e) {
            log("Retry uploading:", e.message());
            lastError = e.message();
        } catch (const OperationCancelled &) {
            throw;
        } catch (const KTException &e) {
            log_exc("Failed to transmit file");
            return Results { {}, { e.message() } };
        } catch (const SocketError &e) {
            log_exc("Failed to transmit file");
            return Results { {}, { e.message() } };
        }
    }
    return Results { {}, { lastError } };
}

QByteArray Uploader::transmitTcpOnce()
{
    _upload_start.start();
    log(QStringLiteral("Upload started at position %1").arg(0));
    QFile file(fw_file);
    if (!file.open(QIODevice::ReadOnly))
        throw DeviceUploadException(QStringLiteral("Could not open %1: %2").arg(fw_file, file.errorString()));
    const qint64 total = file.size();

    // The data service is plain bytes both ways: one descriptor and one poll
    // for both directions, so a lamp that talks or closes early is seen at once.
    DataConnection connection;
    connection.cancel = stopFlag();
    try {
        connection.open(device_ip, *upload_port, DATA_CONNECT_TIMEOUT_MS);
    } catch (const SocketError &e) {
        log("Could not open upload socket:", e.message());
        throw RetryUploadException(QStringLiteral("No connection socket"));
    }
    const int fd = connection.fd;
    QString greeting;
    try {
        greeting = QString::fromLatin1(connection.readReply(GREETING_WAIT_MS, REPLY_IDLE_MS));
    } catch (const SocketError &e) {
        log("Could not read from socket:", e.message());
        throw RetryUploadException(QStringLiteral("Could not create a new socket"));
    }
    if (!greeting.contains(QLatin1String("CoreServer")) || !greeting.contains(QLatin1String("update"))) {
        log("Got wrong response:", LampText::shown(greeting));
        if (!connection.sendAll(":000000001FF\r\n", CONNECT_TIMEOUT_MS))
            log("Could not send junk to device");
        try {
            connection.readReply(GREETING_WAIT_MS, REPLY_IDLE_MS);
        } catch (const SocketError &) {
        } catch (const KTException &) {
        }
        throw RetryUploadException(QStringLiteral("Wrong response from device"));
    }

    QByteArray received;
    QByteArray buffer = file.read(PIECE_SIZE);
    qint64 sent = 0;
    QElapsedTimer stall;
    stall.start();
    char chunk[CHUNK_SIZE];
    while (sent < total) {
        if (stopRequested())
            throw OperationCancelled(CANCELLED);
        pollfd p { fd, short(POLLIN | POLLOUT), 0 };
        const int ready = ::poll(&p, 1, WAIT_SLICE_MS);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw SocketError(osError(errno));
        }
        if (ready == 0) {
            if (stall.elapsed() >= RECEIVE_TIMEOUT_MS)
                throw DeviceUploadException(QStringLiteral("No progress for %1 s").arg(RECEIVE_TIMEOUT_MS / 1000));
            continue;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0)
                throw DeviceUploadException(QStringLiteral("Socket closed"));
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                throw SocketError(osError(errno));
            if (n > 0 && received.size() < REPLY_LIMIT)
                received.append(chunk, int(qMin<qint64>(n, REPLY_LIMIT - received.size())));
        }
        if (p.revents & POLLOUT) {
            if (buffer.size() < PIECE_SIZE && !file.atEnd())
                buffer += file.read(PIECE_SIZE);
            if (buffer.isEmpty())
                throw DeviceUploadException(QStringLiteral("Could not read %1: %2").arg(fw_file, file.errorString()));
            const ssize_t n = ::send(fd, buffer.constData(), size_t(buffer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;
                throw SocketError(osError(errno));
            }
            if (n == 0)
                throw DeviceUploadException(QStringLiteral("Socket closed while uploading"));
            buffer.remove(0, int(n));
            sent += n;
            stall.restart();
            progress(total, sent);
        }
    }

    // The lamp answers once it has taken the image, then closes. A lamp that
    // goes on talking is cut REPLY_TAIL_MS after the usual wait.
    QElapsedTimer quiet;
    quiet.start();
    QElapsedTimer replyClock;
    replyClock.start();
    bool cut = false;
    while (received.size() < REPLY_LIMIT) {
        if (stopRequested())
            throw OperationCancelled(CANCELLED);
        if (replyClock.elapsed() >= RECEIVE_TIMEOUT_MS + REPLY_TAIL_MS) {
            cut = true;
            break;
        }
        pollfd p { fd, short(POLLIN), 0 };
        const int ready = ::poll(&p, 1, WAIT_SLICE_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0) {
            if (quiet.elapsed() >= RECEIVE_TIMEOUT_MS)
                break;
            continue;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        received.append(chunk, int(qMin<qint64>(n, REPLY_LIMIT - received.size())));
        quiet.restart();
    }
    if (cut || received.size() >= REPLY_LIMIT) {
        log(QStringLiteral("Reply cut after %1 bytes:").arg(received.size()),
            LampText::shown(QString::fromUtf8(received)));
        // What came may still hold the lamp's verdict; without one the cut is the outcome.
        QString text = QString::fromUtf8(received);
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        const Results results = parse_responses_tcp(text);
        if (results.oks.isEmpty() && results.errors.isEmpty())
            throw DeviceUploadException(
                QStringLiteral("No complete reply within %1 s").arg((RECEIVE_TIMEOUT_MS + REPLY_TAIL_MS) / 1000));
    }
    return received;
}

QByteArray Uploader::transmitWebOnce()
{
    _upload_start.start();
    log(QStringLiteral("Upload started at position %1").arg(0));
    QFile file(fw_file);
    if (!file.open(QIODevice::ReadOnly))
        throw DeviceUploadException(QStringLiteral("Could not open %1: %2").arg(fw_file, file.errorString()));
    const QByteArray head = multipartHead(QFileInfo(fw_file).fileName());
    const QByteArray tail = multipartTail();
    const qint64 fileSize = file.size();
    const qint64 length = head.size() + fileSize + tail.size();
    const qint64 total = requestHeader(device_ip, length).size() + length;
    const qint64 headerSize = total - length;

    qint64 offset = 0; // of the body handed to curl
    PostStream stream;
    stream.read = [&](char *out, qint64 size) -> qint64 {
        qint64 filled = 0;
        while (filled < size && offset < length) {
            qint64 n = 0;
            if (offset < head.size()) {
                n = qMin(size - filled, head.size() - offset);
                std::memcpy(out + filled, head.constData() + offset, size_t(n));
            } else if (offset < head.size() + fileSize) {
                n = file.read(out + filled, qMin<qint64>(size - filled, head.size() + fileSize - offset));
                if (n <= 0)
                    return -1;
            } else {
                const qint64 at = offset - head.size() - fileSize;
                n = qMin(size - filled, tail.size() - at);
                std::memcpy(out + filled, tail.constData() + at, size_t(n));
            }
            filled += n;
            offset += n;
        }
        return filled;
    };
    // The reply has the usual wait to begin and REPLY_TAIL_MS more to be
    // whole: a lamp that drips its answer cannot hold the task.
    QElapsedTimer replyClock;
    bool replyCut = false;
    stream.sent = [&](qint64 sentBody) {
        if (sentBody > 0)
            progress(total, qMin(total, headerSize + sentBody));
        if (sentBody >= length && !replyClock.isValid())
            replyClock.start();
        if (replyClock.isValid() && replyClock.elapsed() >= RECEIVE_TIMEOUT_MS + REPLY_TAIL_MS) {
            replyCut = true;
            return false;
        }
        return !stopRequested();
    };
    const QList<QByteArray> headers {
        "Content-Length: " + QByteArray::number(length),
        "User-Agent: KT/2.0",
        "Content-Type: multipart/form-data; boundary=" + BOUNDARY,
    };
    const WebReply reply = httpPost(url, headers, length, stream, CONNECT_TIMEOUT_MS, RECEIVE_TIMEOUT_MS);
    if (!reply.error.isEmpty()) {
        if (!reply.connected) {
            log("Could not open upload socket:", reply.error);
            throw RetryUploadException(QStringLiteral("No connection socket"));
        }
        if (stopRequested())
            throw OperationCancelled(CANCELLED);
        if (replyCut)
            throw DeviceUploadException(
                QStringLiteral("No complete reply within %1 s").arg((RECEIVE_TIMEOUT_MS + REPLY_TAIL_MS) / 1000));
        throw DeviceUploadException(LampText::shown(reply.error));
    }
    progress(total, total);
    return reply.body;
}

void Uploader::progress(qint64 total, qint64 written)
{
    if (written < total && m_lastProgress.isValid() && m_lastProgress.elapsed() < PROGRESS_INTERVAL_MS)
        return;
    m_lastProgress.start();
    const double seconds = _upload_start.isValid() ? _upload_start.nsecsElapsed() / 1e9 : 0.0;
    const double speed = seconds > 0 ? double(written) / seconds / 1024.0 : 0.0;
    const double percent = total > 0 ? 100.0 * double(written) / double(total) : 100.0;
    // The signal carries ints: a file beyond their range is counted in KiB.
    const qint64 scale = total > INT_MAX ? 1024 : 1;
    Q_EMIT _progress(int(total / scale), int(written / scale), float(percent), float(speed));
}

void Uploader::upload_complete(const Results &results)
{
    log("Upload completed");
    log("Got OK:", LampText::shown(results.oks.join(QLatin1String(", "))));
    const auto any = [&](QLatin1String word) {
        return std::any_of(results.oks.cbegin(), results.oks.cend(),
                           [word](const QString &ok) { return containsCi(ok, word); });
    };
    const bool runtime = any(QLatin1String("runtime")) || any(QLatin1String("safe"));
    const bool driver = any(QLatin1String("driver"));
    if (!results.errors.isEmpty()) {
        // Lamp text: on the upload page as well as in the log.
        const QString errors = LampText::shown(results.errors.join(QLatin1String(", ")));
        log("Got errors:", errors);
        fail(errors);
        return;
    }
    if (runtime || driver) {
        QStringList parts;
        if (runtime)
            parts << QStringLiteral("Runtime");
        if (driver)
            parts << QStringLiteral("Driver");
        log("Finalizing update");
        if (!m_reported) {
            m_reported = true;
            Q_EMIT _upload_done(true, parts.join(QLatin1String(", ")));
        }
        _set_done();
        return;
    }
    log("No successful updates pushed");
    fail(QStringLiteral("No updates pushed"));
}

void Uploader::fail(const QString &message)
{
    if (!m_reported) {
        m_reported = true;
        Q_EMIT _upload_done(false, message);
    }
    _set_done();
}

void Uploader::_set_done()
{
    if (_uploading)
        log("Upload task done");
    _continue_timer->stop();
    _uploading = false;
}

Uploader::Results Uploader::parse_results_web(const QString &reply)
{
    Results results;
    for (const QString &line : reply.split(QLatin1Char('\n'))) {
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0 || !hasWordOk(line.left(colon)))
            continue;
        for (const QString &entry : line.mid(colon + 1).split(QLatin1Char(','))) {
            if (!entry.trimmed().isEmpty())
                results.oks << entry.trimmed();
        }
    }
    return results;
}

Uploader::Results Uploader::parse_responses_tcp(const QString &reply)
{
    Results results;
    for (const QString &raw : reply.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (hasWordOk(line)) {
            const int tab = line.indexOf(QLatin1Char('\t'));
            results.oks << (tab >= 0 ? line.mid(tab + 1) : line);
        } else if (containsCi(line, QLatin1String("error"))) {
            results.errors << line;
        }
    }
    return results;
}

QByteArray Uploader::requestHeader(const QString &ip, qint64 contentLength)
{
    return "POST /upload.cgi HTTP/1.0\r\nHost: " + ip.toUtf8()
        + "\r\nContent-Length: " + QByteArray::number(contentLength)
        + "\r\nUser-Agent: KT/2.0\r\nContent-Type: multipart/form-data; boundary=" + BOUNDARY + "\r\n\r\n";
}

QByteArray Uploader::multipartHead(const QString &filename)
{
    return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\""
        + HttpTransport::escapeFileName(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

QByteArray Uploader::multipartTail()
{
    return "\r\n--" + BOUNDARY + "--\r\n\r\n";
}
