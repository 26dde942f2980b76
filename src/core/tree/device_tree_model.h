#pragma once

#include "core/lamps/quorv_device.h"
#include "core/tree/base_tree_item.h"

#include <QAbstractItemModel>
#include <memory>

// Exposes a tree of BaseTreeItems to views, with the device operations the
// rest of the program calls by device. Derived models supply the root and
// the items that stand for devices. GUI thread only.
class DeviceTreeModel : public QAbstractItemModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceTreeModel)

public:
    ~DeviceTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // Detaches the rows' items; announces nothing: callers wrap it in
    // beginRemoveRows/endRemoveRows. The items are released after the removal
    // has been announced as finished.
    bool removeRows(int position, int rows, const QModelIndex &parent = {}) override;

    // The index's item, or the root for an invalid index.
    BaseTreeItem *getItem(const QModelIndex &index) const;
    BaseTreeItem *rootItem() const { return m_rootItem.get(); }

    // Column-0 index of the first item (depth-first, pre-order) below `root`
    // whose device id is `h`; invalid when there is none.
    virtual QModelIndex findDevice(int h, const QModelIndex &root = {}) const;
    // Base form: one row for the device at the top of the root.
    virtual void appendDevice(const DevicePtr &device);
    // Removes the device's first row. A device without a row is left alone:
    // false, nothing announced.
    virtual bool removeDevice(const DevicePtr &device);

protected:
    DeviceTreeModel(std::unique_ptr<BaseTreeItem> root, QObject *parent);

    // The item that stands for a device in the base form of appendDevice.
    virtual std::unique_ptr<BaseTreeItem> createDeviceItem(const DevicePtr &device) const = 0;
    // Frees the items detached by removeRows; call after endRemoveRows.
    void releaseRemovedItems();

private:
    QModelIndex findDeviceBelow(BaseTreeItem *item, int h) const;

    std::unique_ptr<BaseTreeItem> m_rootItem;
    // Detached by removeRows, kept until the removal is over: views may still
    // reach them through the indexes being removed.
    BaseTreeItem::Children m_removedItems;
};
