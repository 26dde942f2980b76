/*
 * Converts group ids and wavelengths between text and numbers, and runs blocking TCP exchanges
 * with a lamp. The group converters throw on input they cannot parse, while the wavelength
 * converters answer -1 or "unknown", so callers handle the two differently. On the network side,
 * connect_to_device yields a connected socket that the caller owns, and send_tcp_command or
 * readall then works on it. send_tcp_command goes through Qt's buffers and stops at a prompt;
 * readall empties Qt's buffer once, then reads the descriptor itself and stops at silence.
 */
#include "m7/utils.h"

#include "exceptions.h"
#include "generic/system_error.h"
#include "logging.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTcpSocket>
#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

namespace {

// Booleans and floating-point values are not in the list, so a QVariant holding true is not taken
// for wavelength 1.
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

// Rounds to the nearest millisecond: 0.2 s gives 200. Negative input becomes 0, because poll()
// would take a negative wait as endless.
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
    // Only the low 32 bits are used, highest byte first: 4026466305 gives 239.255.0.1. Ids that
    // differ only above bit 31 give the same address.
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
    // The text is lower case by now, so "5700K" and "5700k" both give 5700; "450nm" gives 450 and
    // "#3" gives 3. A bare number is accepted without a unit.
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
    // Text is parsed first and then formatted by size alone, so a bare "5700" comes back as
    // "5700K" and "450" as "450nm". Unreadable text arrives here as -1 and falls through to
    // "unknown".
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

QString readall(QTcpSocket &sock, int chunksize, double timeout, double internal_timeout)
{
    // Qt reports a reset like an orderly close, so the descriptor is read
    // directly: recv() tells end of stream (0) from ECONNRESET.
    QByteArray received = sock.readAll();
    // Bytes that Qt had already buffered count as the first piece, so only the short wait applies
    // after them.
    int waitMs = toMsecs(received.isEmpty() ? timeout : internal_timeout);
    const int fd = int(sock.socketDescriptor());
    // A closed socket has no descriptor, but what Qt had buffered is still returned.
    if (fd < 0)
        return QString::fromLatin1(received);
    // At least one byte, since a recv() of length zero returns 0 and would look like the peer
    // closing.
    QByteArray chunk(qMax(1, chunksize), Qt::Uninitialized);
    // The limit is tested between reads, so the last chunk can take the result past it by up to
    // one byte less than the chunk size.
    while (received.size() < READALL_MAX_BYTES) {
        pollfd ready { fd, POLLIN, 0 };
        const int polled = ::poll(&ready, 1, waitMs);
        if (polled == 0)
            break;
        if (polled < 0) {
            if (errno == EINTR)
                continue;
            throw SocketError(systemErrorText(errno));
        }
        const ssize_t n = ::recv(fd, chunk.data(), size_t(chunk.size()), 0);
        if (n == 0)
            break;
        if (n < 0) {
            // None of these ends the reply: the loop goes back to poll() and waits again.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            throw SocketError(systemErrorText(errno));
        }
        received.append(chunk.constData(), n);
        waitMs = toMsecs(internal_timeout);
    }
    // Latin-1 maps each byte to one character, so no byte sequence is rejected or merged.
    return QString::fromLatin1(received);
}

std::unique_ptr<QTcpSocket> connect_to_device(const QString &ip, quint16 port, int timeout_ms)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(ip, port);
    if (!socket->waitForConnected(timeout_ms)) {
        // Read before abort(), so that the message describes the failed attempt.
        const QString reason = socket->errorString();
        socket->abort();
        throw DeviceTCPConnectionException(
            QStringLiteral("Could not connect to %1:%2: %3").arg(ip).arg(port).arg(reason));
    }
    return socket;
}

QString send_tcp_command(QTcpSocket &socket, const QString &command, bool expect_response, double timeout)
{
    const int timeoutMsecs = toMsecs(timeout);
    // One clock covers both sending and waiting for the reply: if sending takes 2 s of a 10 s
    // timeout, 8 s are left for the answer.
    QElapsedTimer clock;
    clock.start();
    socket.write(command.toUtf8() + "\r\n");
    while (socket.bytesToWrite() > 0) {
        // At least 1 ms, because Qt takes -1 as no time limit.
        if (!socket.waitForBytesWritten(qMax<qint64>(1, timeoutMsecs - clock.elapsed())))
            throw DeviceCommandException(QStringLiteral("Could not send %1: %2").arg(command, socket.errorString()));
    }
    if (!expect_response)
        return {};
    QByteArray reply;
    for (;;) {
        // Reading comes before the checks below, so bytes that arrived together with a close are
        // still collected. The size argument keeps the reply within the limit.
        reply += socket.read(COMMAND_REPLY_LIMIT - reply.size());
        const QByteArray trimmed = reply.trimmed();
        // Blanks around the prompt are ignored: "ok\r\n> " ends the reply and leaves "ok" after
        // the final trim.
        if (trimmed.endsWith('>')) {
            reply = trimmed.chopped(1);
            break;
        }
        const qint64 left = timeoutMsecs - clock.elapsed();
        // Running out of time, reaching the limit or losing the connection is no error in itself;
        // text received so far is returned without a prompt.
        if (reply.size() >= COMMAND_REPLY_LIMIT || left <= 0 || socket.state() != QAbstractSocket::ConnectedState)
            break;
        // After a time-out the loop runs once more and normally leaves through the check of the
        // time left.
        if (!socket.waitForReadyRead(int(left)) && socket.bytesAvailable() <= 0) {
            if (socket.error() != QAbstractSocket::SocketTimeoutError
                && socket.error() != QAbstractSocket::RemoteHostClosedError)
                throw DeviceCommandException(QStringLiteral("No reply to %1: %2").arg(command, socket.errorString()));
            if (socket.error() == QAbstractSocket::RemoteHostClosedError)
                break;
        }
    }
    // A bare ">" prompt leaves nothing either, so it also counts as no reply.
    if (reply.trimmed().isEmpty())
        throw DeviceCommandException(QStringLiteral("No reply to %1").arg(command));
    return QString::fromUtf8(reply).trimmed();
}
