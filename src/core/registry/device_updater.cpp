/*
 * Turns fetch results into announcements that a device belongs in the tree under its group. The
 * worker loop takes updates from the queue and compares each with the lists in `added`, which are
 * kept by group key. A device not yet listed under its key is recorded and signalled; a repeat
 * passes silently. The lookups and remove_group work on the same map from other callers, so all of
 * them hold dm_lock.
 */
#include "core/registry/device_updater.h"

#include <QMutexLocker>
#include <stdexcept>

namespace {

// Compares ownership, not addresses, so it works on expired entries too, and a new lamp allocated
// where a deleted one was does not match.
bool sameDevice(const std::weak_ptr<QuorvDevice> &listed, const DevicePtr &device)
{
    return !listed.owner_before(device) && !device.owner_before(listed);
}

} // namespace

DeviceUpdater::DeviceUpdater(UpdateQueue *queue, QRecursiveMutex &lock, QObject *parent)
    : QObject(parent)
    , update_queue(queue)
    , dm_lock(lock)
{
}

QString DeviceUpdater::group_key(const QVariant &group_id)
{
    // An id of 0 is a valid value and gives "0", not "Independent".
    if (!group_id.isValid() || group_id.isNull())
        return QStringLiteral("Independent");
    return group_id.toString();
}

void DeviceUpdater::stop()
{
    log("Stopping");
    update_queue->put(StopMarker {});
}

void DeviceUpdater::run()
{
    for (;;) {
        UpdateItem item = update_queue->take();
        if (std::holds_alternative<StopMarker>(item))
            break;
        try {
            handle(std::get<DeviceUpdate>(item));
        } catch (...) {
            // An update without a device ends here; the loop goes on with the next one.
            log("QUEUE empty");
            Q_EMIT cleanup_device_groups_signal();
        }
    }
}

void DeviceUpdater::handle(const DeviceUpdate &update)
{
    if (!update.device)
        throw std::invalid_argument("update without a device");
    const QString key = group_key(update.group_id);
    QMutexLocker locker(&dm_lock);
    QList<std::weak_ptr<QuorvDevice>> &listed = added[key];
    bool found = false;
    for (auto it = listed.begin(); it != listed.end();) {
        if (sameDevice(*it, update.device)) {
            // No early exit, so that expired entries further on are dropped as well.
            found = true;
            ++it;
        } else if (it->expired()) {
            it = listed.erase(it);
        } else {
            ++it;
        }
    }
    if (found)
        return;
    // The tree moves the lamp's row to its new group; forget the old group so
    // that a move back puts the row back there too.
    const auto previous = m_keyOf.constFind(update.device.get());
    // Example: a lamp listed under "5" that reports group 7 leaves list "5", joins "7" and is
    // signalled once.
    if (previous != m_keyOf.constEnd() && *previous != key) {
        const auto old = added.find(*previous);
        if (old != added.end())
            old->removeIf([&](const std::weak_ptr<QuorvDevice> &entry) { return sameDevice(entry, update.device); });
    }
    m_keyOf.insert(update.device.get(), key);
    added[key].append(update.device);
    Q_EMIT updater_append_device_signal(update.device);
}

bool DeviceUpdater::is_added(const QVariant &group_id, const DevicePtr &device) const
{
    QMutexLocker locker(&dm_lock);
    const auto it = added.constFind(group_key(group_id));
    if (it == added.constEnd())
        return false;
    for (const auto &listed : *it) {
        if (sameDevice(listed, device))
            return true;
    }
    return false;
}

QList<DevicePtr> DeviceUpdater::added_devices(const QVariant &group_id) const
{
    QMutexLocker locker(&dm_lock);
    QList<DevicePtr> result;
    // value() gives an empty list for an unknown group and adds no key.
    for (const auto &listed : added.value(group_key(group_id))) {
        if (DevicePtr device = listed.lock())
            result << device;
    }
    return result;
}

bool DeviceUpdater::remove_group(const QVariant &group_id)
{
    QMutexLocker locker(&dm_lock);
    return added.remove(group_key(group_id)) > 0;
}
