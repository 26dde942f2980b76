/*
 * Pairs a line edit with a button that fills it from a file dialog. The value is the text of the
 * edit as it stands, typed or chosen; whether such a file exists is not checked here.
 */
#include "gui/fields/file_selector.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

FileSelector::FileSelector(QFormLayout *form, QLabel *label, QWidget *parent)
    : FormField(form, label, parent)
{
    // One container holds both widgets, so the base class can show, hide and delete them as a
    // single field.
    auto *container = new QWidget(parent);
    auto *layout = new QHBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    m_edit = new QLineEdit(container);
    m_browse = new QPushButton(QStringLiteral("Browse"), container);
    if (label)
        m_edit->setAccessibleName(label->text());
    layout->addWidget(m_edit);
    layout->addWidget(m_browse);
    setField(container);
    connect(m_browse, &QPushButton::clicked, this, &FileSelector::browse);
}

FileSelector::~FileSelector() = default;

QVariant FileSelector::getValue() const
{
    return m_edit->text();
}

void FileSelector::setValue(const QVariant &value)
{
    m_edit->setText(textOf(value));
}

QList<QWidget *> FileSelector::focusWidgets() const
{
    // The edit comes first and so becomes the label's buddy.
    return { m_edit, m_browse };
}

void FileSelector::browse()
{
    // Cancelling gives an empty path, which clears the field.
    m_edit->setText(QFileDialog::getOpenFileName(m_browse, QStringLiteral("Open CSV-file"), QStringLiteral("*.csv"),
                                                 QStringLiteral("CSV-files (*.csv)")));
}
