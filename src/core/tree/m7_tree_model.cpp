/*
 * Builds and changes the two-level lamp tree, groups on top and lamps below. Lamps enter through
 * appendDevice or appendDevices, which find or create the group row and record each new lamp row
 * in m_lampRows. That index answers findDevice and tells a new lamp from one that moves, so each
 * removal has to pass through removeRows, which takes the rows out of it. Group rows left empty
 * are removed afterwards, together with their entries in the group registry.
 */
#include "core/tree/m7_tree_model.h"

#include "core/record_fields.h"
#include "core/tree/m7_device_item.h"
#include "core/tree/m7_group_item.h"
#include "core/tree/m7_tree_root.h"

#include <QSet>
#include <algorithm>
#include <vector>

namespace {

// Group ids arrive as numbers or as their decimal text; anything that is not
// a whole number, like zero and absent values, stands for no group.
GroupId groupIdOf(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    bool ok = false;
    // Reading through text makes 5 and " 5 " the same group, while "5.5" fails to parse and gives
    // no group.
    const qint64 id = value.toString().trimmed().toLongLong(&ok);
    if (!ok || id == 0)
        return std::nullopt;
    return id;
}

} // namespace

const QStringList &M7TreeModel::headers()
{
    static const QStringList texts = { QStringLiteral("Name"), QStringLiteral("Schedule"), QStringLiteral("Status") };
    return texts;
}

M7TreeModel::M7TreeModel(QObject *parent)
    : DeviceTreeModel(std::make_unique<M7TreeRoot>(headers()), parent)
{
}

M7TreeModel::~M7TreeModel() = default;

M7GroupItem *M7TreeModel::getGroup(const QVariant &group_id)
{
    return getGroup(groupIdOf(group_id));
}

M7GroupItem *M7TreeModel::getGroup(const GroupId &group_id)
{
    // M7GroupItem stores 0 as null, so a search for 0 would find nothing and add another row on
    // each call.
    const GroupId wanted = (group_id && *group_id == 0) ? std::nullopt : group_id;
    BaseTreeItem *root = rootItem();
    for (const std::unique_ptr<BaseTreeItem> &child : root->childItems()) {
        auto *group = dynamic_cast<M7GroupItem *>(child.get());
        if (group && group->group_id() == wanted)
            return group;
    }
    auto group = std::make_unique<M7GroupItem>(wanted);
    const int row = root->childCount();
    // Qt needs the announcement before the child is added; the new row's number equals the old
    // child count.
    beginInsertRows(QModelIndex(), row, row);
    auto *added = static_cast<M7GroupItem *>(root->addChild(std::move(group)));
    endInsertRows();
    return added;
}

QModelIndex M7TreeModel::getGroupIndex(const M7GroupItem *group) const
{
    // An invalid index also stands for the root, so callers must not take the result for null as a
    // group's position.
    if (!group)
        return {};
    return index(group->childNumber(), 0, QModelIndex());
}

GroupId M7TreeModel::getGroupID(const QString &group_name) const
{
    return deviceGroups().getID(group_name);
}

void M7TreeModel::appendDevice(const DevicePtr &device)
{
    if (!device)
        return;
    // A lamp appended again has changed its group: move it rather than show
    // it in two groups.
    bool moved = false;
    // Ends when the index no longer lists the lamp or the base finds no row to remove. The base
    // version is called because this class's own would drop an emptied group at once, even when
    // the lamp returns to it.
    while (m_lampRows.contains(device->id()) && DeviceTreeModel::removeDevice(device))
        moved = true;
    M7GroupItem *group = getGroup(device->value(Field::group_id));
    const int row = group->childCount();
    beginInsertRows(getGroupIndex(group), row, row);
    m_lampRows[device->id()].append(group->addChild(createDeviceItem(device)));
    endInsertRows();
    // Runs after the insertion, so a lamp appended again to a group it had to itself keeps that
    // group row.
    if (moved)
        cleanupGroups();
}

void M7TreeModel::appendDevices(const QList<DevicePtr> &devices)
{
    // New lamps by group, in order; lamps that move, or come twice, one by one.
    std::vector<std::pair<GroupId, QList<DevicePtr>>> byGroup;
    // Ids waiting in byGroup, which m_lampRows does not list yet.
    QSet<int> batched;
    const auto flush = [&] {
        for (auto &[groupId, lamps] : byGroup) {
            M7GroupItem *group = getGroup(groupId);
            const int first = group->childCount();
            // The last row is inclusive: three lamps added to a group of four take rows 4 to 6.
            beginInsertRows(getGroupIndex(group), first, first + int(lamps.size()) - 1);
            for (const DevicePtr &lamp : std::as_const(lamps))
                m_lampRows[lamp->id()].append(group->addChild(createDeviceItem(lamp)));
            endInsertRows();
        }
        byGroup.clear();
        batched.clear();
    };
    for (const DevicePtr &device : devices) {
        if (!device)
            continue;
        if (m_lampRows.contains(device->id()) || batched.contains(device->id())) {
            // The batch goes in first, so that appendDevice finds the earlier row of a repeated
            // lamp. For A and C in group 1, B in group 2, then A again, two insertions are made
            // before A moves to the end of its group.
            flush();
            appendDevice(device);
            continue;
        }
        const GroupId groupId = groupIdOf(device->value(Field::group_id));
        auto it =
            std::find_if(byGroup.begin(), byGroup.end(), [&](const auto &entry) { return entry.first == groupId; });
        if (it == byGroup.end())
            it = byGroup.insert(byGroup.end(), { groupId, {} });
        it->second.append(device);
        batched.insert(device->id());
    }
    flush();
}

bool M7TreeModel::removeDevice(const DevicePtr &device)
{
    if (!DeviceTreeModel::removeDevice(device))
        return false;
    cleanupGroups();
    return true;
}

void M7TreeModel::cleanupGroups()
{
    // Collected first, because removing rows changes the child list being walked.
    std::vector<M7GroupItem *> empty;
    for (const std::unique_ptr<BaseTreeItem> &child : rootItem()->childItems()) {
        auto *group = dynamic_cast<M7GroupItem *>(child.get());
        if (group && group->childCount() == 0)
            empty.push_back(group);
    }
    for (M7GroupItem *group : empty) {
        // Copied while the item is still there; the registry entry is removed after the item is
        // released.
        const GroupId id = group->group_id();
        // Asked for each group anew, since earlier removals shift the rows: with empty groups at
        // rows 1 and 3, the second is at row 2 by its turn.
        const int row = group->childNumber();
        beginRemoveRows(QModelIndex(), row, row);
        removeRows(row, 1, QModelIndex());
        endRemoveRows();
        releaseRemovedItems();
        // The registry keeps the "Independent lamps" entry whatever is asked.
        deviceGroups().remove(id);
    }
}

// A group row counts as shown even with no lamps, so it keeps its entry. The null id is skipped.
void M7TreeModel::cleanupDeviceGroups()
{
    std::vector<GroupId> shown;
    for (const std::unique_ptr<BaseTreeItem> &child : rootItem()->childItems()) {
        if (auto *group = dynamic_cast<M7GroupItem *>(child.get()))
            shown.push_back(group->group_id());
    }
    for (const GroupId &key : deviceGroups().keys()) {
        if (key && std::find(shown.begin(), shown.end(), key) == shown.end())
            deviceGroups().remove(key);
    }
}

QModelIndex M7TreeModel::findDevice(int h, const QModelIndex &root) const
{
    if (root.isValid())
        return DeviceTreeModel::findDevice(h, root);
    const auto it = m_lampRows.constFind(h);
    if (it == m_lampRows.constEnd() || it->isEmpty())
        return {};
    // The first row in tree order: groups by row, then lamps by row.
    BaseTreeItem *first = nullptr;
    std::pair<int, int> firstAt;
    for (BaseTreeItem *item : *it) {
        // Pairs compare the group's row first: a lamp at (0, 7) comes before one at (1, 0).
        const std::pair<int, int> at { item->parent() ? item->parent()->childNumber() : 0, item->childNumber() };
        if (!first || at < firstAt) {
            first = item;
            firstAt = at;
        }
    }
    return createIndex(firstAt.second, 0, first);
}

bool M7TreeModel::removeRows(int position, int rows, const QModelIndex &parent)
{
    BaseTreeItem *item = getItem(parent);
    // With five children, position 3 accepts two rows and refuses three. Nothing is forgotten when
    // the range is refused.
    if (position < 0 || rows < 0 || position + rows > item->childCount())
        return false;
    // Done before the base detaches the rows, while they can still be reached by number.
    for (int row = position; row < position + rows; ++row)
        forgetRows(item->child(row));
    return DeviceTreeModel::removeRows(position, rows, parent);
}

// Goes down through the children, so removing a group row also forgets the lamps below it.
void M7TreeModel::forgetRows(BaseTreeItem *item)
{
    if (const DevicePtr &device = item->device()) {
        const auto it = m_lampRows.find(device->id());
        if (it != m_lampRows.end()) {
            it->removeAll(item);
            // An empty list must not stay: appendDevice and appendDevices take the mere presence
            // of the key to mean that the lamp has a row.
            if (it->isEmpty())
                m_lampRows.erase(it);
        }
    }
    for (const std::unique_ptr<BaseTreeItem> &child : item->childItems())
        forgetRows(child.get());
}

std::unique_ptr<BaseTreeItem> M7TreeModel::createDeviceItem(const DevicePtr &device) const
{
    return std::make_unique<M7DeviceItem>(device);
}
