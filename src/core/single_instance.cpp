/*
 * Picks one running process per folder by a lock file and lets later starts reach it through a
 * local socket. claim() tries the lock once without waiting: success leads to listen(), a lock
 * held elsewhere to askHolder(), and other lock errors let the process go on with m_problem set.
 * Each side sends one line, RAISE from the newcomer and RAISED from the holder, and the holder
 * then disconnects. The holder answers from its event loop, so a newcomer gets no reply until that
 * loop runs.
 */
#include "core/single_instance.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace {

const QByteArray RAISE = QByteArrayLiteral("raise\n");
const QByteArray RAISED = QByteArrayLiteral("raised\n");

} // namespace

SingleInstance::SingleInstance(const QString &folder, QObject *parent)
    : QObject(parent)
    , m_folder(folder)
    , m_lock(folder + QStringLiteral("/tessaro.lock"))
{
    // Only a lock whose holder is gone counts as stale, however old it is.
    m_lock.setStaleLockTime(0);
}

// Defined here because the unique_ptr member needs the complete QLocalServer. Members die in
// reverse order, so the server closes before the lock is released; otherwise a successor could
// already be listening under the name being cleaned up.
SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::socketPath() const
{
    return m_folder + QStringLiteral("/tessaro.socket");
}

SingleInstance::Role SingleInstance::claim(int waitMs)
{
    // Qt gives no runtime folder it does not trust (another owner, open to others).
    if (m_folder.isEmpty()) {
        m_problem = QStringLiteral("no runtime folder for the lock");
        return Role::First;
    }
    if (m_lock.tryLock(0)) {
        // When listening fails the lock is kept and the role is still First; only m_problem tells
        // of it.
        listen();
        return Role::First;
    }
    if (m_lock.error() != QLockFile::LockFailedError) {
        m_problem = QStringLiteral("cannot make the lock %1").arg(m_folder + QStringLiteral("/tessaro.lock"));
        return Role::First;
    }
    if (askHolder(waitMs))
        return Role::Another;
    qint64 pid = 0;
    QString host;
    QString application;
    if (m_lock.getLockInfo(&pid, &host, &application))
        m_problem = QStringLiteral("process %1 holds the lock but does not answer on %2").arg(pid).arg(socketPath());
    else
        m_problem = QStringLiteral("the lock is held but nobody answers on %1").arg(socketPath());
    return Role::Unanswered;
}

void SingleInstance::listen()
{
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket left behind by a holder that died: the lock is ours, so is the name.
    QLocalServer::removeServer(socketPath());
    if (!m_server->listen(socketPath())) {
        m_problem = QStringLiteral("cannot listen on %1: %2").arg(socketPath(), m_server->errorString());
        m_server.reset();
        return;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *client = m_server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                // readyRead may come with part of a line; the bytes stay buffered until the
                // newline arrives.
                if (!client->canReadLine())
                    return;
                if (client->readLine(64) == RAISE) {
                    Q_EMIT activationRequested();
                    client->write(RAISED);
                    client->flush();
                }
                client->disconnectFromServer();
            });
        }
    });
}

bool SingleInstance::askHolder(int waitMs)
{
    const QDeadlineTimer deadline(waitMs);
    do {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        // An attempt waits at most 1 s for the connection: with 5000 ms left it gets 1000, with
        // 300 it gets 300, after expiry 0. The loop tests the deadline last, so a wait of 0 still
        // makes one attempt.
        if (socket.waitForConnected(int(qBound(qint64(0), deadline.remainingTime(), qint64(1000))))) {
            socket.write(RAISE);
            if (socket.waitForBytesWritten(2000) && socket.waitForReadyRead(2000) && socket.readLine(64) == RAISED)
                return true;
        }
        // The holder may be between taking the lock and listening.
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    return false;
}
