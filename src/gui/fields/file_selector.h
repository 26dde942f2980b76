#pragma once

#include "gui/fields/form_field.h"

class QLineEdit;
class QPushButton;

// A schedule file: its name and a "Browse" button that opens the file dialog.
// Never announced.
class FileSelector final : public FormField {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileSelector)

public:
    FileSelector(QFormLayout *form, QLabel *label, QWidget *parent);
    ~FileSelector() override;

    QVariant getValue() const override;
    void setValue(const QVariant &value) override;
    QList<QWidget *> focusWidgets() const override;

    QLineEdit *lineEdit() const { return m_edit; }
    QPushButton *browseButton() const { return m_browse; }

private:
    void browse();

    QLineEdit *m_edit = nullptr;
    QPushButton *m_browse = nullptr;
};
