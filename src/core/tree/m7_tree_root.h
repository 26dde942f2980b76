#pragma once

#include "core/tree/base_tree_item.h"

// The invisible root of the lamp tree: holds the header texts, and the group
// items as its children.
class M7TreeRoot final : public BaseTreeItem {
public:
    explicit M7TreeRoot(const QStringList &headers);

    // The header text of the column, whatever the role.
    QVariant data(int column, int role) const override;
};
