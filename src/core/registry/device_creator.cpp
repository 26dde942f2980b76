/*
 * A worker loop drains a mutex-guarded list of devices, marking each SEEN before signalling its
 * id, then sleeps on a condition tied to the same mutex.
 */
#include "core/registry/device_creator.h"

#include <QMutexLocker>

DeviceCreator::DeviceCreator(QObject *parent)
    : QObject(parent)
{
}

// Does not wake the loop, so a device added during a sleep waits for its end, up to m_sleepMs.
void DeviceCreator::add_device_slot(const DevicePtr &device)
{
    QMutexLocker locker(&m_mutex);
    devices_to_add.append(device);
}

void DeviceCreator::stop()
{
    log("Stopping");
    QMutexLocker locker(&m_mutex);
    m_running.store(false);
    m_wake.wakeAll();
}

void DeviceCreator::setSleepMs(int ms)
{
    QMutexLocker locker(&m_mutex);
    m_sleepMs = ms;
    m_wake.wakeAll();
}

void DeviceCreator::run()
{
    log("Start running");
    QMutexLocker locker(&m_mutex);
    while (m_running.load()) {
        while (!devices_to_add.isEmpty()) {
            const DevicePtr device = devices_to_add.takeLast();
            // Not under the list's lock: the GUI thread must not wait on us.
            locker.unlock();
            try {
                device->setState(DeviceStates::SEEN);
                Q_EMIT adjust_groups_signal(device->id());
            } catch (...) {
                // The device has already left the list, so a failed one is not retried here.
                log_exc("Could not hand over", device->toString());
            }
            // The list check and the wait below both need the mutex held.
            locker.relock();
        }
        // Woken early only by stop() and a new sleep.
        m_wake.wait(&m_mutex, m_sleepMs);
    }
}
