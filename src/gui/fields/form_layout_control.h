#pragma once

#include "core/logging.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>

class FormField;
class QLabel;

// Creates the field of one row: (form layout, row label, parent widget).
using FieldFactory = std::function<FormField *(QFormLayout *form, QLabel *label, QWidget *parent)>;

// One row of a form: its label text and the field class that fills it.
struct FormRow {
    QString label;
    FieldFactory create;

    // `args` go to the field's constructor after the three every field takes.
    template<typename Field, typename... Args> static FormRow of(const QString &label, Args... args)
    {
        return { label, [args...](QFormLayout *form, QLabel *rowLabel, QWidget *parent) -> FormField * {
                    return new Field(form, rowLabel, parent, args...);
                } };
    }
};
using RowSpec = QList<FormRow>;

// The controller of one control form: fills the page's form layout with rows
// from a row spec, addresses the fields by their label texts, runs save() and
// restore() from the page's buttons, shows and hides the whole form and keeps
// a snapshot of the values for Reset. GUI thread only.
class FormLayoutControl : public QObject, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FormLayoutControl)

public:
    // The first button of `btns` (Save) runs save(), the second (Reset)
    // restore(). The rows of `form` are built when given; a derived form's
    // constructor body is its set-up.
    FormLayoutControl(QWidget *parent, QFormLayout *form, QDialogButtonBox *btns, const RowSpec &rows = {});
    ~FormLayoutControl() override;

    QWidget *parentWidget() const { return _parent; }
    QFormLayout *formLayout() const { return _form; }
    QDialogButtonBox *buttonBox() const { return _btns; }

    virtual void save() { }
    // Asked before the Save button runs save(); a form that refuses says why itself.
    virtual bool saveAllowed() { return true; }
    virtual void valueChanged(int row);
    virtual void hide();
    virtual void show();
    virtual void store();
    virtual void restore();

    void clearRows();
    // Throws KTException "Can't have two fields named the same: {}" for a
    // repeated label; the rows before it stay.
    void setForm(const RowSpec &rows);

    void setValue(const QString &label, const QVariant &value);
    // Absent for a label the form does not have.
    QVariant getValue(const QString &label) const;
    // The values of every row, in row order; store() keeps them.
    virtual QVariantList getValues() const;
    // Row by row, each value as text ("True"/"False" for yes/no); rows beyond
    // the values are left alone. restore() loads the snapshot through it.
    virtual void setValues(const QVariantList &values);

    FormField *field(const QString &label) const { return _fields.value(label); }
    QLabel *label(const QString &label) const;
    const QStringList &order() const { return _order; }
    const std::optional<QVariantList> &storedValues() const { return _stored_values; }

protected:
    QString log_pre() const override;

private:
    void connectButtons();
    void linkFocus();

    QPointer<QWidget> _parent;
    QPointer<QFormLayout> _form;
    QPointer<QDialogButtonBox> _btns;
    QHash<QString, FormField *> _fields;
    QHash<QString, QLabel *> _labels;
    QStringList _order;
    std::optional<QVariantList> _stored_values;
};
