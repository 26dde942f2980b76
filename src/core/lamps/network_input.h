#pragma once

#include <QString>
#include <optional>

// Checks of what the operator typed into the network forms before anything is
// sent: a lamp must never get half an address or a Wi-Fi setting it cannot use.
// Each check gives the reason for the operator, or nothing when the input is fine.
class NetworkInput final {
public:
    static constexpr int MAX_SSID_BYTES = 32;
    static constexpr int MIN_PASSPHRASE = 8;
    static constexpr int MAX_PASSPHRASE = 63;

    // Four parts of digits only, each 0 to 255: 192.168.1.10, not 192.168. or 10..5.
    static bool isCompleteAddress(const QString &text);

    // Wired settings: with DHCP off, address, mask and gateway complete and the
    // name servers complete or empty. With DHCP on the addresses are not used.
    static std::optional<QString> wiredProblem(bool dhcp, const QString &ip, const QString &netmask,
                                               const QString &gateway, const QString &dns1, const QString &dns2);

    // A Wi-Fi join: an SSID of 1 to 32 bytes; for WPA and WPA2 (and no
    // security value, which the lamp takes as WPA2) a passphrase of 8 to 63 characters.
    static std::optional<QString> wifiProblem(const QString &ssid, const QString &security, const QString &password);
};
