#pragma once

#include "core/blocking_queue.h"
#include "core/lamps/quorv_device.h"
#include "core/lamps/response_queue.h"
#include "core/logging.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QVariant>
#include <memory>
#include <variant>

// One fetch result applied to its device: the device and its group id then.
struct DeviceUpdate {
    DevicePtr device;
    QVariant group_id;
};

using UpdateItem = std::variant<DeviceUpdate, StopMarker>;

class UpdateQueue final : public BlockingQueue<UpdateItem> { };

// Puts each device into the tree once per group key. Lives on the GUI
// thread; `run` is the loop of its own worker thread.
class DeviceUpdater final : public QObject, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceUpdater)

public:
    // `dm_lock` is the device manager's lock; it guards `added` as well.
    DeviceUpdater(UpdateQueue *update_queue, QRecursiveMutex &dm_lock, QObject *parent = nullptr);

    // The group id as text, or "Independent" when there is none.
    static QString group_key(const QVariant &group_id);

    // The loop: ends at the stop marker.
    void run();
    // Any thread: puts the stop marker on the queue.
    void stop();

    // The `added` map, each call under dm_lock. Deleting a key lets the
    // devices of that group be put into the tree again at their next update.
    bool is_added(const QVariant &group_id, const DevicePtr &device) const;
    QList<DevicePtr> added_devices(const QVariant &group_id) const;
    bool remove_group(const QVariant &group_id);

Q_SIGNALS:
    void updater_append_device_signal(const DevicePtr &device);
    void cleanup_device_groups_signal();

private:
    void handle(const DeviceUpdate &update);

    UpdateQueue *update_queue = nullptr;
    QRecursiveMutex &dm_lock;
    // Weak: a device removed from the registry and the tree is not kept
    // alive here; it is the same device only while it is the same object.
    QHash<QString, QList<std::weak_ptr<QuorvDevice>>> added;
    // The key each device was last listed under, so that a move looks at one
    // list and not at every group's.
    QHash<const QuorvDevice *, QString> m_keyOf;
};
