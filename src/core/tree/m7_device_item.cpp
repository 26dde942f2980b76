/*
 * Builds the three cells of a lamp row from its device's record: name with a role mark, schedule
 * and status. data() picks the cell by column; nameText and scheduleText read the record through
 * withData, using field positions that fields() looks up once. The static helpers turn raw values
 * into text without needing an item, and the group row uses schedule_state as well.
 */
#include "core/tree/m7_device_item.h"

#include "core/logging.h"
#include "core/record_fields.h"

namespace {

// Read for every cell the views ask for: looked up once, on first use.
struct Fields {
    int name = Data::indexOf(Field::name);
    int serial_nr = Data::indexOf(Field::serial_nr);
    int ip = Data::indexOf(Field::ip);
    int mode = Data::indexOf(Field::mode);
    int group_id = Data::indexOf(Field::group_id);
    int on_schedule = Data::indexOf(Field::on_schedule);
};

const Fields &fields()
{
    static const Fields indexes;
    return indexes;
}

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
    // The order matches the column numbers in data().
    m_columns = { Field::name, QStringLiteral("schedule"), Field::status };
}

QString M7DeviceItem::mode_prefix(const QVariant &mode, const QVariant &groupId)
{
    // The mode is tested first, so a master that also has a group id gets the master mark. Any
    // case and any ending will do: "Master" and "MASTER 1" both count.
    if (!isAbsent(mode) && mode.toString().toLower().startsWith(QLatin1String("master")))
        return QStringLiteral("\u2654 ");
    if (!isEmptyValue(groupId))
        return QStringLiteral("\u2659 ");
    return {};
}

QVariant M7DeviceItem::schedule_label(const QVariant &onSchedule, const QVariant &groupId)
{
    if (!isEmptyValue(groupId))
        return QString();
    return schedule_state(onSchedule);
}

QVariant M7DeviceItem::schedule_state(const QVariant &onSchedule)
{
    // Tests the stored type rather than converting: toBool() on the text "Stopped" would give true
    // and show "Running".
    if (onSchedule.metaType() == QMetaType::fromType<bool>())
        return onSchedule.toBool() ? QStringLiteral("Running") : QStringLiteral("Stopped");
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
    struct Name {
        QString prefix;
        QString name;
        QVariant serial;
        QVariant ip;
    };
    // One lock for all fields: the info-update thread may be merging a record.
    const Fields &at = fields();
    // Copies the values out so that the text is built, and a failure logged, after withData has
    // returned.
    const Name f = m_device->withData([&at](const Data &data) {
        return Name { mode_prefix(data.at(at.mode), data.at(at.group_id)), textOf(data.at(at.name)),
                      data.at(at.serial_nr), data.at(at.ip) };
    });
    if (!f.name.isEmpty())
        return f.prefix + f.name;
    const QString serial = textOf(f.serial);
    // A master without a name but with serial 123 shows as "♔ Lamp #123".
    if (!serial.isEmpty())
        return f.prefix + QStringLiteral("Lamp #") + serial;
    // Reached when name and serial are both missing, and logged each time the cell is read in that
    // state.
    Logging::plain(
        QStringLiteral("Failing lamp: %1, serial: %2").arg(Logging::defaultText(f.ip), Logging::defaultText(f.serial)));
    return f.prefix + QStringLiteral("Lamp #000.000.000");
}

QVariant M7DeviceItem::scheduleText() const
{
    const Fields &at = fields();
    return m_device->withData([&at](const Data &data) -> QVariant {
        const QVariant &onSchedule = data.at(at.on_schedule);
        // Comes before the group check, so a grouped lamp without a schedule value shows "N/A"
        // rather than an empty cell.
        if (isAbsent(onSchedule))
            return QStringLiteral("N/A");
        return schedule_label(onSchedule, data.at(at.group_id));
    });
}

Qt::ItemFlags M7DeviceItem::flags(int) const
{
    // A disabled device keeps its row, but the row can be neither selected nor used.
    if (m_device && m_device->get_enabled())
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return Qt::NoItemFlags;
}
