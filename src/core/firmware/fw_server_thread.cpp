/*
 * Keeps an OTA file server on a thread of its own and publishes why it does not serve. The start
 * path obtains a certificate pair, builds the server here, moves it over and binds it there
 * through a blocking call; a failure goes through fail(), a success clears the problem texts. A
 * process-wide text behind a mutex carries the same reason to code on other threads, such as an
 * update about to start.
 */
#include "core/firmware/fw_server_thread.h"

#include "core/exceptions.h"
#include "core/firmware/ota_certificates.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslKey>
#include <QThread>

namespace {

QMutex problemMutex;
QString processProblem = QStringLiteral("The OTA file server was not started");

} // namespace

FwServerThread::FwServerThread(FwServer::PackageLookup upload_manager, QObject *parent)
    : QObject(parent)
    , m_lookup(std::move(upload_manager))
    , m_thread(new QThread)
{
    m_thread->setObjectName(QStringLiteral("FwServer"));
}

FwServerThread::~FwServerThread()
{
    // Deleted on the thread that holds its sockets, and blocking, so the server is gone before the
    // thread is reset. Running this destructor on that same thread would deadlock.
    if (m_server) {
        QMetaObject::invokeMethod(
            m_server, [server = m_server] { delete server; }, Qt::BlockingQueuedConnection);
        m_server = nullptr;
        setServerProblem(QStringLiteral("The OTA file server has stopped"));
    }
    m_thread.reset();
}

bool FwServerThread::start(const QHostAddress &address, quint16 port)
{
    try {
        const OtaCertificates::Pair pair = OtaCertificates().obtain();
        return start(address, port, pair.certificate, pair.key);
    } catch (const KTException &e) {
        return fail(e.message());
    }
}

bool FwServerThread::start(const QHostAddress &address, quint16 port, const QSslCertificate &certificate,
                           const QSslKey &key)
{
    if (m_server)
        return running();
    // It gets no parent, because moveToThread refuses an object that has one.
    auto *server = new FwServer(address, port, m_lookup);
    server->setReplyBounds(m_replyBaseMs, m_minReplyRate);
    // With this object as context, a signal emitted on the server's thread is queued to the
    // owner's, so m_serviceProblem needs no lock.
    connect(server, &FwServer::problemChanged, this, [this](const QString &problem) {
        m_serviceProblem = problem;
        Q_EMIT statusChanged(status());
    });
    server->moveToThread(m_thread.get());
    m_thread->start();
    bool serving = false;
    // Bound on its own thread, so that its sockets and timers live there.
    QMetaObject::invokeMethod(
        server, [&] { serving = server->serve(certificate, key); }, Qt::BlockingQueuedConnection);
    if (!serving) {
        const QString error = server->errorText();
        QMetaObject::invokeMethod(
            server, [server] { delete server; }, Qt::BlockingQueuedConnection);
        ThreadStopper::stop(m_thread.get());
        return fail(error);
    }
    m_port = server->serverPort();
    m_server = server;
    // An empty text is what running() tests, so it is cleared only once the server is bound.
    m_problem.clear();
    setServerProblem({});
    return true;
}

void FwServerThread::setReplyBounds(int baseMs, qint64 minRate)
{
    m_replyBaseMs = baseMs;
    m_minReplyRate = minRate;
}

QString FwServerThread::serverProblem()
{
    QMutexLocker locker(&problemMutex);
    return processProblem;
}

void FwServerThread::setServerProblem(const QString &problem)
{
    QMutexLocker locker(&problemMutex);
    processProblem = problem;
}

bool FwServerThread::fail(const QString &why)
{
    m_problem = QStringLiteral("OTA file server not running: ") + why;
    log(m_problem);
    setServerProblem(m_problem);
    Q_EMIT unavailable(m_problem);
    Q_EMIT statusChanged(m_problem);
    return false;
}
