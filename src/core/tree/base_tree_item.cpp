/*
 * Keeps a tree in which parents own their children through unique_ptr and children point back
 * through a raw m_parentItem. Both sides have to change together: insertItem sets the link as it
 * stores an item, while removeChildren and takeChild clear it as they hand ownership out. The
 * raw-pointer insertItem first settles who owns the item, then passes it to the owning overload.
 */
#include "core/tree/base_tree_item.h"

#include <algorithm>
#include <stdexcept>

BaseTreeItem::~BaseTreeItem() = default;

BaseTreeItem *BaseTreeItem::child(int row) const
{
    if (row < 0 || row >= childCount())
        return nullptr;
    return m_childItems[size_t(row)].get();
}

int BaseTreeItem::childNumber() const
{
    if (!m_parentItem)
        return 0;
    const Children &siblings = m_parentItem->m_childItems;
    const auto it = std::find_if(siblings.begin(), siblings.end(),
                                 [this](const std::unique_ptr<BaseTreeItem> &s) { return s.get() == this; });
    // 0 also stands for an item its parent does not list, so it does not prove that the item is
    // the first child.
    return it == siblings.end() ? 0 : int(it - siblings.begin());
}

BaseTreeItem *BaseTreeItem::insertItem(int position, std::unique_ptr<BaseTreeItem> item)
{
    if (!item)
        return nullptr;
    if (!acceptsChildren())
        throw std::logic_error("This item cannot hold children");
    // With three children, position 7 becomes 3 (append) and -1 becomes 0.
    position = std::clamp(position, 0, childCount());
    BaseTreeItem *raw = item.get();
    raw->m_parentItem = this;
    m_childItems.insert(m_childItems.begin() + position, std::move(item));
    return raw;
}

BaseTreeItem *BaseTreeItem::insertItem(int position, BaseTreeItem *item)
{
    if (!item)
        return nullptr;
    const bool isChild = std::any_of(m_childItems.begin(), m_childItems.end(),
                                     [item](const std::unique_ptr<BaseTreeItem> &c) { return c.get() == item; });
    if (isChild) {
        item->m_parentItem = this;
        return item;
    }
    std::unique_ptr<BaseTreeItem> owned;
    if (item->m_parentItem)
        owned = item->m_parentItem->takeChild(item);
    // Adopts the bare pointer when no parent gave it up, so the caller must not keep another owner
    // for it.
    if (!owned)
        owned.reset(item);
    return insertItem(position, std::move(owned));
}

bool BaseTreeItem::removeChildren(int position, int count, Children &detached)
{
    // Of three children, position 1 with count 2 passes and position 2 with count 2 is refused;
    // count 0 succeeds and moves nothing.
    if (position < 0 || count < 0 || position + count > childCount())
        return false;
    const auto first = m_childItems.begin() + position;
    const auto last = first + count;
    for (auto it = first; it != last; ++it) {
        (*it)->m_parentItem = nullptr;
        detached.push_back(std::move(*it));
    }
    m_childItems.erase(first, last);
    return true;
}

std::unique_ptr<BaseTreeItem> BaseTreeItem::takeChild(BaseTreeItem *item)
{
    const auto it = std::find_if(m_childItems.begin(), m_childItems.end(),
                                 [item](const std::unique_ptr<BaseTreeItem> &c) { return c.get() == item; });
    if (it == m_childItems.end())
        return nullptr;
    // Moved out before the erase, which would otherwise destroy the item.
    std::unique_ptr<BaseTreeItem> owned = std::move(*it);
    m_childItems.erase(it);
    owned->m_parentItem = nullptr;
    return owned;
}

QVariant BaseTreeItem::data(int, int) const
{
    return {};
}

Qt::ItemFlags BaseTreeItem::flags(int) const
{
    return Qt::NoItemFlags;
}

const DevicePtr &BaseTreeItem::device() const
{
    // The function returns a reference, so the null pointer has to outlive the call.
    static const DevicePtr none;
    return none;
}
