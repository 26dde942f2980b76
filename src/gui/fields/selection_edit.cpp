#include "gui/fields/selection_edit.h"

#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>

SelectionEdit::SelectionEdit(QFormLayout *form, QLabel *label, QWidget *parent)
    : FormField(form, label, parent)
    , m_box(new QComboBox(parent))
{
    m_box->setEditable(true);
    m_box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_box->setMinimumWidth(MIN_WIDTH);
    if (label)
        m_box->setAccessibleName(label->text());
    setField(m_box);
    connect(m_box, &QComboBox::currentIndexChanged, this, [this] {
        m_typed.reset();
        Q_EMIT valueChanged();
    });
    connect(m_box, &QComboBox::editTextChanged, this, &SelectionEdit::editTextChanged);
}

SelectionEdit::~SelectionEdit() = default;

QString SelectionEdit::itemText(const Option &option) const
{
    const QString value = textOf(option.first);
    return option.second.isEmpty() ? value : value + QStringLiteral(" - ") + option.second;
}

QVariant SelectionEdit::itemData(const Option &option) const
{
    return option.first;
}

void SelectionEdit::setOptions(const QList<Option> &options)
{
    m_box->clear();
    for (const Option &option : options)
        m_box->addItem(itemText(option), itemData(option));
}

QVariant SelectionEdit::typedValue() const
{
    QString digits;
    for (const QChar c : m_box->currentText()) {
        if (c.isDigit())
            digits += c;
    }
    return digits.isEmpty() ? QVariant(0) : QVariant(digits.toLongLong());
}

QVariant SelectionEdit::getValue() const
{
    if (m_typed)
        return typedValue();
    return m_box->currentData();
}

void SelectionEdit::setValue(const QVariant &value)
{
    for (int row = 0; row < m_box->count(); ++row) {
        // By text: restored and loaded values arrive as text.
        if (textOf(m_box->itemData(row)) == textOf(value)) {
            m_box->setCurrentIndex(row);
            return;
        }
    }
}

std::optional<QVariant> SelectionEdit::validate(const QVariant &value) const
{
    const QString text = textOf(value);
    if (text.isEmpty())
        return QStringLiteral("0");
    const std::optional<qlonglong> number = parseWhole(text);
    if (!number)
        return std::nullopt;
    return QString::number(*number);
}

void SelectionEdit::editTextChanged(const QString &text)
{
    if (!m_box->isEditable())
        return;
    // The box writes the chosen item's text itself; that is no typing.
    if (m_box->currentIndex() >= 0 && text == m_box->itemText(m_box->currentIndex()) && !m_typed)
        return;
    if (const std::optional<QVariant> accepted = validate(text))
        m_typed = textOf(*accepted);
    if (m_typed && m_box->currentText() != *m_typed) {
        const QSignalBlocker blocker(m_box);
        m_box->setEditText(*m_typed);
    }
}
