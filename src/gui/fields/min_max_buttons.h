#pragma once

#include "gui/fields/form_field.h"

class QPushButton;

// "All 0" and "All 1000" for the light-settings form, which connects
// allPressed. The row has no label text; the value is always 0.
class MinMaxButtons final : public FormField {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MinMaxButtons)

public:
    MinMaxButtons(QFormLayout *form, QLabel *label, QWidget *parent);
    ~MinMaxButtons() override;

    QVariant getValue() const override { return 0; }
    void setValue(const QVariant &) override { }
    QList<QWidget *> focusWidgets() const override;

    QPushButton *allOff() const { return m_min; }
    QPushButton *allOn() const { return m_max; }

Q_SIGNALS:
    // 0 for "All 0", 1000 for "All 1000".
    void allPressed(int value);

private:
    QPushButton *m_min = nullptr;
    QPushButton *m_max = nullptr;
};
