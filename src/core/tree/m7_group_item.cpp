#include "core/tree/m7_group_item.h"

#include "core/record_fields.h"
#include "core/tree/m7_device_item.h"

namespace {

GroupId normalized(const GroupId &id)
{
    if (id && *id == 0)
        return std::nullopt;
    return id;
}

} // namespace

M7GroupItem::M7GroupItem(const GroupId &group_id)
    : m_groupId(normalized(group_id))
{
    if (m_groupId)
        deviceGroups().storeIfAbsent(m_groupId, std::nullopt);
}

QString M7GroupItem::get_group_name() const
{
    if (!m_groupId)
        return QStringLiteral("Undefined group");
    return deviceGroups().get(m_groupId).value_or(QString());
}

QVariant M7GroupItem::data(int column, int role) const
{
    switch (column) {
    case 0:
        if (!m_groupId)
            return QStringLiteral("Independent lamps");
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return get_group_name();
        return {};
    case 1:
        if (!m_groupId || childCount() == 0)
            return QString();
        if (const DevicePtr &first = child(0)->device())
            return M7DeviceItem::schedule_state(first->value(Field::on_schedule));
        return QString();
    case 2:
        if (!m_groupId || childCount() == 0)
            return QString();
        return groupStatus();
    default:
        return {};
    }
}

// The first lamp status that is not "ok" (any case), else the last lamp's
// "ok" with its own case. Lamps that have no status text yet (not fetched, or
// cleared while they were away) are passed over: they tell nothing either way,
// and their own rows show their state.
QVariant M7GroupItem::groupStatus() const
{
    static const int STATUS = Data::indexOf(Field::status);
    QString last;
    for (const std::unique_ptr<BaseTreeItem> &lamp : childItems()) {
        const DevicePtr &device = lamp->device();
        if (!device)
            continue;
        const QVariant status = device->withData([](const Data &data) { return data.at(STATUS); });
        if (!status.isValid() || status.isNull())
            continue;
        const QString text = status.toString();
        if (text.isEmpty())
            continue;
        if (text.compare(QLatin1String("ok"), Qt::CaseInsensitive) != 0)
            return text;
        last = text;
    }
    return last;
}

Qt::ItemFlags M7GroupItem::flags(int) const
{
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}
