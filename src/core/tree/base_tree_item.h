#pragma once

#include "core/lamps/quorv_device.h"

#include <QStringList>
#include <QVariant>
#include <Qt>
#include <memory>
#include <vector>

// One node of a device tree. Each item owns its children; the order of
// `childItems` is the row order the model reports.
class BaseTreeItem {
    Q_DISABLE_COPY_MOVE(BaseTreeItem)

public:
    using Children = std::vector<std::unique_ptr<BaseTreeItem>>;

    BaseTreeItem() = default;
    virtual ~BaseTreeItem();

    // The child at `row`, or null outside 0..childCount()-1.
    BaseTreeItem *child(int row) const;
    int childCount() const { return int(m_childItems.size()); }
    // Position among the parent's children (by identity); 0 when detached.
    int childNumber() const;
    BaseTreeItem *parent() const { return m_parentItem; }
    BaseTreeItem *parentItem() const { return m_parentItem; }
    const Children &childItems() const { return m_childItems; }
    // Header texts of the root; names of the columns of other items.
    const QStringList &columns() const { return m_columns; }

    // Takes ownership of `item` and inserts it at `position` (clamped to
    // 0..childCount()). Throws std::logic_error when this item has no children.
    BaseTreeItem *insertItem(int position, std::unique_ptr<BaseTreeItem> item);
    // Re-attaches an item: one that is already a child only gets its parent
    // link set again (order unchanged); a detached item passes its ownership
    // to this one; an item attached elsewhere is taken from its old parent.
    BaseTreeItem *insertItem(int position, BaseTreeItem *item);
    BaseTreeItem *addChild(std::unique_ptr<BaseTreeItem> item) { return insertItem(childCount(), std::move(item)); }
    // Detaches `count` children from `position` without destroying them: they
    // are appended to `detached`, whose owner decides when they go. False, and
    // nothing changed, for a negative position or a range past the last child.
    bool removeChildren(int position, int count, Children &detached);

    // The value shown in a column; empty unless an item type says otherwise.
    virtual QVariant data(int column, int role) const;
    virtual Qt::ItemFlags flags(int column) const;
    // The device an item stands for; null for items that stand for none.
    virtual const DevicePtr &device() const;

protected:
    // Items that must stay leaves answer false.
    virtual bool acceptsChildren() const { return true; }

    QStringList m_columns;

private:
    std::unique_ptr<BaseTreeItem> takeChild(BaseTreeItem *item);

    BaseTreeItem *m_parentItem = nullptr;
    Children m_childItems;
};
