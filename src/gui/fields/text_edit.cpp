#include "gui/fields/text_edit.h"

#include <QLineEdit>

TextEdit::TextEdit(QFormLayout *form, QLabel *label, QWidget *parent)
    : FormField(form, label, parent)
    , m_edit(new QLineEdit(parent))
{
    setField(m_edit);
    connect(m_edit, &QLineEdit::textChanged, this, [this](const QString &text) { setValue(text); });
}

TextEdit::~TextEdit() = default;

QVariant TextEdit::getValue() const
{
    return m_edit->text();
}

void TextEdit::setValue(const QVariant &value)
{
    const QString text = textOf(value);
    if (text == textOf(m_last))
        return;
    const int cursor = m_edit->cursorPosition();
    const std::optional<QVariant> accepted = text.isEmpty() ? std::optional<QVariant>(QString()) : validate(text);
    if (accepted)
        m_last = *accepted;
    // Writing the text runs this rule again; that run ends at the first check.
    const QString typed = m_edit->text();
    const QString shown = textOf(m_last);
    m_edit->setText(shown);
    Q_EMIT valueChanged();
    m_edit->setCursorPosition(cursorAfter(cursor, typed, shown));
}
