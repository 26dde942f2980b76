#include "core/firmware/progress_tracker.h"

void ProgressTracker::clear()
{
    _devices.clear();
}

void ProgressTracker::addDevice(const DevicePtr &device, qint64 total)
{
    _devices.insert(device.get(), Slot { device, Entry { 0, total, 0.0, false } });
}

bool ProgressTracker::update_progress(const DevicePtr &device, qint64 written, qint64 total, double speed)
{
    const auto it = _devices.find(device.get());
    if (it == _devices.end() || it->entry.finished)
        return false;
    it->entry = Entry { written, total, speed, false };
    return true;
}

bool ProgressTracker::complete_device(const DevicePtr &device)
{
    const auto it = _devices.find(device.get());
    if (it == _devices.end() || it->entry.finished)
        return false;
    it->entry.finished = true;
    if (it->entry.uploaded != it->entry.total)
        log(QStringLiteral("Upload device_id not succeed, uploaded %1/%2 bytes")
                .arg(it->entry.uploaded)
                .arg(it->entry.total));
    return true;
}

bool ProgressTracker::contains(const DevicePtr &device) const
{
    return _devices.contains(device.get());
}

bool ProgressTracker::isFinished(const DevicePtr &device) const
{
    const auto it = _devices.constFind(device.get());
    return it != _devices.cend() && it->entry.finished;
}

ProgressTracker::Entry ProgressTracker::entry(const DevicePtr &device) const
{
    return _devices.value(device.get()).entry;
}

std::pair<double, double> ProgressTracker::calculate_progress() const
{
    if (_devices.isEmpty())
        return { 100.0, -1.0 };
    qint64 current = 0;
    qint64 total = 0;
    double speed = 0.0;
    for (const Slot &slot : _devices) {
        // A finished lamp, whatever its outcome, counts in full: the bar ends
        // at 100 when the batch does, and a failed lamp never pulls it back.
        current += slot.entry.finished ? slot.entry.total : qBound<qint64>(0, slot.entry.uploaded, slot.entry.total);
        total += slot.entry.total;
        speed += slot.entry.speed;
    }
    const double percent = total > 0 ? 100.0 * double(current) / double(total) : 100.0;
    return { percent, speed / double(_devices.size()) };
}

bool ProgressTracker::is_finished() const
{
    for (const Slot &slot : _devices) {
        if (!slot.entry.finished)
            return false;
    }
    return true;
}
