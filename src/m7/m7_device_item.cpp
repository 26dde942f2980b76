#include "m7/m7_device_item.h"

#include "logging.h"

namespace {

const QString kName = QStringLiteral("name");
const QString kSerial = QStringLiteral("serial_nr");
const QString kIp = QStringLiteral("ip");
const QString kMode = QStringLiteral("mode");
const QString kGroupId = QStringLiteral("group_id");
const QString kOnSchedule = QStringLiteral("on_schedule");

bool isAbsent(const QVariant &value)
{
    return !value.isValid() || value.isNull();
}

QString textOf(const QVariant &value)
{
    return isAbsent(value) ? QString() : value.toString();
}

} // namespace

M7DeviceItem::M7DeviceItem(DevicePtr device)
    : m_device(std::move(device))
{
    m_columns = { kName, QStringLiteral("schedule"), QStringLiteral("status") };
}

QString M7DeviceItem::mode_prefix(const QVariant &mode, const QVariant &groupId)
{
    // The mode is tested before the group id, so a master that also has a group id still gets the
    // king. The test looks at the start of the text and ignores case: "Master 1" counts as well as
    // "master".
    if (!isAbsent(mode) && mode.toString().toLower().startsWith(QLatin1String("master")))
        return QStringLiteral("\u2654 ");
    if (!isEmptyValue(groupId))
        return QStringLiteral("\u2659 ");
    return {};
}

QVariant M7DeviceItem::schedule_label(const QVariant &onSchedule, const QVariant &groupId)
{
    // The group's own row shows the schedule of its first lamp, so a grouped lamp leaves this cell
    // empty.
    if (!isEmptyValue(groupId))
        return QString();
    return onSchedule;
}

QVariant M7DeviceItem::data(int column, int) const
{
    if (!m_device)
        return {};
    switch (column) {
    case 0:
        return nameText();
    case 1:
        return scheduleText();
    case 2:
        return m_device->get_status_text();
    default:
        return false;
    }
}

QVariant M7DeviceItem::nameText() const
{
    struct Fields {
        QString prefix;
        QString name;
        QVariant serial;
        QVariant ip;
    };
    // One lock for all fields: the info-update thread may be merging a record.
    const Fields f = m_device->withData([](const Data &data) {
        return Fields { mode_prefix(data.value(kMode), data.value(kGroupId)), textOf(data.value(kName)),
                        data.value(kSerial), data.value(kIp) };
    });
    if (!f.name.isEmpty())
        return f.prefix + f.name;
    const QString serial = textOf(f.serial);
    if (!serial.isEmpty())
        return f.prefix + QStringLiteral("Lamp #") + serial;
    Logging::plain(
        QStringLiteral("Failing lamp: %1, serial: %2").arg(Logging::defaultText(f.ip), Logging::defaultText(f.serial)));
    return f.prefix + QStringLiteral("Lamp #000.000.000");
}

QVariant M7DeviceItem::scheduleText() const
{
    return m_device->withData([](const Data &data) -> QVariant {
        const QVariant onSchedule = data.value(kOnSchedule);
        if (isAbsent(onSchedule))
            return QStringLiteral("N/A");
        return schedule_label(onSchedule, data.value(kGroupId));
    });
}

Qt::ItemFlags M7DeviceItem::flags(int) const
{
    if (m_device && m_device->get_enabled())
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return Qt::NoItemFlags;
}
