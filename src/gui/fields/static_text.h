#pragma once

#include "gui/fields/form_field.h"

class QLabel;

// A read-only value: a small right-aligned text. Never announced.
class StaticText final : public FormField {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StaticText)

public:
    static constexpr int FONT_POINTS = 8;

    StaticText(QFormLayout *form, QLabel *label, QWidget *parent);
    ~StaticText() override;

    QVariant getValue() const override;
    void setValue(const QVariant &value) override;
    // Grey text for a value that disagrees with what the lamp announced.
    void toggleGray(bool enable);

    QLabel *textLabel() const { return m_text; }

private:
    QLabel *m_text = nullptr;
};
