#pragma once

#include "core/lamps/quorv_device.h"
#include "core/logging.h"

#include <QHash>
#include <QObject>

// Per-lamp progress of one firmware batch and the overall figures shown on the
// upload page. GUI thread only.
class ProgressTracker final : public QObject, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProgressTracker)

public:
    struct Entry {
        qint64 uploaded = 0;
        qint64 total = 0;
        double speed = 0.0;
        bool finished = false;
    };

    explicit ProgressTracker(QObject *parent = nullptr)
        : QObject(parent)
    {
    }

    void clear();
    // Registers the lamp, or starts its entry again.
    void addDevice(const DevicePtr &device, qint64 total);
    // Replaces the entry of a registered lamp that has not finished; false otherwise.
    bool update_progress(const DevicePtr &device, qint64 written, qint64 total, double speed);
    // Marks the lamp finished; false when it was not registered or had finished already.
    bool complete_device(const DevicePtr &device);
    bool contains(const DevicePtr &device) const;
    bool isFinished(const DevicePtr &device) const;
    Entry entry(const DevicePtr &device) const;
    int size() const { return int(_devices.size()); }

    // (overall percentage, average speed); (100, -1) with no lamp registered.
    std::pair<double, double> calculate_progress() const;
    // Every registered lamp has finished (also when none is registered).
    bool is_finished() const;

private:
    struct Slot {
        DevicePtr device;
        Entry entry;
    };
    QHash<const QuorvDevice *, Slot> _devices;
};
