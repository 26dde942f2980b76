#include "core/registry/retry_passes.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

RetryPasses::RetryPasses(QRecursiveMutex &dm_lock, Pass pass)
    : m_lock(dm_lock)
    , m_pass(std::move(pass))
    , m_thread(new QThread)
{
    m_thread->setObjectName(QStringLiteral("RetryPassThread"));
    m_worker = new QObject;
    m_worker->moveToThread(m_thread.get());
    // The timers go with the worker, on its own thread, once the loop is over.
    QObject::connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

RetryPasses::~RetryPasses()
{
    stop();
}

void RetryPasses::insert(int id)
{
    QMutexLocker locker(&m_lock);
    _retry_devices.insert(id);
}

void RetryPasses::remove(int id)
{
    QMutexLocker locker(&m_lock);
    _retry_devices.remove(id);
}

bool RetryPasses::contains(int id) const
{
    QMutexLocker locker(&m_lock);
    return _retry_devices.contains(id);
}

bool RetryPasses::isEmpty() const
{
    QMutexLocker locker(&m_lock);
    return _retry_devices.isEmpty();
}

QList<int> RetryPasses::ids() const
{
    QMutexLocker locker(&m_lock);
    return _retry_devices.values();
}

void RetryPasses::clear()
{
    QMutexLocker locker(&m_lock);
    _retry_devices.clear();
}

void RetryPasses::schedule()
{
    std::lock_guard<std::mutex> lock(m_postMutex);
    if (!m_worker || m_stopped.load())
        return;
    // The worker as it is now: stop() clears m_worker under the lock while
    // this runs on the worker's thread, which outlives it.
    QObject *worker = m_worker;
    const int interval = m_intervalMs.load();
    QMetaObject::invokeMethod(
        worker,
        [this, worker, interval] {
            if (m_stopped.load())
                return;
            auto *timer = new QTimer(worker);
            timer->setSingleShot(true);
            // Passes are 3 s apart; a coarse timer may be 150 ms off.
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, worker, [this, timer] {
                timer->deleteLater();
                if (!m_stopped.load())
                    m_pass();
            });
            retry_missing_timer = timer;
            timer->start(interval);
        },
        Qt::QueuedConnection);
}

void RetryPasses::cancelLast()
{
    std::lock_guard<std::mutex> lock(m_postMutex);
    if (!m_worker)
        return;
    // Queued behind every schedule() made before, so it meets the latest of them.
    QMetaObject::invokeMethod(
        m_worker,
        [this] {
            if (retry_missing_timer) {
                retry_missing_timer->stop();
                retry_missing_timer->deleteLater();
            }
        },
        Qt::QueuedConnection);
}

void RetryPasses::stop()
{
    m_stopped.store(true);
    OwnedThread thread;
    {
        std::lock_guard<std::mutex> lock(m_postMutex);
        thread = std::move(m_thread);
        m_worker = nullptr;
    }
    // Outside the lock: a running pass may still schedule the next one.
    thread.reset();
}
