#include "core/lamps/m7_utils.h"

#include "core/exceptions.h"
#include "core/http/system_error.h"
#include "core/logging.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTcpSocket>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool isWholeNumber(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

// A decimal whole number with optional surrounding blanks and a leading sign.
std::optional<qint64> readNumber(const QString &text)
{
    bool ok = false;
    const qint64 number = text.trimmed().toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return number;
}

// A command reply is a few lines; more is a lamp that never stops talking.
constexpr qint64 COMMAND_REPLY_LIMIT = 64 * 1024;

// How often the blocking waits below look at their cancel flag.
constexpr qint64 STOP_SLICE_MS = 100;

int toMsecs(double seconds)
{
    return seconds <= 0 ? 0 : int(seconds * 1000.0 + 0.5);
}

} // namespace

qint64 group_ip_to_id(const QString &ip)
{
    const QStringList parts = ip.split(QLatin1Char('.'));
    if (parts.size() != 4)
        throw std::invalid_argument(("Not a dotted group address: " + ip).toStdString());
    // Unsigned arithmetic: parts out of the byte range are allowed and must not overflow.
    quint64 id = 0;
    for (int i = 0; i < 4; ++i) {
        const std::optional<qint64> part = readNumber(parts.at(i));
        if (!part)
            throw std::invalid_argument(("Not a dotted group address: " + ip).toStdString());
        id += quint64(*part) << (8 * (3 - i));
    }
    return qint64(id);
}

QString group_id_to_ip(const QVariant &id)
{
    qint64 number = 0;
    if (id.metaType() == QMetaType::fromType<QString>()) {
        const std::optional<qint64> parsed = readNumber(id.toString());
        if (!parsed)
            throw std::invalid_argument(("Not a group id: " + id.toString()).toStdString());
        number = *parsed;
    } else {
        bool ok = false;
        number = id.toLongLong(&ok);
        if (!id.isValid() || !ok)
            throw std::invalid_argument("Not a group id");
    }
    QStringList bytes;
    for (int i = 0; i < 4; ++i)
        bytes << QString::number((number >> (8 * (3 - i))) & 255);
    return bytes.join(QLatin1Char('.'));
}

int wavelength_to_int(const QVariant &value)
{
    if (isWholeNumber(value))
        return int(value.toLongLong());
    if (value.metaType() != QMetaType::fromType<QString>())
        return -1;

    const QString text = value.toString().trimmed().toLower();
    QString number;
    if (text.endsWith(QLatin1Char('k')))
        number = text.chopped(1);
    else if (text.endsWith(QLatin1String("nm")))
        number = text.chopped(2);
    else if (text.startsWith(QLatin1Char('#')))
        number = text.mid(1);
    else if (text == QLatin1String("all"))
        return 0;
    else if (text == QLatin1String("unknown"))
        return -1;
    else
        number = text;

    bool ok = false;
    const int result = number.trimmed().toInt(&ok, 10);
    if (!ok) {
        Logging::plain(QStringLiteral("Bad wavelength ") + text);
        return -1;
    }
    return result;
}

QString wavelength_to_str(const QVariant &value)
{
    if (!isWholeNumber(value) && value.metaType() != QMetaType::fromType<QString>())
        return QStringLiteral("unknown");
    const qint64 number = isWholeNumber(value) ? value.toLongLong() : wavelength_to_int(value);
    if (number >= 1000)
        return QString::number(number) + QLatin1Char('K');
    if (number >= 100)
        return QString::number(number) + QStringLiteral("nm");
    if (number >= 1)
        return QLatin1Char('#') + QString::number(number);
    if (number == 0)
        return QStringLiteral("all");
    return QStringLiteral("unknown");
}

QString readall(QTcpSocket &sock, int chunksize, double timeout, double internal_timeout, double total_timeout,
                const std::atomic<bool> *cancel)
{
    QElapsedTimer clock;
    clock.start();
    const qint64 totalMs = total_timeout < 0 ? toMsecs(timeout + READALL_TAIL_S) : toMsecs(total_timeout);
    // Qt reports a reset like an orderly close, so the descriptor is read
    // directly: recv() tells end of stream (0) from ECONNRESET.
    QByteArray received = sock.read(READALL_MAX_BYTES);
    QElapsedTimer quiet;
    quiet.start();
    const int fd = int(sock.socketDescriptor());
    if (fd < 0)
        return QString::fromLatin1(received);
    QByteArray chunk(qMax(1, chunksize), Qt::Uninitialized);
    while (received.size() < READALL_MAX_BYTES) {
        if (cancel && cancel->load())
            throw OperationCancelled(QStringLiteral("Cancelled"));
        const qint64 waitMs = toMsecs(received.isEmpty() ? timeout : internal_timeout) - quiet.elapsed();
        const qint64 leftMs = totalMs - clock.elapsed();
        if (waitMs <= 0 || leftMs <= 0)
            break;
        pollfd ready { fd, POLLIN, 0 };
        const int polled = ::poll(&ready, 1, int(std::min<qint64>({ waitMs, leftMs, STOP_SLICE_MS })));
        if (polled == 0)
            continue;
        if (polled < 0) {
            if (errno == EINTR)
                continue;
            throw SocketError(systemErrorText(errno));
        }
        const qint64 room = qMin<qint64>(chunk.size(), READALL_MAX_BYTES - received.size());
        const ssize_t n = ::recv(fd, chunk.data(), size_t(room), 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            throw SocketError(systemErrorText(errno));
        }
        received.append(chunk.constData(), n);
        quiet.restart();
    }
    return QString::fromLatin1(received);
}

std::unique_ptr<QTcpSocket> connect_to_device(const QString &ip, quint16 port, int timeout_ms,
                                              const std::atomic<bool> *cancel)
{
    const auto failure = [&](const QString &reason) {
        return DeviceTCPConnectionException(
            QStringLiteral("Could not connect to %1:%2: %3").arg(ip).arg(port).arg(reason));
    };
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.toLatin1().constData(), &peer.sin_addr) != 1)
        throw failure(QStringLiteral("not an IPv4 address"));
    // Connected here, then handed to the socket: a wait of QTcpSocket's that
    // times out gives the attempt up, so it cannot be cut into slices that
    // look at `cancel`.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw failure(systemErrorText(errno));
    const auto closeAndThrow = [&fd](const auto &error) {
        ::close(fd);
        throw error;
    };
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0 && errno != EINPROGRESS)
        closeAndThrow(failure(systemErrorText(errno)));
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (cancel && cancel->load())
            closeAndThrow(OperationCancelled(QStringLiteral("Cancelled")));
        const qint64 left = timeout_ms - clock.elapsed();
        if (left <= 0)
            closeAndThrow(failure(QStringLiteral("Connection timed out")));
        pollfd writable { fd, POLLOUT, 0 };
        const int polled = ::poll(&writable, 1, int(std::min<qint64>(left, STOP_SLICE_MS)));
        if (polled < 0 && errno != EINTR)
            closeAndThrow(failure(systemErrorText(errno)));
        if (polled <= 0)
            continue;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0)
            closeAndThrow(failure(systemErrorText(error)));
        break;
    }
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->setSocketDescriptor(fd))
        closeAndThrow(failure(socket->errorString()));
    return socket;
}

QString send_tcp_command(QTcpSocket &socket, const QString &command, bool expect_response, double timeout,
                         const std::atomic<bool> *cancel)
{
    const int timeoutMsecs = toMsecs(timeout);
    QElapsedTimer clock;
    clock.start();
    const auto checkCancel = [cancel] {
        if (cancel && cancel->load())
            throw OperationCancelled(QStringLiteral("Cancelled"));
    };
    const auto slice = [&] { return int(qBound<qint64>(1, timeoutMsecs - clock.elapsed(), STOP_SLICE_MS)); };
    socket.write(command.toUtf8() + "\r\n");
    while (socket.bytesToWrite() > 0) {
        checkCancel();
        if (clock.elapsed() >= timeoutMsecs)
            throw DeviceCommandException(QStringLiteral("Could not send %1: %2").arg(command, socket.errorString()));
        if (!socket.waitForBytesWritten(slice()) && socket.error() != QAbstractSocket::SocketTimeoutError)
            throw DeviceCommandException(QStringLiteral("Could not send %1: %2").arg(command, socket.errorString()));
    }
    if (!expect_response)
        return {};
    QByteArray reply;
    for (;;) {
        reply += socket.read(COMMAND_REPLY_LIMIT - reply.size());
        const QByteArray trimmed = reply.trimmed();
        if (trimmed.endsWith('>')) {
            reply = trimmed.chopped(1);
            break;
        }
        checkCancel();
        const qint64 left = timeoutMsecs - clock.elapsed();
        if (reply.size() >= COMMAND_REPLY_LIMIT || left <= 0 || socket.state() != QAbstractSocket::ConnectedState)
            break;
        if (!socket.waitForReadyRead(slice()) && socket.bytesAvailable() <= 0) {
            if (socket.error() != QAbstractSocket::SocketTimeoutError
                && socket.error() != QAbstractSocket::RemoteHostClosedError)
                throw DeviceCommandException(QStringLiteral("No reply to %1: %2").arg(command, socket.errorString()));
            if (socket.error() == QAbstractSocket::RemoteHostClosedError)
                break;
        }
    }
    if (reply.trimmed().isEmpty())
        throw DeviceCommandException(QStringLiteral("No reply to %1").arg(command));
    return QString::fromUtf8(reply).trimmed();
}
