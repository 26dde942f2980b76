#pragma once

#include "gui/fields/form_field.h"

class QPlainTextEdit;

// A multi-line text. Its value carries every `"` as `\"`, the form the lamp's
// documents use; given back, the plain quotes show again. Never announced.
class TextBoxEdit final : public FormField {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TextBoxEdit)

public:
    TextBoxEdit(QFormLayout *form, QLabel *label, QWidget *parent);
    ~TextBoxEdit() override;

    QVariant getValue() const override;
    // Nothing when given no value.
    void setValue(const QVariant &value) override;

    QPlainTextEdit *textEdit() const { return m_edit; }

private:
    QPlainTextEdit *m_edit = nullptr;
};
