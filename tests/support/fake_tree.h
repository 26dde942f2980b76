#pragma once

#include "core/lamps/quorv_device.h"
#include "core/tree/device_tree_sink.h"

#include <QList>
#include <QSet>

// The lamp tree as the device manager sees it, without a model: it keeps what
// it is given, in order, and counts the clean-ups.
class FakeTree final : public DeviceTreeSink {
public:
    void appendDevice(const DevicePtr &device) override;
    void cleanupDeviceGroups() override;

    // The ids of the lamps appended so far.
    QSet<int> ids() const;

    QList<DevicePtr> appended;
    int cleanups = 0;
};
