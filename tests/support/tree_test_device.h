#pragma once

// Lamps for the tree tests: plain devices with the fields a test names,
// without an information fetcher.

#include "core/lamps/quorv_device.h"

#include <initializer_list>

class TreeTestDevice final : public QuorvDevice {
public:
    explicit TreeTestDevice(int id)
        : QuorvDevice(id,
                      Record { { QStringLiteral("mac_eth_disco"), QStringLiteral("00:11:22:33:44:55") },
                               { QStringLiteral("fw_ver"), QStringLiteral("1.0") } })
    {
    }

protected:
    GenericInfoFetcher *createInfoFetcher(ResponseQueue *, QObject *) override { return nullptr; }
};

// A device in state SEEN whose record fields are set directly (no address rules).
inline DevicePtr makeLamp(int id, std::initializer_list<Record::Entry> fields, DeviceStates state = DeviceStates::SEEN)
{
    DevicePtr device = makeDevicePtr(new TreeTestDevice(id));
    for (const auto &[key, value] : fields)
        device->setValue(key, value);
    device->setState(state);
    return device;
}
