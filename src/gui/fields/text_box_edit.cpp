#include "gui/fields/text_box_edit.h"

#include <QPlainTextEdit>

TextBoxEdit::TextBoxEdit(QFormLayout *form, QLabel *label, QWidget *parent)
    : FormField(form, label, parent)
    , m_edit(new QPlainTextEdit(parent))
{
    // Tab moves on to the next row instead of typing a tab.
    m_edit->setTabChangesFocus(true);
    setField(m_edit);
}

TextBoxEdit::~TextBoxEdit() = default;

QVariant TextBoxEdit::getValue() const
{
    QString text = m_edit->toPlainText();
    text.replace(u'"', QStringLiteral("\\\""));
    return text;
}

void TextBoxEdit::setValue(const QVariant &value)
{
    if (!value.isValid())
        return;
    QString text = textOf(value);
    text.replace(QStringLiteral("\\\""), QStringLiteral("\""));
    m_edit->setPlainText(text);
}
