/*
 * Passes the forms' requests on to the main window through the host pointer taken at construction,
 * and turns lamp records into the names and yes/no answers the forms share. Without a host the
 * queries give null or empty lists and the actions do nothing; only switches() needs one. No
 * selection is kept here: each call asks the host anew, so a form that needs a steady list while
 * it works must hold its own copy.
 */
#include "gui/forms/m7_form_layout_control.h"

#include "core/record_fields.h"

M7FormLayoutControl::M7FormLayoutControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns,
                                         const RowSpec &rows)
    : FormLayoutControl(host ? host->formWindow() : nullptr, form, btns, rows)
    , m_host(host)
{
}

M7FormLayoutControl::~M7FormLayoutControl() = default;

void M7FormLayoutControl::update(const QList<GroupId> &, const QList<DevicePtr> &) { }

void M7FormLayoutControl::store()
{
    FormLayoutControl::store();
    // Comes after the base call and replaces whatever the line showed; a form that wants its own
    // text there sets it after store() or restore().
    set_status_label(QStringLiteral("saved"), QStringLiteral("No unsaved changes"));
}

void M7FormLayoutControl::restore()
{
    FormLayoutControl::restore();
    set_status_label(QStringLiteral("saved"), QStringLiteral("No unsaved changes"));
}

void M7FormLayoutControl::set_status_label(const QString &state, const QString &message)
{
    if (m_host)
        m_host->showFormStatus(state, message);
}

DeviceManager *M7FormLayoutControl::deviceManager() const
{
    return m_host ? m_host->formDeviceManager() : nullptr;
}

M7TreeModel *M7FormLayoutControl::treeModel() const
{
    return m_host ? m_host->formTree() : nullptr;
}

FormSwitches M7FormLayoutControl::switches() const
{
    // FormSwitches holds references, so there is no empty value to fall back on: the host must not
    // be null here.
    return m_host->formSwitches();
}

bool M7FormLayoutControl::saveAllowed()
{
    for (const DevicePtr &device : get_selected_devices()) {
        // One held lamp refuses the Save for the whole selection, and its own text becomes the
        // error shown. An empty selection passes.
        if (const QString held = device->commands_held(); !held.isEmpty()) {
            set_status_label(QStringLiteral("error"), held);
            return false;
        }
    }
    return true;
}

QList<DevicePtr> M7FormLayoutControl::get_selected_devices() const
{
    return m_host ? m_host->get_selected_devices() : QList<DevicePtr> {};
}

GroupSelection M7FormLayoutControl::get_selected_groups() const
{
    return m_host ? m_host->get_selected_groups() : GroupSelection {};
}

QList<DevicePtr> M7FormLayoutControl::devices_in_group(const GroupId &group_id) const
{
    return m_host ? m_host->devices_in_group(group_id) : QList<DevicePtr> {};
}

void M7FormLayoutControl::clearLampSelection() const
{
    if (m_host)
        m_host->clearLampSelection();
}

void M7FormLayoutControl::repaintLamps() const
{
    if (m_host)
        m_host->repaintLamps();
}

QString M7FormLayoutControl::modeOf(const DevicePtr &device)
{
    const QVariant mode = device->value(Field::mode);
    return mode.isValid() ? mode.toString().toLower() : QString();
}

bool M7FormLayoutControl::inGroup(const DevicePtr &device)
{
    const QVariant id = device->value(Field::group_id);
    // An absent, a null and an empty id all mean the lamp is in no group.
    return id.isValid() && !id.isNull() && !id.toString().isEmpty();
}

M7Device *M7FormLayoutControl::lampOf(const DevicePtr &device)
{
    return dynamic_cast<M7Device *>(device.get());
}

QString M7FormLayoutControl::lampName(const DevicePtr &device)
{
    const QString name = device->value(Field::name).toString();
    if (!name.isEmpty())
        return name;
    // Without a name the serial number stands in, so serial 12 gives "Lamp #12"; the IP address is
    // the last resort.
    const QString serial = device->value(Field::serial_nr).toString();
    if (!serial.isEmpty())
        return QStringLiteral("Lamp #") + serial;
    return QStringLiteral("the lamp at ") + device->value(Field::ip).toString();
}

QString M7FormLayoutControl::lampsText(const QList<DevicePtr> &lamps)
{
    return lamps.size() == 1 ? lampName(lamps.first()) : lampCount(lamps.size());
}

QString M7FormLayoutControl::lampCount(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 lamp") : QStringLiteral("%1 lamps").arg(count);
}

M7Device::Callback M7FormLayoutControl::completion(const QString &failureLine,
                                                   std::function<void(M7Device *)> onSuccess) const
{
    // The callback keeps its own copy of the failure line but only a plain pointer to the form, so
    // the form must still exist when a failed reply comes in.
    return [this, failureLine, onSuccess = std::move(onSuccess)](M7Device *device, const LampReply<> &reply) {
        if (reply.failed()) {
            log(failureLine, device->toString());
            return;
        }
        // An empty onSuccess is allowed, for operations that write nothing into the record.
        if (onSuccess)
            onSuccess(device);
    };
}
