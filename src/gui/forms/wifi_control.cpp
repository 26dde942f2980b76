#include "gui/forms/wifi_control.h"

#include "core/lamps/network_input.h"
#include "core/lamps/wifi_memory.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "gui/fields/network_selector.h"
#include "gui/fields/password_edit.h"
#include "gui/fields/wifi_adder.h"

#include <QComboBox>
#include <QLineEdit>

using namespace Qt::StringLiterals;

namespace {

const QString SSID = u"ssid"_s;
const QString RSSI = u"rssi"_s;
const QString SECURITY = u"security"_s;
const QString PASSWORD_KEY = u"password"_s;

// A network entry as the fetcher stores it (a Record) or as a field gives it (a map).
Record entryOf(const QVariant &value)
{
    if (value.canConvert<Record>() && value.metaType() == QMetaType::fromType<Record>())
        return value.value<Record>();
    Record entry;
    const QVariantMap map = value.toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        entry.set(it.key(), it.value());
    return entry;
}

QList<Record> networksOf(const DevicePtr &lamp)
{
    QList<Record> entries;
    for (const QVariant &entry : lamp->value(Field::wifi_aps).toList())
        entries << entryOf(entry);
    return entries;
}

} // namespace

WifiControl::WifiControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns)
    : M7FormLayoutControl(
        host, form, btns,
        { FormRow::of<NetworkSelector>(NETWORK), FormRow::of<WifiAdder>(MANUAL), FormRow::of<PasswordEdit>(PASSWORD) })
    , m_memory(WiFiMemory::instance())
{
    if (auto *networks = qobject_cast<NetworkSelector *>(field(NETWORK))) {
        connect(networks->comboBox(), &QComboBox::currentIndexChanged, this, [this] { choiceChanged(); });
    }
}

WifiControl::~WifiControl() = default;

QString WifiControl::wifi_label(const Record &entry, const std::optional<QString> &connected)
{
    const QString ssid = entry.value(SSID).toString();
    const QString sign = connected && *connected == ssid ? CONNECTED_SIGN : QString();
    return u"%1%2 (%3) - %4"_s.arg(sign, ssid, entry.value(RSSI).toString(), entry.value(SECURITY).toString());
}

std::optional<qsizetype> WifiControl::find_ap_index(const QList<Record> &entries, const QString &ssid)
{
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries.at(i).value(SSID).toString() == ssid)
            return i;
    }
    return std::nullopt;
}

bool WifiControl::have_wifi(const QList<DevicePtr> &lamps)
{
    return std::all_of(lamps.cbegin(), lamps.cend(), [](const DevicePtr &lamp) { return !networksOf(lamp).isEmpty(); });
}

std::pair<QStringList, QList<Record>> WifiControl::all_access_points(const QList<DevicePtr> &lamps) const
{
    QStringList rows;
    QList<Record> entries;
    for (const DevicePtr &lamp : lamps) {
        const QVariant joined = lamp->value(Field::wifi_ssid);
        const std::optional<QString> connected =
            joined.isValid() ? std::optional<QString>(joined.toString()) : std::nullopt;
        for (const Record &entry : networksOf(lamp)) {
            if (find_ap_index(entries, entry.value(SSID).toString()))
                continue;
            rows << wifi_label(entry, connected);
            entries << entry;
        }
    }
    for (const Record &entry : m_memory.getNetworks()) {
        if (find_ap_index(entries, entry.value(SSID).toString()))
            continue;
        rows << wifi_label(entry, std::nullopt);
        entries << entry;
    }
    return { rows, entries };
}

void WifiControl::update(const QList<GroupId> &groups, const QList<DevicePtr> &devices)
{
    QList<DevicePtr> lamps = devices;
    for (const GroupId &group : groups)
        lamps += devices_in_group(group);
    if ((groups.size() == 1 && !groups.first()) || lamps.isEmpty() || !have_wifi(lamps)) {
        hide();
        return;
    }

    const auto [rows, entries] = all_access_points(lamps);
    m_wifiAps = entries;
    auto *networks = qobject_cast<NetworkSelector *>(field(NETWORK));
    QList<SelectionEdit::Option> options;
    for (const QString &row : rows)
        options.append({ row, QString() });
    networks->setOptions(options);
    networks->comboBox()->setEditable(false);

    std::optional<qsizetype> chosen = find_ap_index(entries, lamps.first()->value(Field::wifi_ssid).toString());
    if (!chosen && m_memory.getRecentWiFi())
        chosen = find_ap_index(entries, *m_memory.getRecentWiFi());
    const qsizetype row = chosen.value_or(0);
    setValue(NETWORK, rows.at(row));
    setValue(PASSWORD, m_memory.getPassword(entries.at(row).value(SSID).toString()));
    store();
    show();
}

void WifiControl::choiceChanged()
{
    if (auto *adder = qobject_cast<WifiAdder *>(field(MANUAL)))
        adder->resetValue();
    const int row = getValue(NETWORK).toInt();
    const QString ssid = row >= 0 && row < m_wifiAps.size() ? m_wifiAps.at(row).value(SSID).toString() : QString();
    setValue(PASSWORD, m_memory.getPassword(ssid));
}

void WifiControl::refuse(const QString &why)
{
    m_lastProblem = u"Wi-Fi settings not sent: %1"_s.arg(why);
    log(m_lastProblem);
    set_status_label(u"error"_s, m_lastProblem);
}

void WifiControl::save()
{
    m_lastProblem.clear();
    Record entry = entryOf(getValue(MANUAL));
    if (entry.value(SSID).toString().trimmed().isEmpty()) {
        const int row = getValue(NETWORK).toInt();
        if (row < 0 || row >= m_wifiAps.size()) {
            refuse(u"no network chosen"_s);
            return;
        }
        entry = m_wifiAps.at(row);
    }
    // As the lamp listed it: blanks at either end belong to the name. A typed
    // name comes trimmed from its field.
    const QString ssid = entry.value(SSID).toString();
    const QString password = getValue(PASSWORD).toString();
    QString security = entry.value(SECURITY).toString();
    if (security.trimmed().isEmpty())
        security = DEFAULT_SECURITY;
    if (const std::optional<QString> problem = NetworkInput::wifiProblem(ssid, security, password)) {
        refuse(*problem);
        return;
    }

    entry.set(PASSWORD_KEY, password);
    m_memory.addNetwork(entry);
    const QList<DevicePtr> lamps = get_selected_devices();
    for (const DevicePtr &lamp : lamps) {
        if (M7Device *device = lampOf(lamp))
            device->set_wifi_config(ssid, password, security);
        if (DeviceManager *manager = deviceManager())
            manager->look_for(lamp);
    }
    // The password has been used; it stays in the memory, not on the screen.
    setValue(PASSWORD, QString());
    if (auto *adder = qobject_cast<WifiAdder *>(field(MANUAL)))
        adder->resetValue();
    store();
    clearLampSelection();
    // After the forms have hidden themselves, which sets their own state.
    if (!lamps.isEmpty())
        set_status_label(u"saved"_s, u"Wi-Fi settings for %1 sent to %2"_s.arg(ssid, lampsText(lamps)));
}
