/*
 * Keeps one list of network entries for the process, matched by SSID, along with the SSID stored
 * last. Both storing methods end in updateNetwork(), and getPassword() reads the same list.
 */
#include "core/lamps/wifi_memory.h"

#include <algorithm>

namespace {

const QString SSID = QStringLiteral("ssid");
const QString RSSI = QStringLiteral("rssi");
const QString PASSWORD = QStringLiteral("password");

} // namespace

WiFiMemory &WiFiMemory::instance()
{
    static WiFiMemory memory;
    return memory;
}

void WiFiMemory::addNetwork(const Record &entry)
{
    updateNetwork(entry);
}

void WiFiMemory::updateNetwork(const Record &entry)
{
    // A copy is changed, so the caller's entry keeps its own signal value.
    Record stored = entry;
    stored.set(RSSI, NOT_IN_RANGE_RSSI);
    const QString ssid = entry.value(SSID).toString();
    auto held = std::find_if(m_networks.begin(), m_networks.end(),
                             [&ssid](const Record &network) { return network.value(SSID).toString() == ssid; });
    // The whole entry is replaced: a password held before is lost if the new entry has none.
    if (held != m_networks.end())
        *held = stored;
    else
        m_networks.append(stored);
    m_recent = ssid;
}

QString WiFiMemory::getPassword(const QString &ssid, const QString &fallback) const
{
    for (const Record &network : m_networks) {
        if (network.value(SSID).toString() != ssid)
            continue;
        const QVariant password = network.value(PASSWORD);
        // A stored empty password is returned as it is; only an absent one gives the fallback.
        return password.isValid() ? password.toString() : fallback;
    }
    return fallback;
}

void WiFiMemory::clear()
{
    m_networks.clear();
    m_recent.reset();
}
