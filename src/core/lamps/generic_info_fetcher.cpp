#include "core/lamps/generic_info_fetcher.h"

#include "core/record_fields.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QThread>
#include <stdexcept>

namespace {

// The record may carry a port after the address; the lamp's documents are
// always read from its port 80.
QString addressWithoutPort(const QString &ip)
{
    const qsizetype colon = ip.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? ip : ip.left(colon);
}

} // namespace

GenericInfoFetcher::GenericInfoFetcher(DevicePtr device, ResponseQueue *responseQueue, QObject *parent)
    : QObject(parent)
    , m_device(std::move(device))
    , m_responseQueue(responseQueue)
{
    const QVariant ip = m_device ? m_device->value(Field::ip) : QVariant();
    if (ip.isValid())
        m_ip = addressWithoutPort(ip.toString());
    if (m_ip.isEmpty())
        throw std::invalid_argument("The IP is not defined for this device");
}

GenericInfoFetcher::~GenericInfoFetcher()
{
    // Whoever deletes a fetcher must not pull it away from under its own run().
    stop(true);
}

DevicePtr GenericInfoFetcher::device() const
{
    QMutexLocker locker(&m_mutex);
    return m_device;
}

void GenericInfoFetcher::run()
{
    {
        QMutexLocker locker(&m_mutex);
        if (!m_device)
            return;
        m_running = true;
        m_runThread = QThread::currentThreadId();
    }

    try {
        send_query();
    } catch (...) {
        log_exc("Fetch failed");
    }
    try {
        log("Finished fetching info");
    } catch (...) {
    }

    DevicePtr released;
    {
        QMutexLocker locker(&m_mutex);
        released = std::move(m_device);
        m_running = false;
        m_runThread = nullptr;
        m_runEnded.wakeAll();
    }
    // Our hold on the device ends here; if it was the last one, the device is
    // deleted on its own thread.
    released.reset();
    Q_EMIT finished();
}

void GenericInfoFetcher::stop(bool wait)
{
    if (!wait)
        return;
    QMutexLocker locker(&m_mutex);
    if (m_runThread == QThread::currentThreadId())
        return;
    while (m_running)
        m_runEnded.wait(&m_mutex);
}

void GenericInfoFetcher::cancel()
{
    QMutexLocker locker(&m_mutex);
    m_cancelled.store(true);
    m_cancelWait.wakeAll();
}

bool GenericInfoFetcher::pause(int seconds)
{
    // A wait may end early; it is measured on the clock.
    const QDeadlineTimer deadline { std::chrono::seconds { seconds } };
    QMutexLocker locker(&m_mutex);
    while (!m_cancelled.load() && !deadline.hasExpired())
        m_cancelWait.wait(&m_mutex, deadline);
    return !m_cancelled.load();
}
