/*
 * Accepts TLS connections and gives them to one FwServerHandler at a time. After the handshake a
 * connection queues up, and serveNext() either starts a handler for it or tells the busy one that
 * others wait, so that it closes after its reply. The handler's finished() signal brings in the
 * next connection.
 */
#include "m7/fw_server.h"

#include "m7/fw_server_handler.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <unistd.h>

FwServer::FwServer(const QHostAddress &address, quint16 port, PackageLookup upload_manager, QObject *parent)
    : QSslServer(parent)
    , upload_manager(std::move(upload_manager))
    , m_address(address)
    , m_port(port)
{
    setHandshakeTimeout(IDLE_TIMEOUT_MS);
    connect(this, &QTcpServer::pendingConnectionAvailable, this, &FwServer::serveNext);
    // A waiting lamp's request stays small in memory until its turn.
    connect(this, &QSslServer::startedEncryptionHandshake, this,
            [](QSslSocket *socket) { socket->setReadBufferSize(4 * MAX_LINE); });
    connect(this, &QSslServer::errorOccurred, this, [this](QSslSocket *socket, QAbstractSocket::SocketError error) {
        // The handshake timer aborts the socket before it is reported.
        if (error == QAbstractSocket::SocketTimeoutError)
            log("Dropped a connection that did not finish its TLS handshake in time");
        else
            log("Connection from", socket->peerAddress().toString(), "failed:", socket->errorString());
    });
}

FwServer::~FwServer() = default;

bool FwServer::serve(const QSslCertificate &certificate, const QSslKey &key)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // Set before listen(), so that the first handshake already has the certificate and key.
    setSslConfiguration(tls);
    if (!listen(m_address, m_port)) {
        m_error = QStringLiteral("Cannot listen on %1:%2: %3").arg(m_address.toString()).arg(m_port).arg(errorString());
        log(m_error);
        return false;
    }
    // serverPort() gives the port really bound, which differs from m_port when that is 0.
    log("Serving firmware on", QStringLiteral("%1:%2").arg(m_address.toString()).arg(serverPort()));
    return true;
}

// The connection being served does not count towards the limit, because its handler has made the
// socket its own child. With 64 others present, the next descriptor is closed before a socket
// object exists for it.
void FwServer::incomingConnection(qintptr socket)
{
    // Sockets still in their handshake or queued are children of the server.
    if (findChildren<QSslSocket *>(Qt::FindDirectChildrenOnly).size() >= MAX_WAITING) {
        log("Too many waiting connections, one refused");
        ::close(int(socket));
        return;
    }
    QSslServer::incomingConnection(socket);
}

void FwServer::serveNext()
{
    if (m_handler) {
        m_handler->setOthersWaiting(true);
        return;
    }
    auto *socket = qobject_cast<QSslSocket *>(nextPendingConnection());
    if (!socket)
        return;
    m_handler = new FwServerHandler(socket, this);
    m_handler->setOthersWaiting(hasPendingConnections());
    connect(m_handler, &FwServerHandler::finished, this, [this] {
        // The handler is still emitting finished(), so it is deleted later. m_handler must be null
        // before serveNext(), which would otherwise take the busy branch.
        m_handler->deleteLater();
        m_handler = nullptr;
        serveNext();
    });
}
