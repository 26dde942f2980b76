#pragma once

#include "gui/fields/form_field.h"

class QLineEdit;

// A one-line text field. Every change of its text, typed or set, goes through
// the text rule: an accepted text is shown in its accepted form, a refused one
// brings the last accepted text back, and the cursor stays where it was.
class TextEdit : public FormField {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TextEdit)

public:
    TextEdit(QFormLayout *form, QLabel *label, QWidget *parent);
    ~TextEdit() override;

    QVariant getValue() const override;
    void setValue(const QVariant &value) override;

    QLineEdit *lineEdit() const { return m_edit; }

private:
    QLineEdit *m_edit = nullptr;
    // Starts absent (shown as empty text).
    QVariant m_last;
};
