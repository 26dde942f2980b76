#pragma once

#include "gui/fields/form_field.h"

class QCheckBox;

// A yes/no switch. "True" and "False" are read as such; any other value is
// checked when it is true in the ordinary sense (non-empty text, non-zero
// number). A repeated checked state is not announced again.
class BooleanEdit final : public FormField {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BooleanEdit)

public:
    BooleanEdit(QFormLayout *form, QLabel *label, QWidget *parent);
    ~BooleanEdit() override;

    QVariant getValue() const override;
    void setValue(const QVariant &value) override;

    QCheckBox *checkBox() const { return m_box; }

    static bool isTrue(const QVariant &value);

private:
    QCheckBox *m_box = nullptr;
    bool m_last = false;
};
