#pragma once

#include <QFormLayout>
#include <QLabel>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <optional>

// One row's field column: a controller that owns the row's widget or widgets,
// converts between them and a value, checks text while it is typed and says
// through valueChanged that its value may have changed. The form controller
// creates it, owns it and addresses it by its label text. GUI thread only.
class FormField : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FormField)

public:
    // `form` and `label` are null for a field nested inside another field;
    // `parent` parents the widgets (the main window for a row field).
    FormField(QFormLayout *form, QLabel *label, QWidget *parent);
    ~FormField() override;

    // The top-level widget of the field column, created with the field.
    QWidget *getField() const { return m_field; }
    QWidget *parentWidget() const { return m_parent; }
    QFormLayout *form() const { return m_form; }
    QLabel *label() const { return m_label; }

    void show();
    void hide();
    // Schedules the label and the field's widgets for deletion.
    virtual void deleteWidgets();

    virtual QVariant getValue() const = 0;
    virtual void setValue(const QVariant &value) = 0;
    // The accepted value, or nothing when the value is refused.
    virtual std::optional<QVariant> validate(const QVariant &value) const { return value; }

    // The widgets keyboard focus passes through, in order; the first is the
    // label's buddy.
    virtual QList<QWidget *> focusWidgets() const;

    // A value as the fields show and compare it: absent is empty text, yes/no
    // is "True"/"False", whole numbers in decimal.
    static QString textOf(const QVariant &value);
    // Where the cursor goes when a field shows `shown` instead of the `typed`
    // text the cursor was in: it keeps its place relative to the text's end
    // change, so a dropped keystroke does not move it on.
    static int cursorAfter(int cursor, const QString &typed, const QString &shown);
    // A whole decimal number with an optional sign and surrounding blanks.
    static std::optional<qlonglong> parseWhole(const QString &text);

Q_SIGNALS:
    void valueChanged();

protected:
    // The change handler the widgets' signals go to.
    virtual void changed(const QVariant &value);
    void setField(QWidget *widget);

private:
    QPointer<QFormLayout> m_form;
    QPointer<QLabel> m_label;
    QPointer<QWidget> m_parent;
    QPointer<QWidget> m_field;
};
