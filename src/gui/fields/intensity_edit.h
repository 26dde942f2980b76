#pragma once

#include "core/lamp_input.h"
#include "gui/fields/form_field.h"

class QLineEdit;
class QSlider;

// One light channel, 0 to 1000: a text box and a slider kept in step. With
// the snap switch on, every value set becomes the nearest multiple of 100
// (halves to the even one); anything else is refused and the last value comes
// back.
class IntensityEdit final : public FormField {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IntensityEdit)

public:
    static constexpr int MAXIMUM = LampInput::INTENSITY_MAX;
    static constexpr int SNAP = 100;
    static constexpr int TEXT_WIDTH = 50;

    // `snap`: the snap switch, read at every value set; it belongs to whoever
    // builds the row and outlives the field. Without one nothing is snapped.
    IntensityEdit(QFormLayout *form, QLabel *label, QWidget *parent, const bool *snap = nullptr);
    ~IntensityEdit() override;

    QVariant getValue() const override;
    void setValue(const QVariant &value) override;
    QList<QWidget *> focusWidgets() const override;
    // Empties the text box, for a channel whose value is not known; the slider goes to 0.
    void clear();

    QLineEdit *lineEdit() const { return m_edit; }
    QSlider *slider() const { return m_slider; }

    // The nearest multiple of 100, a value halfway going to the even multiple.
    static int snapped(int value);
    // 0 to 1000 from a number or a text; empty text is 0.
    static std::optional<int> parse(const QVariant &value);

private:
    bool snapOn() const;

    QLineEdit *m_edit = nullptr;
    QSlider *m_slider = nullptr;
    const bool *m_snap = nullptr;
    // Starts absent (shown as empty text).
    QVariant m_last;
};
