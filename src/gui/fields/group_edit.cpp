#include "gui/fields/group_edit.h"

#include <QComboBox>

GroupEdit::GroupEdit(QFormLayout *form, QLabel *label, QWidget *parent)
    : SelectionEdit(form, label, parent)
{
    comboBox()->setEditable(false);
    comboBox()->setMinimumWidth(MIN_WIDTH);
}

GroupEdit::~GroupEdit() = default;

QString GroupEdit::groupText(const Id &id)
{
    return id ? QString::number(*id) : INDEPENDENT_MARKER;
}

GroupEdit::Id GroupEdit::groupOf(const QVariant &value)
{
    const std::optional<qlonglong> number = parseWhole(textOf(value));
    if (!number)
        return std::nullopt;
    return *number;
}

QString GroupEdit::itemText(const Option &option) const
{
    return option.second.isEmpty() ? textOf(itemData(option)) : option.second;
}

QVariant GroupEdit::itemData(const Option &option) const
{
    if (!option.first.isValid() || textOf(option.first) == INDEPENDENT_MARKER)
        return INDEPENDENT_MARKER;
    return textOf(option.first);
}

QVariant GroupEdit::typedValue() const
{
    return comboBox()->currentText();
}

void GroupEdit::setGroups(const std::vector<std::pair<Id, Name>> &groups)
{
    QList<Option> options;
    for (const auto &[id, name] : groups)
        options.append({ id ? QVariant(*id) : QVariant(), name.value_or(QString()) });
    setOptions(options);
}
