/*
 * Only records the calls; ids() is rebuilt from the list each time, merging duplicate ids.
 */
#include "fake_tree.h"

void FakeTree::appendDevice(const DevicePtr &device)
{
    appended << device;
}

void FakeTree::cleanupDeviceGroups()
{
    ++cleanups;
}

QSet<int> FakeTree::ids() const
{
    QSet<int> result;
    for (const DevicePtr &device : appended)
        result << device->id();
    return result;
}
