#include "core/firmware/uploader.h"

#include "core/exceptions.h"
#include "core/firmware/ota_package.h"
#include "core/http/http_transport.h"
#include "core/http/system_error.h"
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

// The text of a failure, without the name of its type.
QString failureText(const std::exception &e)
{
    if (const auto *own = dynamic_cast<const KTException *>(&e))
        return own->message();
    return QString::fromLocal8Bit(e.what());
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
            throw SocketError(systemErrorText(errno));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof(peer)) == 0)
            return;
        if (errno != EINPROGRESS)
            throw SocketError(systemErrorText(errno));
        pollfd p { fd, POLLOUT, 0 };
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready == 0)
            throw SocketError(QStringLiteral("Connection timed out"));
        int error = 0;
        socklen_t length = sizeof(error);
        if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            throw SocketError(systemErrorText(errno));
        if (error != 0)
            throw SocketError(systemErrorText(error));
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
                throw SocketError(systemErrorText(errno));
            if (ready == 0)
                continue;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (n < 0 && errno != ECONNRESET)
                throw SocketError(systemErrorText(errno));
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

bool hasWordOk(const QString &text)
{
    static const QRegularExpression ok(QStringLiteral("\\bok\\b"), QRegularExpression::CaseInsensitiveOption);
    return ok.match(text).hasMatch();
}

bool containsCi(const QString &text, QLatin1String word)
{
    return text.contains(word, Qt::CaseInsensitive);
}

// The header lines of the HTTP route beside those the transport writes.
const QList<QByteArray> WEB_HEADERS { "User-Agent: KT/2.0" };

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
        if (OtaPackage::startsLikeZip(fw_file)) {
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
    if (m_portQueries++ == 0)
        m_portQueriesSince.start();
    std::unique_ptr<QTcpSocket> socket;
    try {
        socket = connect_to_device(device_ip, CONTROL_PORT, CONNECT_TIMEOUT_MS, stopFlag());
    } catch (const DeviceTCPConnectionException &e) {
        // A lamp that refuses is asked about 20 times in a minute; one that
        // does not answer at all costs the connection's wait each time.
        if (m_portQueries >= MAX_PORT_QUERIES || m_portQueriesSince.elapsed() >= PORT_QUERY_SPAN_MS) {
            log("Could not reach the update service:", e.message());
            fail(QStringLiteral("The lamp is not responding: its update service could not be reached"));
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
        } catch (const std::exception &e) {
            const QString reason = failureText(e);
            log("Could not update driver:", reason);
            log("Exception during TCP upload");
            results = Results { {}, { reason } };
        }
    }
    if (stopRequested())
        throw OperationCancelled(CANCELLED);
    try {
        reboot_new();
    } catch (const OperationCancelled &) {
        throw;
    } catch (const std::exception &e) {
        const QString reason = failureText(e);
        log("Could not reboot device after update:", reason);
        log("Exception during TCP upload");
        // After a failed transfer the first cause stays the outcome: a lamp
        // that went away cannot take the restart either.
        if (results.errors.isEmpty())
            results = Results { {}, { reason } };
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
    log("Reboot sent");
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
            // A lamp's failure, not the tool's: one line, no call chain.
            log("Failed to transmit file:", e.message());
            return Results { {}, { e.message() } };
        } catch (const SocketError &e) {
            log("Failed to transmit file:", e.message());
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
    log("Connected to the update service");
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
    log("Greeting read");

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
            throw SocketError(systemErrorText(errno));
        }
        if (ready == 0) {
            if (stall.elapsed() >= SEND_STALL_MS)
                throw DeviceUploadException(stoppedResponding());
            continue;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0)
                throw DeviceUploadException(QStringLiteral("Socket closed"));
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                throw SocketError(systemErrorText(errno));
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
                throw SocketError(systemErrorText(errno));
            }
            if (n == 0)
                throw DeviceUploadException(QStringLiteral("Socket closed while uploading"));
            buffer.remove(0, int(n));
            sent += n;
            stall.restart();
            progress(total, sent);
        }
    }

    log("Image sent");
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
            // Not a word while it had the whole image to check: the lamp is gone.
            if (quiet.elapsed() >= RECEIVE_TIMEOUT_MS && received.isEmpty())
                throw DeviceUploadException(noVerdict(RECEIVE_TIMEOUT_MS / 1000));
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
    log("Reply read");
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
    const QString fileName = QFileInfo(fw_file).fileName();
    const qint64 length = multipartHead(fileName).size() + file.size() + multipartTail().size();
    file.close();
    const qint64 total = requestHeader(device_ip, length).size() + length;
    const qint64 headerSize = total - length;

    HttpTransport::Options options;
    options.connectTimeoutMs = CONNECT_TIMEOUT_MS;
    options.stallTimeoutMs = RECEIVE_TIMEOUT_MS;
    options.totalTimeoutMs = 0;
    options.maxBodyBytes = REPLY_LIMIT;
    options.headers = WEB_HEADERS;
    // Seen while connecting too, before any progress is reported.
    options.cancel = stopFlag();
    // The reply has the usual wait to begin and REPLY_TAIL_MS more to be
    // whole: a lamp that drips its answer cannot hold the task.
    QElapsedTimer replyClock;
    bool replyCut = false;
    // Bytes the lamp took, and since when it took none.
    qint64 taken = 0;
    QElapsedTimer stall;
    stall.start();
    bool stalled = false;
    options.progress = [&](qint64 sentBody, qint64) {
        if (sentBody > taken) {
            taken = sentBody;
            stall.restart();
        }
        if (sentBody < length && stall.elapsed() >= SEND_STALL_MS) {
            stalled = true;
            return false;
        }
        if (sentBody > 0)
            progress(total, qMin(total, headerSize + sentBody));
        if (sentBody >= length && !replyClock.isValid()) {
            log("Image sent");
            replyClock.start();
        }
        if (replyClock.isValid() && replyClock.elapsed() >= RECEIVE_TIMEOUT_MS + REPLY_TAIL_MS) {
            replyCut = true;
            return false;
        }
        return !stopRequested();
    };
    const HttpTransport::Reply reply = HttpTransport::postMultipart(url, { fw_file, fileName }, options);
    log("Reply read");
    if (reply.outcome != HttpTransport::Outcome::Ok) {
        const QString error = reply.detail.isEmpty() ? reply.reason : reply.detail;
        if (!reply.connected) {
            log("Could not open upload socket:", error);
            throw RetryUploadException(QStringLiteral("No connection socket"));
        }
        if (stopRequested())
            throw OperationCancelled(CANCELLED);
        if (stalled)
            throw DeviceUploadException(stoppedResponding());
        // No status line after the whole image, until the reply's bound or
        // curl's own (which starts once the sending speed has faded, some
        // seconds after the last byte) ended the wait.
        if (replyClock.isValid() && reply.status == 0 && reply.body.isEmpty()
            && replyClock.elapsed() >= RECEIVE_TIMEOUT_MS)
            throw DeviceUploadException(noVerdict((RECEIVE_TIMEOUT_MS + REPLY_TAIL_MS) / 1000));
        if (replyCut)
            throw DeviceUploadException(
                QStringLiteral("No complete reply within %1 s").arg((RECEIVE_TIMEOUT_MS + REPLY_TAIL_MS) / 1000));
        throw DeviceUploadException(LampText::shown(error));
    }
    progress(total, total);
    return reply.body;
}

QString Uploader::stoppedResponding()
{
    return QStringLiteral("The lamp stopped responding: it took no data for %1 s").arg(SEND_STALL_MS / 1000);
}

QString Uploader::noVerdict(int seconds)
{
    return QStringLiteral("The lamp stopped responding: no answer within %1 s after the image").arg(seconds);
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
    return HttpTransport::multipartRequestHeader(QStringLiteral("http://%1:%2/upload.cgi").arg(ip).arg(HTTP_PORT),
                                                 contentLength, WEB_HEADERS);
}

QByteArray Uploader::multipartHead(const QString &filename)
{
    return HttpTransport::multipartHead(filename);
}

QByteArray Uploader::multipartTail()
{
    return HttpTransport::multipartTail();
}
