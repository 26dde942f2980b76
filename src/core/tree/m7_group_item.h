#pragma once

#include "core/lamps/device_groups.h"
#include "core/tree/base_tree_item.h"

// One top-level row of the lamp tree: a lamp group, or the lamps without one
// (null id). Its children are lamp items.
class M7GroupItem final : public BaseTreeItem {
public:
    // A false-valued id (0) is stored as null. A non-null id not yet in the
    // group-name registry is registered there without a name.
    explicit M7GroupItem(const GroupId &group_id);

    const GroupId &group_id() const { return m_groupId; }
    // "Undefined group" for the null id; otherwise the registry's name (empty
    // while the registry has none).
    QString get_group_name() const;

    QVariant data(int column, int role) const override;
    Qt::ItemFlags flags(int column) const override;

private:
    QVariant groupStatus() const;

    GroupId m_groupId;
};
