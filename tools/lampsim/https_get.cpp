#include "https_get.h"

#include <QHostAddress>

namespace {
constexpr qint64 kHeadLimit = 1 << 20;
}

HttpsGet::HttpsGet(quint32 source, const QString &server, quint16 port, const QByteArray &path, QObject *parent)
    : QObject(parent)
    , source(source)
    , server(server)
    , port(port)
    , path(path)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, [this] { finish(QStringLiteral("timed out")); });
    connect(&socket, &QSslSocket::encrypted, this, [this] {
        const QByteArray request = "GET " + this->path + " HTTP/1.1\r\nHost: " + this->server.toLatin1() + ':'
            + QByteArray::number(this->port) + "\r\nUser-Agent: Quorvane-OTA/2.1\r\nConnection: close\r\n\r\n";
        socket.write(request);
    });
    connect(&socket, &QSslSocket::readyRead, this, &HttpsGet::onReadyRead);
    connect(&socket, &QSslSocket::disconnected, this, [this] {
        onReadyRead();
        if (done)
            return;
        if (!headerDone)
            finish(QStringLiteral("connection closed before a reply"));
        else if (contentLength >= 0 && res.bytes < contentLength)
            finish(QStringLiteral("connection closed after %1 of %2 bytes").arg(res.bytes).arg(contentLength));
        else
            finish({});
    });
    connect(&socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (e == QAbstractSocket::RemoteHostClosedError)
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
    // The file server tells lamps apart by their address, so leave from the lamp's own.
    if (source != 0 && !socket.bind(QHostAddress(source), 0)) {
        QTimer::singleShot(0, this,
                           [this] { finish(QStringLiteral("cannot bind lamp address: ") + socket.errorString()); });
        return;
    }
    timer.start(timeoutMs);
    socket.connectToHostEncrypted(server, port);
}

void HttpsGet::abort()
{
    done = true;
    timer.stop();
    socket.abort();
}

void HttpsGet::onReadyRead()
{
    if (done)
        return;
    buffer += socket.readAll();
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

void HttpsGet::finish(const QString &error)
{
    if (done)
        return;
    done = true;
    timer.stop();
    res.error = error;
    res.sha256 = hash.result().toHex();
    socket.abort();
    emit finished();
}
