/*
 * Maps a tree of BaseTreeItems to Qt model indexes, each carrying a raw pointer to its item. The
 * root has no index of its own: an invalid index stands for it, and getItem translates between the
 * two. Cell contents, flags and header texts are left to the items. Removal has two stages:
 * removeRows moves items into m_removedItems, and releaseRemovedItems destroys them after the
 * views have been told, so pointers in the indexes stay usable meanwhile.
 */
#include "core/tree/device_tree_model.h"

DeviceTreeModel::DeviceTreeModel(std::unique_ptr<BaseTreeItem> root, QObject *parent)
    : QAbstractItemModel(parent)
    , m_rootItem(std::move(root))
{
    // Rows removed by someone who does not release them: free them once the
    // removal's notification has reached everybody.
    connect(this, &QAbstractItemModel::rowsRemoved, this, &DeviceTreeModel::releaseRemovedItems, Qt::QueuedConnection);
}

DeviceTreeModel::~DeviceTreeModel() = default;

QModelIndex DeviceTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (!hasIndex(row, column, parent))
        return {};
    BaseTreeItem *child = getItem(parent)->child(row);
    if (!child)
        return {};
    return createIndex(row, column, child);
}

QModelIndex DeviceTreeModel::parent(const QModelIndex &index) const
{
    if (!index.isValid())
        return {};
    BaseTreeItem *parentItem = getItem(index)->parentItem();
    // Top-level items answer with an invalid index, because the root is not a row.
    if (!parentItem || parentItem == m_rootItem.get())
        return {};
    return createIndex(parentItem->childNumber(), 0, parentItem);
}

int DeviceTreeModel::rowCount(const QModelIndex &parent) const
{
    // Children hang off column 0 only: parent() always answers column 0, and
    // rows under another column would have a parent they cannot name.
    if (parent.column() > 0)
        return 0;
    return getItem(parent)->childCount();
}

int DeviceTreeModel::columnCount(const QModelIndex &) const
{
    // The root's columns set the width for the whole tree, whatever the parent.
    return int(m_rootItem->columns().size());
}

QVariant DeviceTreeModel::data(const QModelIndex &index, int role) const
{
    // Other roles, such as fonts or colours, get an empty value, so items are asked only for text.
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    return getItem(index)->data(index.column(), role);
}

Qt::ItemFlags DeviceTreeModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return getItem(index)->flags(index.column());
}

QVariant DeviceTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Header texts come from the root's data(), so the root type has to answer for each column.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return m_rootItem->data(section, role);
    return {};
}

bool DeviceTreeModel::removeRows(int position, int rows, const QModelIndex &parent)
{
    return getItem(parent)->removeChildren(position, rows, m_removedItems);
}

BaseTreeItem *DeviceTreeModel::getItem(const QModelIndex &index) const
{
    if (index.isValid()) {
        if (auto *item = static_cast<BaseTreeItem *>(index.internalPointer()))
            return item;
    }
    return m_rootItem.get();
}

QModelIndex DeviceTreeModel::findDevice(int h, const QModelIndex &root) const
{
    return findDeviceBelow(getItem(root), h);
}

QModelIndex DeviceTreeModel::findDeviceBelow(BaseTreeItem *item, int h) const
{
    const int count = item->childCount();
    for (int row = 0; row < count; ++row) {
        BaseTreeItem *child = item->child(row);
        const DevicePtr &device = child->device();
        // The item itself is tested before its children, which gives the pre-order; the first hit
        // ends the search at each level.
        if (device && device->id() == h)
            return createIndex(row, 0, child);
        if (child->childCount() > 0) {
            const QModelIndex hit = findDeviceBelow(child, h);
            if (hit.isValid())
                return hit;
        }
    }
    return {};
}

void DeviceTreeModel::appendDevice(const DevicePtr &device)
{
    if (!device)
        return;
    // The announced row has to match the insert position below. Since both are 0, the newest
    // device comes first.
    beginInsertRows(QModelIndex(), 0, 0);
    m_rootItem->insertItem(0, createDeviceItem(device));
    endInsertRows();
}

bool DeviceTreeModel::removeDevice(const DevicePtr &device)
{
    if (!device)
        return false;
    // The match is by id, so a different DevicePtr with the same id removes the row too.
    const QModelIndex index = findDevice(device->id());
    if (!index.isValid())
        return false;
    // Taken before the removal, which clears the item's link to its parent.
    const QModelIndex parentIndex = index.parent();
    const int row = index.row();
    beginRemoveRows(parentIndex, row, row);
    removeRows(row, 1, parentIndex);
    endRemoveRows();
    // endRemoveRows has also queued this call through rowsRemoved; the later run then finds
    // nothing left from this removal.
    releaseRemovedItems();
    return true;
}

void DeviceTreeModel::releaseRemovedItems()
{
    // Moved out first: an item's destructor may drop the last owner of a device.
    BaseTreeItem::Children released;
    // The items are destroyed when `released` goes out of scope. By then m_removedItems is empty,
    // so a nested call does not meet the same items.
    released.swap(m_removedItems);
}
