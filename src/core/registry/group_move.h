#pragma once

#include "core/lamps/grouping_thread.h"

#include <QList>
#include <QString>
#include <QVariant>

class DeviceManager;
class M7TreeModel;

// What a group move needs before and after its grouping thread, from the lamp
// tree and the registry: which move a target names, the group a move joins,
// the lamps its leaders leave behind, and the clean-up once it is done. The
// group page and commissioning plans move lamps through these, on the GUI
// thread, so both keep the same master rules.
class GroupMove final {
public:
    struct Choice {
        QString operation = GroupingThread::INDEPENDENT;
        // The group id for "EXISTING", the name for "NEW", nothing for "INDEPENDENT".
        QVariant target;
        GroupId targetId;
    };

    // A typed name wins: the name of a group the registry knows joins it, any
    // other name makes a new group. Without one, a chosen group id joins that
    // group, and no group (or 0) makes the lamps independent.
    static Choice choose(const M7TreeModel *tree, const QString &typedName, const GroupId &chosen);

    static QList<DevicePtr> membersOf(M7TreeModel *tree, const GroupId &group);
    static bool isLeader(const DevicePtr &lamp);
    // The group an "EXISTING" move joins, as the tree shows it now.
    static GroupingThread::ExistingGroup existingGroup(M7TreeModel *tree, qint64 group_id);
    // The lamps staying behind in each group a moved leader leads.
    static GroupingThread::GroupMembers leftBehind(M7TreeModel *tree, const QList<DevicePtr> &lamps);

    // After the thread: the lamps it sent commands to leave the tree and the
    // registry, so that the next scan shows them under their new groups; groups
    // whose master left are forgotten where nothing remains of them.
    static void finish(M7TreeModel *tree, DeviceManager *manager, const QList<DevicePtr> &lamps,
                       const QList<qint64> &moved_group_ids);
    static void fixMovedGroups(M7TreeModel *tree, DeviceManager *manager, const QList<qint64> &moved_group_ids);
};
