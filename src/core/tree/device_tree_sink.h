#pragma once

#include "core/lamps/quorv_device.h"

#include <QList>

// What the device manager needs of the lamp tree: the tree model implements it,
// tests use a double. Called on the GUI thread only.
class DeviceTreeSink {
public:
    virtual ~DeviceTreeSink() = default;
    // Puts one row for the device under the group its record names.
    virtual void appendDevice(const DevicePtr &device) = 0;
    // Several at once, in order; a model may announce a group's new rows together.
    virtual void appendDevices(const QList<DevicePtr> &devices)
    {
        for (const DevicePtr &device : devices)
            appendDevice(device);
    }
    // Drops registry names that no longer have a group row.
    virtual void cleanupDeviceGroups() = 0;
};
