#include "ui/lamp_item_delegate.h"

LampItemDelegate::LampItemDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
{
}

void LampItemDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    const bool selected = option->state & QStyle::State_Selected;
    option->font.setPixelSize(selected ? SELECTED_PIXELS : ITEM_PIXELS);
    // Top-level rows are the groups.
    option->font.setBold(selected || !index.parent().isValid());
    option->fontMetrics = QFontMetrics(option->font);
}

QSize LampItemDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // Columns are as wide as their usual text, rows as tall as a selected one.
    // The height is the same for every row: measured once.
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (m_rowHeight < 0) {
        QStyleOptionViewItem selected = option;
        selected.state |= QStyle::State_Selected;
        m_rowHeight = QStyledItemDelegate::sizeHint(selected, index).height();
    }
    size.setHeight(m_rowHeight);
    return size;
}
