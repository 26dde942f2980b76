#include "core/firmware/fw_server.h"

#include "core/firmware/fw_server_handler.h"

#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int PROBLEM_REPORT_MS = 500;

// Forward secrecy and authenticated encryption: what the lamps speak, and
// nothing that a passive listener or a padding oracle could use. TLS 1.3
// suites are all of that kind.
QList<QSslCipher> serverCiphers()
{
    QList<QSslCipher> ciphers;
    for (const QSslCipher &cipher : QSslConfiguration::supportedCiphers()) {
        const QString name = cipher.name();
        const bool tls13 = name.startsWith(QLatin1String("TLS_"));
        const bool ecdheAead = name.startsWith(QLatin1String("ECDHE-")) && !name.contains(QLatin1String("PSK"))
            && ((name.contains(QLatin1String("AES")) && name.contains(QLatin1String("GCM")))
                || name.contains(QLatin1String("CHACHA20-POLY1305")));
        if (tls13 || ecdheAead)
            ciphers << cipher;
    }
    return ciphers;
}

} // namespace

FwServer::FwServer(const QHostAddress &address, quint16 port, PackageLookup upload_manager, QObject *parent)
    : QSslServer(parent)
    , upload_manager(std::move(upload_manager))
    , m_address(address)
    , m_port(port)
{
    // Children, so that they move to the server's thread with it.
    m_acceptRetry.setParent(this);
    m_problemReport.setParent(this);
    m_counter.setParent(this);
    setHandshakeTimeout(IDLE_TIMEOUT_MS);
    // Qt's own bound on sockets in their handshake is below ours (30); it
    // would stop accepting before we do.
    setMaxPendingConnections(MAX_CONNECTIONS);
    m_acceptRetry.setSingleShot(true);
    m_acceptRetry.setInterval(ACCEPT_RETRY_MS);
    connect(&m_acceptRetry, &QTimer::timeout, this, [this] {
        if (isListening())
            resumeAccepting();
    });
    m_problemReport.setSingleShot(true);
    m_problemReport.setInterval(PROBLEM_REPORT_MS);
    connect(&m_problemReport, &QTimer::timeout, this, [this] {
        if (m_problem == m_reported)
            return;
        m_reported = m_problem;
        log(m_reported.isEmpty() ? QStringLiteral("Lamps can reach the OTA file server again") : m_reported);
        Q_EMIT problemChanged(m_reported);
    });
    connect(this, &QTcpServer::pendingConnectionAvailable, this, &FwServer::serveNext);
    connect(this, &QTcpServer::acceptError, this, &FwServer::acceptFailed);
    // A waiting lamp's request stays small in memory until its turn.
    connect(this, &QSslServer::startedEncryptionHandshake, this,
            [](QSslSocket *socket) { socket->setReadBufferSize(4 * MAX_LINE); });
    connect(this, &QSslServer::errorOccurred, this, [this](QSslSocket *socket, QAbstractSocket::SocketError error) {
        // The handshake timer aborts the socket before it is reported.
        if (error == QAbstractSocket::SocketTimeoutError)
            log("Dropped a connection that did not finish its TLS handshake in time");
        else
            log("Connection from", socket->peerAddress().toString(), "failed:", socket->errorString());
        // A client gone during its handshake frees its place at once, not
        // when its handshake time is up.
        if (!socket->isEncrypted())
            socket->deleteLater();
    });
}

FwServer::~FwServer()
{
    m_stopping = true;
    close();
    const QObjectList children = this->children();
    for (QObject *child : children) {
        if (qobject_cast<FwServerHandler *>(child) || qobject_cast<QSslSocket *>(child))
            delete child;
    }
}

bool FwServer::serve(const QSslCertificate &certificate, const QSslKey &key)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setCiphers(serverCiphers());
    setSslConfiguration(tls);
    if (!listen(m_address, m_port)) {
        m_error = QStringLiteral("Cannot listen on %1:%2: %3").arg(m_address.toString()).arg(m_port).arg(errorString());
        log(m_error);
        return false;
    }
    log("Serving firmware on", QStringLiteral("%1:%2").arg(m_address.toString()).arg(serverPort()));
    return true;
}

void FwServer::setReplyBounds(int baseMs, qint64 minRate)
{
    m_replyBaseMs = baseMs;
    m_minReplyRate = std::max<qint64>(1, minRate);
}

qint64 FwServer::replyDeadlineMs(qint64 size) const
{
    return m_replyBaseMs + size * 1000 / m_minReplyRate;
}

void FwServer::incomingConnection(qintptr descriptor)
{
    sockaddr_in peer {};
    socklen_t length = sizeof peer;
    quint32 source = 0;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sin_family == AF_INET)
        source = ntohl(peer.sin_addr.s_addr);
    // Over the bound only within one burst of accepts, before the pause takes hold.
    const bool full = m_open >= MAX_CONNECTIONS;
    if (full || m_perSource.value(source) >= MAX_PER_SOURCE) {
        if (!m_refusalLog.isValid() || m_refusalLog.elapsed() >= 1000) {
            log(full
                    ? QStringLiteral("Too many connections, refused one from %1").arg(QHostAddress(source).toString())
                    : QStringLiteral("Too many connections from %1, refused one").arg(QHostAddress(source).toString()));
            m_refusalLog.start();
        }
        ::close(int(descriptor));
        return;
    }
    QSslServer::incomingConnection(descriptor);
    QSslSocket *socket = nullptr;
    const QObjectList children = this->children();
    for (auto it = children.crbegin(); it != children.crend() && !socket; ++it) {
        auto *candidate = qobject_cast<QSslSocket *>(*it);
        if (candidate && candidate->socketDescriptor() == descriptor)
            socket = candidate;
    }
    if (!socket)
        return;
    ++m_open;
    ++m_perSource[source];
    // Counted until the socket is gone: in its handshake, waiting, or served.
    // Not with the server as context: QSslServer cuts every connection
    // between the socket and itself once the handshake is done.
    connect(socket, &QObject::destroyed, &m_counter, [this, source] { connectionGone(source); });
    m_acceptError.clear();
    if (m_open >= MAX_CONNECTIONS)
        pauseAccepting();
    updateProblem();
}

void FwServer::serveNext()
{
    while (auto *socket = qobject_cast<QSslSocket *>(nextPendingConnection())) {
        auto *handler = new FwServerHandler(socket, this);
        connect(handler, &FwServerHandler::finished, handler, &QObject::deleteLater);
    }
    // Taking a connection makes Qt accept again; the bound still holds.
    if (m_open >= MAX_CONNECTIONS)
        pauseAccepting();
}

void FwServer::connectionGone(quint32 source)
{
    --m_open;
    if (--m_perSource[source] <= 0)
        m_perSource.remove(source);
    if (m_stopping)
        return;
    if (isListening())
        resumeAccepting();
    updateProblem();
}

void FwServer::acceptFailed(QAbstractSocket::SocketError)
{
    // Qt stops accepting after such an error; try again shortly (or as soon
    // as a connection closes and gives back its descriptor).
    m_acceptError = errorString();
    updateProblem();
    m_acceptRetry.start();
}

void FwServer::updateProblem()
{
    QString problem;
    if (!m_acceptError.isEmpty())
        problem = QStringLiteral("OTA file server cannot accept connections: %1").arg(m_acceptError);
    else if (m_open >= MAX_CONNECTIONS)
        problem =
            QStringLiteral("OTA file server busy: %1 connections are open, further lamps wait").arg(MAX_CONNECTIONS);
    if (problem == m_problem)
        return;
    m_problem = problem;
    if (!m_problemReport.isActive())
        m_problemReport.start();
}
