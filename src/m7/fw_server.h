#pragma once

#include "exceptions.h"
#include "logging.h"

#include <QHostAddress>
#include <QSslServer>
#include <QString>
#include <functional>

class FwServerHandler;
class QSslCertificate;
class QSslKey;

// Raised after an error reply for a missing package or archive member; the
// server logs it and goes on with the next request.
class FwServerException : public KTException {
public:
    explicit FwServerException(const QString &message)
        : KTException(message)
    {
    }
};

// The HTTPS server from which OV lamps pull their firmware: members of the
// package chosen for the asking lamp's address, streamed out of the ZIP
// archive. Serves one connection at a time; lives on its own thread, and
// `upload_manager` is called there.
class FwServer final : public QSslServer, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FwServer)

public:
    // The package path for a lamp's IPv4 address text, or an empty text.
    using PackageLookup = std::function<QString(const QString &ip)>;

    static constexpr quint16 PORT = 8443;
    // Handshake, request head, and the wait for the next request on a kept connection.
    static constexpr int IDLE_TIMEOUT_MS = 10000;
    // A reply whose bytes the lamp stops taking.
    static constexpr int SEND_STALL_MS = 30000;
    static constexpr int MAX_LINE = 8192;
    static constexpr int MAX_HEADERS = 100;
    static constexpr qint64 MAX_MEMBER_SIZE = qint64(256) << 20;
    // Connections in their handshake or waiting for their turn; more are closed at once.
    static constexpr int MAX_WAITING = 64;

    FwServer(const QHostAddress &address, quint16 port, PackageLookup upload_manager, QObject *parent = nullptr);
    ~FwServer() override;

    // Binds (address reuse on) and serves with this pair, TLS 1.2 or later.
    // Call on the server's thread. False with errorText() when it cannot listen.
    bool serve(const QSslCertificate &certificate, const QSslKey &key);
    QString errorText() const { return m_error; }

    const PackageLookup upload_manager;

protected:
    void incomingConnection(qintptr socket) override;

private:
    void serveNext();

    QHostAddress m_address;
    quint16 m_port;
    QString m_error;
    FwServerHandler *m_handler = nullptr;
};
