#pragma once

#include <QString>

// Life-cycle states of a lamp as the device manager sees it.
enum class DeviceStates : int {
    SCANNING = 0,
    SEEN = 1,
    BUSY = 2,
    UPDATING = 3,
    REBOOTING = 4,
    MISSING = 5,
};

// The state's name, e.g. "SCANNING".
QString state_name(DeviceStates state);
