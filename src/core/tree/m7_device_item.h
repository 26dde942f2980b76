#pragma once

#include "core/tree/base_tree_item.h"

// One lamp row of the lamp tree. It shares the ownership of its device, so a
// row that outlives the device's registry entry still reads a live record.
// Every cell is read from the record when asked for; a lamp row has no children.
class M7DeviceItem final : public BaseTreeItem {
public:
    explicit M7DeviceItem(DevicePtr device);

    const DevicePtr &device() const override { return m_device; }

    // "♔ " for a master, "♙ " for a follower (a lamp with a group id), else empty.
    static QString mode_prefix(const QVariant &mode, const QVariant &groupId);
    // Empty text for a grouped lamp, its schedule state otherwise.
    static QVariant schedule_label(const QVariant &onSchedule, const QVariant &groupId);
    // A lamp's on_schedule as text: the text M7 lamps report, or "Running" /
    // "Stopped" for the boolean of OV and WK lamps.
    static QVariant schedule_state(const QVariant &onSchedule);

    QVariant data(int column, int role) const override;
    Qt::ItemFlags flags(int column) const override;

protected:
    bool acceptsChildren() const override { return false; }

private:
    QVariant nameText() const;
    QVariant scheduleText() const;

    DevicePtr m_device;
};
