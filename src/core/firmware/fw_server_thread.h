#pragma once

#include "core/firmware/fw_server.h"
#include "core/logging.h"
#include "core/thread_stopper.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

class QSslCertificate;
class QSslKey;

// Runs the OTA file server on a thread of its own for the owner's lifetime.
// When it cannot run (no usable certificate, port taken) the tool goes on
// without it: problem() says why, for the upload page, and every Orvex update
// fails at once with that reason (serverProblem()).
class FwServerThread final : public QObject, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FwServerThread)

public:
    explicit FwServerThread(FwServer::PackageLookup upload_manager, QObject *parent = nullptr);
    // Stops the server and its thread.
    ~FwServerThread() override;

    // Loads this installation's certificate and key and serves on address:port.
    bool start(const QHostAddress &address = QHostAddress::AnyIPv4, quint16 port = FwServer::PORT);
    // The same with a given pair.
    bool start(const QHostAddress &address, quint16 port, const QSslCertificate &certificate, const QSslKey &key);

    bool running() const { return m_problem.isEmpty(); }
    // Why this server does not run, as the operator reads it; empty while it runs.
    QString problem() const { return m_problem; }
    // The bound port (useful after port 0).
    quint16 port() const { return m_port; }

    // Why no OTA file server of this process serves, or empty; safe from any thread.
    static QString serverProblem();

    // What the upload page says of the server: why it does not run, or why
    // lamps cannot reach it just now; empty while it serves.
    QString status() const { return running() ? m_serviceProblem : m_problem; }

    // Replaces the whole-reply bounds of the server started next (tests).
    void setReplyBounds(int baseMs, qint64 minRate);

Q_SIGNALS:
    void unavailable(const QString &problem);
    void statusChanged(const QString &status);

protected:
    QString log_pre() const override { return QStringLiteral("[FwServer]"); }

private:
    bool fail(const QString &why);
    static void setServerProblem(const QString &problem);

    FwServer::PackageLookup m_lookup;
    OwnedThread m_thread;
    FwServer *m_server = nullptr;
    QString m_problem = QStringLiteral("not started");
    QString m_serviceProblem;
    quint16 m_port = 0;
    int m_replyBaseMs = FwServer::REPLY_BASE_MS;
    qint64 m_minReplyRate = FwServer::MIN_REPLY_RATE;
};
