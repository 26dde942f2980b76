/*
 * Fills a combo box that takes no typed text with the entries of TYPES, in their order, and
 * returns the chosen entry's text.
 */
#include "gui/fields/encryption_selector.h"

#include <QComboBox>

EncryptionSelector::EncryptionSelector(QFormLayout *form, QLabel *label, QWidget *parent)
    : SelectionEdit(form, label, parent)
{
    comboBox()->setEditable(false);
    QList<Option> options;
    for (const QString &type : TYPES)
        options.append({ type, QString() });
    setOptions(options);
}

EncryptionSelector::~EncryptionSelector() = default;

QVariant EncryptionSelector::getValue() const
{
    return comboBox()->currentText();
}
