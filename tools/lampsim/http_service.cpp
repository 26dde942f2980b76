/*
 * Opens several listening sockets on port 80 and gives each to an HttpWorker in its own thread.
 * start binds them at once, so errors reach the caller, and queues startWorkers for the event
 * loop. A descriptor belongs to this object until it is handed over, after which its entry in
 * listeners is -1.
 */
#include "http_service.h"

#include "http_worker.h"

#include <QThread>
#include <QtGlobal>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kBacklog = 4096;

int listenOn80(QString *error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QStringLiteral("cannot open a TCP socket: ") + QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    // Every socket sharing the port needs SO_REUSEPORT set before bind; otherwise the second bind
    // fails.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_port = htons(80);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0 || ::listen(fd, kBacklog) != 0) {
        *error = QStringLiteral("cannot listen on TCP 80: ") + QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

HttpService::HttpService(Simulator *sim, QObject *parent)
    : QObject(parent)
    , sim(sim)
{
}

HttpService::~HttpService()
{
    stopWorkers();
    // Only descriptors not handed over are left to close, for example when start failed halfway.
    for (int fd : std::as_const(listeners)) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool HttpService::start(QString *error)
{
    // Half the cores, within 2 to 8: 4 cores give 2 workers, 12 give 6 and 32 give 8.
    const int count = qBound(2, QThread::idealThreadCount() / 2, 8);
    for (int i = 0; i < count; ++i) {
        const int fd = listenOn80(error);
        if (fd < 0)
            return false;
        listeners << fd;
    }
    QMetaObject::invokeMethod(this, &HttpService::startWorkers, Qt::QueuedConnection);
    return true;
}

void HttpService::startWorkers()
{
    for (int i = 0; i < listeners.size(); ++i) {
        auto *thread = new QThread(this);
        thread->setObjectName(QStringLiteral("http-%1").arg(i));
        // Created without a parent because Qt does not move an object that has one to another
        // thread.
        auto *worker = new HttpWorker(sim);
        worker->moveToThread(thread);
        thread->start();
        bool ok = false;
        const int fd = listeners[i];
        // Blocks until the worker has answered in its own thread, which is what makes the
        // reference to the local ok valid.
        QMetaObject::invokeMethod(
            worker, [worker, fd, &ok] { ok = worker->serve(fd); }, Qt::BlockingQueuedConnection);
        if (!ok) {
            // Connections the kernel would queue there must not wait for nobody.
            qWarning("lampsim: HTTP worker %d cannot take its listening socket", i);
            ::close(fd);
        }
        listeners[i] = -1; // the worker's server owns it now
        threads << thread;
        workers << worker;
    }
}

void HttpService::stopWorkers()
{
    // Deferred deletes run as a thread ends, so each worker goes in its own thread.
    for (HttpWorker *w : std::as_const(workers))
        w->deleteLater();
    // All threads are told to quit before any is waited for, so they wind down in parallel. The
    // thread objects are children of this service and are deleted with it.
    for (QThread *t : std::as_const(threads))
        t->quit();
    for (QThread *t : std::as_const(threads))
        t->wait();
    workers.clear();
    threads.clear();
}
