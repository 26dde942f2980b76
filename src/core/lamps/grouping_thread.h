#pragma once

#include "core/lamps/device_groups.h"
#include "core/lamps/m7_device.h"
#include "core/lamps/quorv_device.h"
#include "core/logging.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QThread>
#include <QVariant>
#include <atomic>
#include <optional>

class M7GroupItem;

// Moves lamps into a group, into a new group or out of every group, one lamp
// after the other with blocking lamp commands, and then gives the groups whose
// master left a new master. Always ends with `done`, whatever a lamp does:
// the form's progress dialog waits for it.
class GroupingThread final : public QThread, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GroupingThread)

public:
    static inline const QString INDEPENDENT = QStringLiteral("INDEPENDENT");
    static inline const QString EXISTING = QStringLiteral("EXISTING");
    static inline const QString NEW = QStringLiteral("NEW");

    // The group an "EXISTING" move joins, as the tree showed it at Save.
    // Owned by the thread once it runs.
    struct ExistingGroup {
        // Never read on the thread; kept for the form.
        const M7GroupItem *group_tree_item = nullptr;
        GroupId group_id;
        QString master_ip;
        // The registry's name; absent when the registry has none.
        std::optional<QString> name;
        bool has_master = false;
        // The group's lamps at Save: they follow the new master of a group that had none.
        QList<DevicePtr> members;
    };

    // Lamps of each group a selected master leaves, by group id, as the tree
    // showed them at Save; the thread picks the new master among those that stay.
    using GroupMembers = QHash<qint64, QList<DevicePtr>>;

    // `target`: the group id for "EXISTING", the name for "NEW", nothing for "INDEPENDENT".
    GroupingThread(const QList<DevicePtr> &lamps, const QString &operation, const QVariant &target,
                   const ExistingGroup &existing, const GroupMembers &members, QObject *parent = nullptr);
    ~GroupingThread() override;

    // Lamps that could not be moved, each once: a command got no usable reply
    // (no answer or an error status), or the lamp could not take the move.
    // After `done`.
    int errors() const { return m_errors.load(); }
    // Those lamps themselves. After `done`, on the thread that waited for it.
    QList<DevicePtr> failedLamps() const { return m_failed; }

    // The "Group" tag of a group without a name.
    static QString fallbackName(qint64 group_id);
    // A record's group id, or nothing for a lamp in no group (absent, 0 or the fetcher's -1).
    static GroupId groupIdOf(const DevicePtr &lamp);
    // Whether the lamp already is where the move would put it.
    static bool alreadyThere(const DevicePtr &lamp, const QString &operation, const GroupId &target);

Q_SIGNALS:
    void update_progress(int progress, int total);
    // The lamps that were sent commands (moved ones and those of repaired
    // groups) and the groups whose master moved away, each id once.
    void done(const QList<DevicePtr> &lamps, const QList<qint64> &moved_group_ids);

protected:
    void run() override;
    QString log_pre() const override { return QStringLiteral("[GroupingThread]"); }

private:
    void moveLamp(const DevicePtr &lamp);
    void repairGroups();
    void followNewMaster();
    // Sends "master" to a lamp and gives its group address; nothing when the
    // lamp has no usable multicast address (then it is not made master).
    std::optional<QString> makeMaster(const DevicePtr &lamp, M7Device *device);
    // A callback for the lamp's commands that counts the lamp when one fails.
    M7Device::Callback noteFailure(const DevicePtr &lamp);
    void failed(const DevicePtr &lamp);
    void handled(const DevicePtr &lamp);
    bool isHandled(const DevicePtr &lamp) const;

    QList<DevicePtr> m_lamps;
    QString m_operation;
    QVariant m_target;
    ExistingGroup m_existing;
    GroupMembers m_members;

    // The new group's master address and id, once a lamp leads it.
    std::optional<QString> m_newMasterIp;
    GroupId m_newGroupId;
    // Set when a masterless "EXISTING" group got its master in this run.
    std::optional<qint64> m_replacedGroupId;
    QList<DevicePtr> m_handled;
    QList<DevicePtr> m_failed;
    QList<qint64> m_movedGroupIds;
    std::atomic<int> m_errors { 0 };
};
