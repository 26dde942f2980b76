#include "core/lamps/network_input.h"

#include <QRegularExpression>
#include <QStringList>

using namespace Qt::StringLiterals;

bool NetworkInput::isCompleteAddress(const QString &text)
{
    static const QRegularExpression part(u"^\\d{1,3}$"_s);
    const QStringList parts = text.split(u'.');
    if (parts.size() != 4)
        return false;
    for (const QString &p : parts) {
        if (!part.match(p).hasMatch() || p.toInt() > 255)
            return false;
    }
    return true;
}

std::optional<QString> NetworkInput::wiredProblem(bool dhcp, const QString &ip, const QString &netmask,
                                                  const QString &gateway, const QString &dns1, const QString &dns2)
{
    if (dhcp)
        return std::nullopt;
    const std::pair<const char *, const QString *> required[] = { { "IP", &ip },
                                                                  { "Net mask", &netmask },
                                                                  { "Gateway", &gateway } };
    for (const auto &[label, text] : required) {
        if (!isCompleteAddress(*text))
            return u"%1 needs a complete address such as 192.168.1.10"_s.arg(QString::fromLatin1(label));
    }
    const std::pair<const char *, const QString *> optional[] = { { "DNS 1", &dns1 }, { "DNS 2", &dns2 } };
    for (const auto &[label, text] : optional) {
        if (!text->isEmpty() && !isCompleteAddress(*text))
            return u"%1 needs a complete address or nothing"_s.arg(QString::fromLatin1(label));
    }
    return std::nullopt;
}

std::optional<QString> NetworkInput::wifiProblem(const QString &ssid, const QString &security, const QString &password)
{
    if (ssid.isEmpty())
        return u"no network name (SSID) given"_s;
    if (ssid.toUtf8().size() > MAX_SSID_BYTES)
        return u"the network name is longer than %1 bytes"_s.arg(MAX_SSID_BYTES);
    const QString kind = security.trimmed().toLower();
    if (kind.isEmpty() || kind.startsWith(u"wpa"_s)) {
        if (password.size() < MIN_PASSPHRASE || password.size() > MAX_PASSPHRASE)
            return u"a WPA password has %1 to %2 characters"_s.arg(MIN_PASSPHRASE).arg(MAX_PASSPHRASE);
    }
    return std::nullopt;
}
