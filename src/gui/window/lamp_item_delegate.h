#pragma once

#include <QStyledItemDelegate>

// The lamp tree's text sizes, which the style sheet cannot give item rows:
// 12-pixel rows, group rows in bold, selected rows 18 pixels bold. Every row
// is as tall as a selected one, so selecting never shifts the rows below;
// columns are as wide as their selected text.
class LampItemDelegate final : public QStyledItemDelegate {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LampItemDelegate)

public:
    static constexpr int ITEM_PIXELS = 12;
    static constexpr int SELECTED_PIXELS = 18;

    explicit LampItemDelegate(QObject *parent = nullptr);

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;

private:
    mutable int m_rowHeight = -1;
};
