#pragma once

#include "core/exceptions.h"
#include "core/logging.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QSslServer>
#include <QString>
#include <QTimer>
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
// archive. Serves every connection at once, each within its own bounds, so
// that no lamp or host holds another lamp's update; lives on its own thread,
// and `upload_manager` is called there.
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
    // A whole reply takes at most REPLY_BASE_MS plus its size at MIN_REPLY_RATE:
    // 2 MiB of firmware within 2 min 38 s, a lamp reading slower is cut.
    static constexpr int REPLY_BASE_MS = 30000;
    static constexpr qint64 MIN_REPLY_RATE = 16 * 1024;
    static constexpr int MAX_LINE = 8192;
    static constexpr int MAX_HEADERS = 100;
    static constexpr qint64 MAX_MEMBER_SIZE = qint64(256) << 20;
    // Connections open at once, in their handshake or served; further ones
    // wait in the listen queue until one closes.
    static constexpr int MAX_CONNECTIONS = 64;
    // Connections open at once from one address; more are closed at once.
    static constexpr int MAX_PER_SOURCE = 8;
    // Pause before accepting again after the system refused an accept.
    static constexpr int ACCEPT_RETRY_MS = 1000;

    FwServer(const QHostAddress &address, quint16 port, PackageLookup upload_manager, QObject *parent = nullptr);
    ~FwServer() override;

    // Binds (address reuse on) and serves with this pair, TLS 1.2 or later
    // with forward-secret AEAD suites only. Call on the server's thread.
    // False with errorText() when it cannot listen.
    bool serve(const QSslCertificate &certificate, const QSslKey &key);
    QString errorText() const { return m_error; }

    // Replaces REPLY_BASE_MS and MIN_REPLY_RATE (tests).
    void setReplyBounds(int baseMs, qint64 minRate);
    // The time a reply of `size` bytes may take as a whole.
    qint64 replyDeadlineMs(qint64 size) const;

    const PackageLookup upload_manager;

Q_SIGNALS:
    // Why lamps cannot reach the server just now, or empty once they can again.
    void problemChanged(const QString &problem);

protected:
    void incomingConnection(qintptr socket) override;

private:
    void serveNext();
    void connectionGone(quint32 source);
    void acceptFailed(QAbstractSocket::SocketError error);
    void updateProblem();

    QHostAddress m_address;
    quint16 m_port;
    QString m_error;
    int m_replyBaseMs = REPLY_BASE_MS;
    qint64 m_minReplyRate = MIN_REPLY_RATE;
    int m_open = 0;
    QHash<quint32, int> m_perSource;
    bool m_stopping = false;
    QTimer m_acceptRetry;
    // Problems are told at most twice a second, so that a flood cannot flood the window too.
    QTimer m_problemReport;
    QString m_acceptError;
    QString m_problem;
    QString m_reported;
    QElapsedTimer m_refusalLog;
    // Receives the sockets' destroyed signals.
    QObject m_counter;
};
