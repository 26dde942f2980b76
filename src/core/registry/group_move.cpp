#include "core/registry/group_move.h"

#include "core/lamps/m7_utils.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/registry/device_updater.h"
#include "core/tree/m7_device_item.h"
#include "core/tree/m7_group_item.h"
#include "core/tree/m7_tree_model.h"

#include <exception>

using namespace Qt::StringLiterals;

GroupMove::Choice GroupMove::choose(const M7TreeModel *tree, const QString &typedName, const GroupId &chosen)
{
    Choice choice;
    if (!typedName.isEmpty()) {
        // A typed name of an existing group joins it instead of making a second one.
        const GroupId known = tree ? tree->getGroupID(typedName) : deviceGroups().getID(typedName);
        if (known && *known != 0) {
            choice.operation = GroupingThread::EXISTING;
            choice.targetId = known;
            choice.target = *known;
        } else {
            choice.operation = GroupingThread::NEW;
            choice.target = typedName;
        }
    } else if (chosen && *chosen != 0) {
        choice.operation = GroupingThread::EXISTING;
        choice.targetId = chosen;
        choice.target = *chosen;
    }
    return choice;
}

QList<DevicePtr> GroupMove::membersOf(M7TreeModel *tree, const GroupId &group)
{
    QList<DevicePtr> devices;
    const M7GroupItem *item = tree->getGroup(group);
    for (const auto &child : item->childItems())
        devices.append(child->device());
    return devices;
}

bool GroupMove::isLeader(const DevicePtr &lamp)
{
    return lamp->value(Field::mode).toString().toLower() == u"master"_s;
}

GroupingThread::ExistingGroup GroupMove::existingGroup(M7TreeModel *tree, qint64 group_id)
{
    GroupingThread::ExistingGroup existing;
    M7GroupItem *item = tree->getGroup(GroupId(group_id));
    existing.group_tree_item = item;
    existing.group_id = group_id;
    existing.master_ip = group_id_to_ip(group_id);
    const QString name = item->get_group_name();
    if (!name.isEmpty())
        existing.name = name;
    existing.members = membersOf(tree, group_id);
    existing.has_master = std::any_of(existing.members.cbegin(), existing.members.cend(), &isLeader);
    return existing;
}

GroupingThread::GroupMembers GroupMove::leftBehind(M7TreeModel *tree, const QList<DevicePtr> &lamps)
{
    GroupingThread::GroupMembers members;
    for (const DevicePtr &lamp : lamps) {
        if (!isLeader(lamp))
            continue;
        try {
            const qint64 id = group_ip_to_id(lamp->value(Field::multicastIP).toString());
            if (!members.contains(id))
                members.insert(id, membersOf(tree, id));
        } catch (const std::exception &) {
            // The thread reports the lamp; its group cannot be found without an address.
        }
    }
    return members;
}

void GroupMove::finish(M7TreeModel *tree, DeviceManager *manager, const QList<DevicePtr> &lamps,
                       const QList<qint64> &moved_group_ids)
{
    for (const DevicePtr &lamp : lamps) {
        if (tree)
            tree->removeDevice(lamp);
        if (manager)
            manager->remove_device(lamp);
    }
    fixMovedGroups(tree, manager, moved_group_ids);
    if (tree)
        tree->cleanupGroups();
}

void GroupMove::fixMovedGroups(M7TreeModel *tree, DeviceManager *manager, const QList<qint64> &moved_group_ids)
{
    // The grouping thread has given the lamps left behind their new master;
    // here the group's old entries go, so that the scan shows them afresh.
    for (const qint64 id : moved_group_ids) {
        const bool empty = !tree || tree->getGroup(GroupId(id))->childCount() == 0;
        if (empty && deviceGroups().contains(id))
            deviceGroups().remove(id);
        // Lets the pipeline put the lamps of that group into the tree again; the
        // updater takes the device manager's lock for it.
        if (manager && manager->device_updater())
            manager->device_updater()->remove_group(QVariant(id));
    }
}
