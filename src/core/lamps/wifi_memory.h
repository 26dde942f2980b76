#pragma once

#include "core/record.h"

#include <QList>
#include <QString>
#include <optional>

// The Wi-Fi networks the operator used in this run, with their passwords, so
// that the next lamp joins without the password being typed again. One per
// process, in memory only: passwords are never logged or written anywhere.
// GUI thread only.
class WiFiMemory final {
public:
    // The signal text of every remembered network.
    static inline const QString NOT_IN_RANGE_RSSI = QStringLiteral("new");

    // The one memory of the process.
    static WiFiMemory &instance();

    WiFiMemory(const WiFiMemory &) = delete;
    WiFiMemory &operator=(const WiFiMemory &) = delete;

    // A network entry (`ssid`, `rssi`, `security`, `password`) is stored with
    // rssi "new" under its SSID; an SSID already held keeps its place. The
    // SSID becomes the recent one.
    void addNetwork(const Record &entry);
    void updateNetwork(const Record &entry);
    QString getPassword(const QString &ssid, const QString &fallback = {}) const;
    // The remembered entries, in the order their SSIDs were first remembered.
    const QList<Record> &getNetworks() const { return m_networks; }
    std::optional<QString> getRecentWiFi() const { return m_recent; }

    // Forgets everything (start-up state; for tests).
    void clear();

private:
    WiFiMemory() = default;

    QList<Record> m_networks;
    std::optional<QString> m_recent;
};
