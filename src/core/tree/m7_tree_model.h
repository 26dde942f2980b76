#pragma once

#include "core/lamps/device_groups.h"
#include "core/tree/device_tree_model.h"
#include "core/tree/device_tree_sink.h"

#include <QHash>
#include <QList>
#include <QStringList>

class M7GroupItem;

// The lamp tree: one top-level row per lamp group (and one for the lamps in no
// group), the group's lamps below it. Rows hold no copies of lamp values;
// every cell is read from the device when a view asks. GUI thread only.
class M7TreeModel final : public DeviceTreeModel, public DeviceTreeSink {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(M7TreeModel)

public:
    static const QStringList &headers();

    explicit M7TreeModel(QObject *parent = nullptr);
    ~M7TreeModel() override;

    // The top-level group whose id equals `group_id` as a decimal number
    // (5 and "5" are one group; null, 0 and empty mean the lamps without a
    // group). A missing group is created as the last top-level row.
    M7GroupItem *getGroup(const QVariant &group_id);
    M7GroupItem *getGroup(const GroupId &group_id);
    QModelIndex getGroupIndex(const M7GroupItem *group) const;
    // The registry's id for a group name, or null.
    GroupId getGroupID(const QString &group_name) const;

    // A new lamp row at the end of the group the device's record names.
    void appendDevice(const DevicePtr &device) override;
    // The same for each device; lamps new to the tree are announced as one
    // insertion per group, which spares the views a pass per lamp.
    void appendDevices(const QList<DevicePtr> &devices) override;
    // Removes the device's first row, then the groups left empty.
    bool removeDevice(const DevicePtr &device) override;
    // Removes every group row without lamps, and its registry entry.
    void cleanupGroups();
    // Drops registry entries of groups that have no row.
    void cleanupDeviceGroups() override;
    // Over the whole tree, through the rows this model made (no walk over
    // ten thousand rows per lamp); below a given root, as the base searches.
    QModelIndex findDevice(int h, const QModelIndex &root = {}) const override;
    // Also forgets the lamp rows it detaches.
    bool removeRows(int position, int rows, const QModelIndex &parent = {}) override;

protected:
    std::unique_ptr<BaseTreeItem> createDeviceItem(const DevicePtr &device) const override;

private:
    void forgetRows(BaseTreeItem *item);

    // Lamp rows by device id, in the order they were appended.
    QHash<int, QList<BaseTreeItem *>> m_lampRows;
};
