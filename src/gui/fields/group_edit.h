#pragma once

#include "gui/fields/selection_edit.h"

#include <QString>
#include <optional>
#include <utility>
#include <vector>

// The target group of a move: a fixed list of the registry's groups. The value
// is the group id as text; "Independent lamps" (no id) carries a marker text
// that no group id can take.
class GroupEdit final : public SelectionEdit {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GroupEdit)

public:
    static constexpr int MIN_WIDTH = 200;
    static inline const QString INDEPENDENT_MARKER = QStringLiteral("<independent>");

    GroupEdit(QFormLayout *form, QLabel *label, QWidget *parent);
    ~GroupEdit() override;

    // A group id as the registry keys it: absent for "Independent lamps".
    using Id = std::optional<qint64>;
    // A group's name; absent while it is not known.
    using Name = std::optional<QString>;

    std::optional<QVariant> validate(const QVariant &value) const override { return value; }

    // The item data of a group id, and back (the marker and any text that is
    // not a number give no id).
    static QString groupText(const Id &id);
    static Id groupOf(const QVariant &value);
    // (group id, name) pairs as the registry lists them.
    void setGroups(const std::vector<std::pair<Id, Name>> &groups);

protected:
    QString itemText(const Option &option) const override;
    QVariant itemData(const Option &option) const override;
    QVariant typedValue() const override;
};
