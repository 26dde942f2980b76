/*
 * Fetches one file over TLS while imitating a poor link, and hashes the body as it arrives. Socket
 * signals or the drip timer call pull(), which decides how many bytes may pass and hands them to
 * consume() for parsing, hashing and counting. The transfer ends in finish(), which emits
 * finished() once, or in a stall, which emits hungUp() instead. An object serves a single request:
 * setLink() has to precede start(), and nothing resets the state afterwards.
 */
#include "https_get.h"

#include <QHostAddress>
#include <limits>
#include <sys/socket.h>

namespace {
constexpr qint64 kHeadLimit = 1 << 20;
// What the socket takes ahead of the lamp: a lamp that reads slowly or not at
// all slows or stops the server, as a real lamp's TCP window does.
constexpr qint64 READ_BUFFER = 16 << 10;
// Sets the drip's speed together with dripMs: at 100 ms, 1024 bytes per tick come to about 10 KiB
// per second.
constexpr qint64 DRIP_PIECE = 1024;
constexpr qint64 UNLIMITED = std::numeric_limits<qint64>::max();
} // namespace

HttpsGet::HttpsGet(quint32 source, const QString &server, quint16 port, const QByteArray &path, QObject *parent)
    : QObject(parent)
    , source(source)
    , server(server)
    , port(port)
    , path(path)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this] { finish(QStringLiteral("timed out")); });
    connect(&dripTimer, &QTimer::timeout, this, &HttpsGet::pull);
    connect(&socket, &QSslSocket::encrypted, this, [this] {
        const QByteArray request = "GET " + this->path + " HTTP/1.1\r\nHost: " + this->server.toLatin1() + ':'
            + QByteArray::number(this->port) + "\r\nUser-Agent: Quorvane-OTA/2.1\r\nConnection: close\r\n\r\n";
        socket.write(request);
    });
    connect(&socket, &QSslSocket::readyRead, this, [this] {
        // With a drip, arriving data waits in the socket until the timer calls pull().
        if (link.dripMs <= 0)
            pull();
    });
    connect(&socket, &QSslSocket::disconnected, this, [this] {
        if (done || stalled)
            return;
        // From here on pull() takes bytes from the inbox alone, so the rest of the socket's data
        // has to be moved there first.
        closed = true;
        inbox += socket.readAll();
        // A drip goes on through what is left.
        if (link.dripMs <= 0)
            pull();
    });
    connect(&socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (e == QAbstractSocket::RemoteHostClosedError || stalled)
            return; // handled by disconnected
        finish(socket.errorString());
    });
    connect(&socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &) { socket.ignoreSslErrors(); });
}

QString HttpsGet::url() const
{
    return QStringLiteral("https://%1:%2%3").arg(server).arg(port).arg(QString::fromUtf8(path));
}

void HttpsGet::start(int timeoutMs)
{
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.setReadBufferSize(READ_BUFFER);
    // The file server tells lamps apart by their address, so leave from the lamp's own.
    if (source != 0 && !socket.bind(QHostAddress(source), 0)) {
        // Reported through the event loop, so that finished() is not emitted before start() has
        // returned to its caller.
        QTimer::singleShot(0, this,
                           [this] { finish(QStringLiteral("cannot bind lamp address: ") + socket.errorString()); });
        return;
    }
    timer.start(timeoutMs);
    if (link.dripMs > 0)
        dripTimer.start(link.dripMs);
    socket.connectToHostEncrypted(server, port);
}

void HttpsGet::abort()
{
    // Set first, because aborting the socket can fire the handlers above; they then return early
    // and finished() is not emitted.
    done = true;
    timer.stop();
    dripTimer.stop();
    socket.abort();
}

// Takes what the link lets through: all there is, a drip's piece, never past the cut.
void HttpsGet::pull()
{
    if (done || stalled)
        return;
    // The smaller of drip piece and distance to the cut wins: with a drip and cutAfter 3000, the
    // pieces are at most 1024, 1024 and 952 bytes.
    qint64 room = link.dripMs > 0 ? DRIP_PIECE : UNLIMITED;
    if (link.cutAfter >= 0)
        room = std::min(room, link.cutAfter - taken);
    if (room > 0) {
        QByteArray data = inbox.left(qsizetype(std::min<qint64>(room, inbox.size())));
        inbox.remove(0, data.size());
        if (!closed && data.size() < room)
            data += room == UNLIMITED ? socket.readAll() : socket.read(room - data.size());
        taken += data.size();
        consume(data);
        // A reply completed by the last byte let through counts as complete, because this return
        // comes before the cut is checked.
        if (done)
            return;
    }
    if (link.cutAfter >= 0 && taken >= link.cutAfter)
        cut();
    else if (closed && inbox.isEmpty())
        peerClosed();
}

void HttpsGet::consume(const QByteArray &data)
{
    buffer += data;
    if (!headerDone) {
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (buffer.size() > 65536)
                finish(QStringLiteral("reply header too long"));
            return;
        }
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
        bool good = false;
        res.status = status.value(1).toInt(&good);
        if (!status.value(0).startsWith("HTTP/") || !good)
            return finish(QStringLiteral("not an HTTP reply"));
        for (const QByteArray &line : lines.mid(1)) {
            const int colon = line.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length")
                contentLength = value.toLongLong();
            if (name == "transfer-encoding" && value.toLower() != "identity")
                return finish(QStringLiteral("transfer encoding not supported: ") + QString::fromLatin1(value));
        }
        headerDone = true;
        buffer.remove(0, end + 4);
    }
    // Drops what exceeds the announced length: with 90 of 100 bytes counted and 30 in the buffer,
    // 10 are kept. Without a length (-1) the body runs until the connection closes.
    if (contentLength >= 0 && res.bytes + buffer.size() > contentLength)
        buffer.truncate(contentLength - res.bytes);
    hash.addData(buffer);
    if (res.head.size() < kHeadLimit)
        res.head += buffer.left(kHeadLimit - res.head.size());
    res.bytes += buffer.size();
    buffer.clear();
    emit progress(res.bytes, contentLength);
    if (contentLength >= 0 && res.bytes >= contentLength)
        finish({});
}

// The connection has ended: a body shorter than its Content-Length is no file.
void HttpsGet::peerClosed(const QString &how)
{
    if (!headerDone)
        finish(QStringLiteral("connection %1 before a reply").arg(how));
    else if (contentLength >= 0 && res.bytes < contentLength)
        finish(QStringLiteral("connection %1 after %2 of %3 bytes").arg(how).arg(res.bytes).arg(contentLength));
    else
        finish({});
}

void HttpsGet::cut()
{
    if (link.cutHow == QLatin1String("stall")) {
        // The lamp hangs: it reads no more and does not give up by itself.
        stalled = true;
        timer.stop();
        dripTimer.stop();
        emit hungUp();
        return;
    }
    const bool reset = link.cutHow == QLatin1String("reset");
    const int fd = int(socket.socketDescriptor());
    if (fd >= 0) {
        if (reset) {
            // Lingering switched on with a time of zero makes the later close send a reset instead
            // of an orderly end. That close is the abort() in finish(), reached through
            // peerClosed().
            const linger hard { 1, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
            ::shutdown(fd, SHUT_WR);
        }
    }
    closed = true;
    inbox.clear();
    peerClosed(reset ? QStringLiteral("reset") : QStringLiteral("closed"));
}

void HttpsGet::finish(const QString &error)
{
    if (done)
        return;
    // Set before the abort, whose signals would otherwise lead back in here. The hash is filled in
    // on failure too and then covers the part received; finished() comes last so that its slots
    // see the whole result.
    done = true;
    timer.stop();
    dripTimer.stop();
    res.error = error;
    res.sha256 = hash.result().toHex();
    socket.abort();
    emit finished();
}
