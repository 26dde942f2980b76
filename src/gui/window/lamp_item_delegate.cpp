#include "gui/window/lamp_item_delegate.h"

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
    // Columns and rows as wide and tall as a selected one, so that selecting
    // neither elides nor shifts. The height is the same for every row: measured once.
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    QStyleOptionViewItem selected = option;
    selected.state |= QStyle::State_Selected;
    // Wide enough for the selected font too, or a selected row's text is elided.
    const QSize selectedSize = QStyledItemDelegate::sizeHint(selected, index);
    if (m_rowHeight < 0)
        m_rowHeight = selectedSize.height();
    size.setWidth(qMax(size.width(), selectedSize.width()));
    size.setHeight(m_rowHeight);
    return size;
}
