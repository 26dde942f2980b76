/*
 * Shows one lamp's record as rows of text and renames that lamp. update() narrows the selection to
 * a single lamp and hides the page when that fails; otherwise it writes the texts, takes the
 * snapshot, shows the form and then sets the grey state of the address rows. save() works on the
 * selected lamps rather than on the lamp last shown, and the record takes the new name inside the
 * completion handler of the command.
 */
#include "gui/forms/general_conf_control.h"

#include "core/record_fields.h"
#include "gui/fields/name_edit.h"
#include "gui/fields/static_text.h"

#include <QLineEdit>

using namespace Qt::StringLiterals;

namespace {

// A recorded Wifi address with this value counts as none: set_device_values() looks for another
// text and set_colors() does not grey the row because of it.
const QString NO_WIFI_ADDRESS = u"0.0.0.0"_s;

bool absent(const QVariant &value)
{
    return !value.isValid() || value.isNull();
}

// An absent value equals only an absent value.
bool differs(const QVariant &a, const QVariant &b, bool upper = false)
{
    // One absent side gives true and two absent sides give false, so the text comparison below
    // sees two present values.
    if (absent(a) || absent(b))
        return absent(a) != absent(b);
    return upper ? a.toString().toUpper() != b.toString().toUpper() : a.toString() != b.toString();
}

QString textOrNA(const QVariant &value)
{
    // An empty text is shown like an absent one, although differs() treats it as a present value.
    return absent(value) || value.toString().isEmpty() ? GeneralConfControl::NOT_AVAILABLE : value.toString();
}

} // namespace

GeneralConfControl::GeneralConfControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns)
    : M7FormLayoutControl(
        host, form, btns,
        { FormRow::of<NameEdit>(NAME), FormRow::of<StaticText>(IP_ETH), FormRow::of<StaticText>(MAC_ETH),
          FormRow::of<StaticText>(IP_WIFI), FormRow::of<StaticText>(MAC_WIFI), FormRow::of<StaticText>(FW_VER),
          FormRow::of<StaticText>(SERIAL), FormRow::of<StaticText>(UPTIME), FormRow::of<StaticText>(LATEST_CHANGE),
          FormRow::of<StaticText>(DEVICE_TYPE), FormRow::of<StaticText>(MODE) })
{
    // The rows are built by the base class from the list above, so the name field is looked up by
    // its label.
    if (auto *name = qobject_cast<NameEdit *>(field(NAME)))
        connect(name->lineEdit(), &QLineEdit::returnPressed, this, [this] { save(); });
}

GeneralConfControl::~GeneralConfControl() = default;

QString GeneralConfControl::mode_text(const QString &mode, const QString &master_ip)
{
    // The comparison is case-sensitive, so the caller passes the mode in lower case. Any other
    // mode gets a capital: "manual" becomes "Manual", and an empty mode stays empty.
    if (mode == u"master"_s)
        return u"Leader"_s;
    if (mode == u"slave"_s)
        return u"Follower of "_s + master_ip;
    return mode.left(1).toUpper() + mode.mid(1).toLower();
}

void GeneralConfControl::set_device_values(const DevicePtr &lamp)
{
    const Record r = lamp->record();
    setValue(NAME, textOrNA(r.value(Field::name)));
    // toUpper() leaves the "N/A" placeholder as it is.
    setValue(MAC_ETH, textOrNA(r.value(Field::mac_enet)).toUpper());
    setValue(MAC_WIFI, textOrNA(r.value(Field::mac_wifi)).toUpper());

    const QString ip = r.value(Field::ip).toString();
    const QVariant ipEnet = r.value(Field::ip_enet);
    const QString ethText = textOrNA(ipEnet);
    // The arrow goes to the row whose address equals ip. The absent test is needed because an
    // absent ip_enet reads as an empty text and would match an empty ip.
    setValue(IP_ETH, (!absent(ipEnet) && ipEnet.toString() == ip ? CURRENT_SIGN : QString()) + ethText);

    const QVariant ipWifi = r.value(Field::ip_wifi);
    // A real ip_wifi is shown as it is. When it is the no-address value but the lamp is reached on
    // something other than its Ethernet address, that address must be the Wifi one and is shown
    // instead. When ip equals ip_enet the row stays "N/A".
    QString wifiText = NOT_AVAILABLE;
    if (!absent(ipWifi) && ipWifi.toString() != NO_WIFI_ADDRESS)
        wifiText = ipWifi.toString();
    else if (!absent(ipWifi) && ipEnet.toString() != ip)
        wifiText = ip;
    const QVariant wifiDisco = r.value(Field::ip_wifi_disco);
    // The arrow follows ip_wifi_disco here, not the ip_wifi that gave the text.
    setValue(IP_WIFI, (!absent(wifiDisco) && wifiDisco.toString() == ip ? CURRENT_SIGN : QString()) + wifiText);
    // Two hosts answer for the lamp: the address the tool keeps using, and the others heard.
    if (const QStringList sources = lamp->conflict_sources(); !sources.isEmpty()) {
        // The address in use is taken out so that it is not listed among the others. This replaces
        // the Ethernet text written above, so it has to come after it.
        QStringList others = sources;
        others.removeAll(ip);
        setValue(IP_ETH,
                 CURRENT_SIGN + ip + u" (address conflict: also answers from "_s + others.join(u", "_s) + u")"_s);
    }

    setValue(FW_VER, r.value(Field::fw_ver).toString());
    setValue(UPTIME, r.value(Field::uptime).toString());
    setValue(SERIAL, r.value(Field::serial_nr).toString());
    setValue(DEVICE_TYPE, QString::fromLatin1(lamp->metaObject()->className()));
    setValue(LATEST_CHANGE, r.value(Field::latest).toString().replace(u'\t', u' '));
    const QVariant mode = r.value(Field::mode);
    if (!absent(mode))
        setValue(MODE, mode_text(mode.toString().toLower(), r.value(Field::master_ip).toString()));
}

void GeneralConfControl::set_colors(const DevicePtr &lamp)
{
    const Record r = lamp->record();
    const QVariant ipWifi = r.value(Field::ip_wifi);
    // The flag beside each label means grey. The MAC rows compare in upper case, so a difference
    // in letter case alone does not count. The Wifi address is grey when it is absent, or when it
    // is a real address that differs from the discovery one.
    const std::pair<QString, bool> rows[] = {
        { IP_ETH, differs(r.value(Field::ip_enet), r.value(Field::ip_eth_disco)) },
        { MAC_ETH, differs(r.value(Field::mac_enet), r.value(Field::mac_eth_disco), true) },
        { IP_WIFI,
          absent(ipWifi) || (differs(ipWifi, r.value(Field::ip_wifi_disco)) && ipWifi.toString() != NO_WIFI_ADDRESS) },
        { MAC_WIFI, differs(r.value(Field::mac_wifi), r.value(Field::mac_wifi_disco), true) },
    };
    for (const auto &[label, gray] : rows) {
        if (auto *text = qobject_cast<StaticText *>(field(label)))
            text->toggleGray(gray);
    }
}

void GeneralConfControl::update(const QList<GroupId> &groups, const QList<DevicePtr> &devices)
{
    QList<DevicePtr> lamps = devices;
    QList<DevicePtr> groupLamps;
    for (const GroupId &group : groups)
        groupLamps += devices_in_group(group);
    // Groups add a lamp when together they hold exactly one and the last of them has an id. A
    // group of three selected alone adds nothing, so the page hides.
    if (groupLamps.size() == 1 && !groups.isEmpty() && groups.last())
        lamps.append(groupLamps.first());
    if (lamps.size() != 1) {
        hide();
        return;
    }
    set_device_values(lamps.first());
    // The snapshot follows the texts, so what the lamp reported counts as the saved state.
    store();
    show();
    set_colors(lamps.first());
}

void GeneralConfControl::save()
{
    const QString newName = getValue(NAME).toString();
    const QList<DevicePtr> lamps = get_selected_devices();
    if (lamps.size() != 1) {
        log(u"Can only change name for one device at the time"_s);
    } else if (newName == NOT_AVAILABLE && isEmptyValue(lamps.first()->value(Field::name))) {
        // The placeholder of a lamp without a name is not a name.
        log(u"No name given for"_s, lamps.first()->toString());
    } else if (M7Device *device = lampOf(lamps.first())) {
        device->set_tag(u"Name"_s, newName, completion(u"Name not changed on"_s, [newName](M7Device *renamed) {
                            renamed->setValue(Field::name, newName);
                        }));
        repaintLamps();
    }
    store();
}
