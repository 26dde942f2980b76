#pragma once

#include "gui/fields/form_field.h"

#include <utility>

class QComboBox;

// A choice among options (value, description). The editable box also takes a
// typed whole number; anything else typed is undone.
class SelectionEdit : public FormField {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SelectionEdit)

public:
    static constexpr int MIN_WIDTH = 100;

    // (value, description)
    using Option = std::pair<QVariant, QString>;

    SelectionEdit(QFormLayout *form, QLabel *label, QWidget *parent);
    ~SelectionEdit() override;

    // Replaces the items, one per option, in order.
    virtual void setOptions(const QList<Option> &options);

    QVariant getValue() const override;
    // Makes the first item whose data equals the value current; nothing when none does.
    void setValue(const QVariant &value) override;
    std::optional<QVariant> validate(const QVariant &value) const override;

    QComboBox *comboBox() const { return m_box; }

protected:
    virtual QString itemText(const Option &option) const;
    virtual QVariant itemData(const Option &option) const;
    // The value while a typed text is remembered.
    virtual QVariant typedValue() const;

private:
    void editTextChanged(const QString &text);

    QComboBox *m_box = nullptr;
    // The accepted typed text, absent while an item is chosen.
    std::optional<QString> m_typed;
};
