#include "gui/forms/network_control.h"

#include "core/lamps/network_input.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "gui/fields/boolean_edit.h"
#include "gui/fields/ip_edit.h"

#include <QCheckBox>
#include <QComboBox>

using namespace Qt::StringLiterals;

namespace {

const QString ALL_LAMPS_MAC = u"FF:FF:FF:FF:FF:FF"_s;

} // namespace

NetworkControl::NetworkControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns)
    : M7FormLayoutControl(host, form, btns,
                          { FormRow::of<BooleanEdit>(DHCP), FormRow::of<IPEdit>(IP_ADDRESS),
                            FormRow::of<IPEdit>(GATEWAY), FormRow::of<IPEdit>(NETMASK), FormRow::of<IPEdit>(DNS1),
                            FormRow::of<IPEdit>(DNS2) })
{
    if (auto *dhcp = qobject_cast<BooleanEdit *>(field(DHCP))) {
        connect(dhcp->checkBox(), &QCheckBox::stateChanged, this,
                [this](int state) { disable_edit(state == Qt::Checked); });
    }
}

NetworkControl::~NetworkControl() = default;

void NetworkControl::disable_edit(bool disable)
{
    for (const QString &label : order()) {
        QWidget *widget = field(label)->getField();
        if (qobject_cast<QCheckBox *>(widget) || qobject_cast<QComboBox *>(widget))
            continue;
        widget->setEnabled(!disable);
    }
}

void NetworkControl::setAddress(const QString &label, const QVariant &value)
{
    // Discovery replies and documents come from any host: a text the field
    // refuses leaves it empty, never with the last lamp's address.
    const QString text = value.toString().trimmed();
    setValue(label, IPEdit::isComplete(text) ? text : QString());
}

void NetworkControl::update(const QList<GroupId> &groups, const QList<DevicePtr> &devices)
{
    QList<DevicePtr> lamps = devices;
    for (const GroupId &group : groups)
        lamps += devices_in_group(group);
    if (groups.size() == 1 && !groups.first()) {
        hide();
        return;
    }
    if (lamps.size() == 1 && !isEmptyValue(lamps.first()->value(Field::mac_enet))) {
        const Record record = lamps.first()->record();
        const bool dhcp = BooleanEdit::isTrue(record.value(Field::use_dhcp));
        setValue(DHCP, dhcp);
        setAddress(IP_ADDRESS, record.value(Field::ip_enet));
        setAddress(GATEWAY, record.value(Field::gateway));
        setAddress(NETMASK, record.value(Field::netmask));
        show();
        // A lamp that reports no name servers shows none, not the last lamp's.
        const QStringList dns = record.value(Field::dns).toStringList();
        setAddress(DNS1, dns.size() == 2 ? dns.at(0) : QString());
        setAddress(DNS2, dns.size() == 2 ? dns.at(1) : QString());
        disable_edit(dhcp);
    } else {
        hide();
    }
    store();
}

void NetworkControl::refuse(const QString &why)
{
    m_lastProblem = u"Network settings not sent: %1"_s.arg(why);
    log(m_lastProblem);
    set_status_label(u"error"_s, m_lastProblem);
}

void NetworkControl::save()
{
    m_lastProblem.clear();
    const QList<DevicePtr> lamps = get_selected_devices();
    if (lamps.isEmpty())
        return;
    const DevicePtr &lamp = lamps.first();

    const bool dhcp = BooleanEdit::isTrue(getValue(DHCP));
    QString ip = getValue(IP_ADDRESS).toString();
    QString netmask = getValue(NETMASK).toString();
    QString gateway = getValue(GATEWAY).toString();
    QString dns1 = getValue(DNS1).toString();
    QString dns2 = getValue(DNS2).toString();
    if (const std::optional<QString> problem = NetworkInput::wiredProblem(dhcp, ip, netmask, gateway, dns1, dns2)) {
        refuse(*problem);
        return;
    }
    if (dhcp) {
        // The lamp takes its address from DHCP; a half-typed one is not sent along.
        for (QString *text : { &ip, &netmask, &gateway, &dns1, &dns2 }) {
            if (!NetworkInput::isCompleteAddress(*text))
                text->clear();
        }
    }
    // The datagram goes to the lamp's wired MAC; without one it would reach every lamp.
    QString mac = lamp->value(Field::mac_eth_disco).toString();
    if (mac.isEmpty())
        mac = lamp->value(Field::mac_enet).toString();
    if (mac.isEmpty() || mac.toUpper() == ALL_LAMPS_MAC) {
        refuse(u"no wired MAC address known for %1"_s.arg(lampName(lamp)));
        return;
    }
    // Two lamps on one address: the lamp refuses the move, and the tool could
    // not tell the two apart any more.
    DeviceManager *manager = deviceManager();
    if (!dhcp && manager) {
        if (const int holder = manager->deviceWithAddress(ip); holder != 0 && holder != lamp->id()) {
            const DevicePtr other = manager->device(holder);
            refuse(u"%1 is the address of %2"_s.arg(ip, other ? lampName(other) : u"another lamp"_s));
            return;
        }
    }

    M7Device *device = lampOf(lamp);
    if (!device)
        return;
    try {
        device->set_network_config(dhcp, ip, netmask, gateway, dns1, dns2);
    } catch (...) {
        m_lastProblem = u"Network settings not sent to %1"_s.arg(lampName(lamp));
        log_exc(m_lastProblem);
        set_status_label(u"error"_s, m_lastProblem);
        return;
    }
    lamp->setState(DeviceStates::REBOOTING);
    if (manager)
        manager->look_for(lamp, LOOK_FOR_DELAY);
    clearLampSelection();
    // After the forms have hidden themselves, which sets their own state.
    set_status_label(u"saved"_s, u"Network settings sent to %1"_s.arg(lampName(lamp)));
}
