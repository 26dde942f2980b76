#pragma once

#include "gui/fields/form_field.h"

class QLineEdit;

// A password, shown masked; taken as it stands and never announced.
class PasswordEdit final : public FormField {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PasswordEdit)

public:
    PasswordEdit(QFormLayout *form, QLabel *label, QWidget *parent);
    ~PasswordEdit() override;

    QVariant getValue() const override;
    void setValue(const QVariant &value) override;

    QLineEdit *lineEdit() const { return m_edit; }

private:
    QLineEdit *m_edit = nullptr;
};
