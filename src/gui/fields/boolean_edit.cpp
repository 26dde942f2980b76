/*
 * Maps loosely typed values to a check box. Clicks and setValue() calls both end in setValue(),
 * which announces the change; an unchecked value is announced even when repeated.
 */
#include "gui/fields/boolean_edit.h"

#include <QCheckBox>

BooleanEdit::BooleanEdit(QFormLayout *form, QLabel *label, QWidget *parent)
    : FormField(form, label, parent)
    , m_box(new QCheckBox(parent))
{
    setField(m_box);
    if (label)
        m_box->setAccessibleName(label->text());
    connect(m_box, &QCheckBox::stateChanged, this, [this](int state) { setValue(state); });
}

BooleanEdit::~BooleanEdit() = default;

QVariant BooleanEdit::getValue() const
{
    return m_box->isChecked();
}

bool BooleanEdit::isTrue(const QVariant &value)
{
    if (!value.isValid())
        return false;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::QString: {
        const QString text = value.toString();
        // FormField::textOf writes a false value as "False", so this text must not count as merely
        // non-empty.
        if (text == u"False")
            return false;
        return !text.isEmpty();
    }
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble() != 0.0;
    default:
        return value.toBool();
    }
}

void BooleanEdit::setValue(const QVariant &value)
{
    const bool checked = isTrue(value);
    if (checked && m_last)
        return;
    // Stored before setChecked(), whose stateChanged signal calls setValue() again; for a checked
    // box that nested call then stops at the test above.
    m_last = checked;
    m_box->setChecked(checked);
    Q_EMIT valueChanged();
}
