#pragma once

#include "generic/device.h"

// What the device manager needs of the lamp tree: the tree model implements it,
// tests use a double. Called on the GUI thread only.
class DeviceTreeSink
{
public:
    virtual ~DeviceTreeSink() = default;
    // Puts one row for the device under the group its record names.
    virtual void appendDevice(const DevicePtr &device) = 0;
    // Drops registry names that no longer have a group row.
    virtual void cleanupDeviceGroups() = 0;
};
