#include "core/lamps/device_states.h"

QString state_name(DeviceStates state)
{
    switch (state) {
    case DeviceStates::SCANNING:
        return QStringLiteral("SCANNING");
    case DeviceStates::SEEN:
        return QStringLiteral("SEEN");
    case DeviceStates::BUSY:
        return QStringLiteral("BUSY");
    case DeviceStates::UPDATING:
        return QStringLiteral("UPDATING");
    case DeviceStates::REBOOTING:
        return QStringLiteral("REBOOTING");
    case DeviceStates::MISSING:
        return QStringLiteral("MISSING");
    }
    return QString::number(int(state));
}
