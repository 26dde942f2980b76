#include "gui/fields/password_edit.h"

#include <QLineEdit>

PasswordEdit::PasswordEdit(QFormLayout *form, QLabel *label, QWidget *parent)
    : FormField(form, label, parent)
    , m_edit(new QLineEdit(parent))
{
    m_edit->setEchoMode(QLineEdit::Password);
    setField(m_edit);
}

PasswordEdit::~PasswordEdit() = default;

QVariant PasswordEdit::getValue() const
{
    return m_edit->text();
}

void PasswordEdit::setValue(const QVariant &value)
{
    m_edit->setText(textOf(value));
}
