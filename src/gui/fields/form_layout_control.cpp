/*
 * Builds a form from row descriptions and moves values in and out of it. setForm() replaces all
 * rows and wires each field's signal to valueChanged() with its row number; _fields finds a field
 * by label, while _order keeps the row order that getValues(), setValues() and the focus chain
 * follow. store() takes a snapshot of the values and restore(), also run by the second button,
 * puts it back. Rebuilding the rows discards that snapshot.
 */
#include "gui/fields/form_layout_control.h"

#include "core/exceptions.h"
#include "gui/fields/form_field.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QSet>

namespace {

// The label text with a mnemonic on the first letter or digit no earlier row
// of the form has taken, so that every row can be reached with Alt.
QString withMnemonic(const QString &text, QSet<QChar> &taken)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i).toLower();
        // Compared in lower case, since Alt shortcuts ignore case.
        if (!c.isLetterOrNumber() || taken.contains(c))
            continue;
        taken.insert(c);
        QString marked = text;
        marked.replace(QStringLiteral("&"), QStringLiteral("&&"));
        // Each "&" before i doubled: shift the position by their number.
        const qsizetype shift = text.left(i).count(u'&');
        // For "A&B" with "a" taken, i is 2 and one "&" precedes it: "A&&B" gets the mark at 3 and
        // becomes "A&&&B", shown as A&B with B as the shortcut.
        marked.insert(i + shift, u'&');
        return marked;
    }
    // Every letter and digit is taken: the row gets no shortcut, but its "&" must still be doubled
    // to show.
    QString plain = text;
    return plain.replace(QStringLiteral("&"), QStringLiteral("&&"));
}

} // namespace

FormLayoutControl::FormLayoutControl(QWidget *parent, QFormLayout *form, QDialogButtonBox *btns, const RowSpec &rows)
    : _parent(parent)
    , _form(form)
    , _btns(btns)
{
    connectButtons();
    if (!rows.isEmpty())
        setForm(rows);
}

FormLayoutControl::~FormLayoutControl() = default;

QString FormLayoutControl::log_pre() const
{
    return QStringLiteral("[%1]").arg(QString::fromLatin1(metaObject()->className()));
}

void FormLayoutControl::connectButtons()
{
    if (!_btns)
        return;
    // The box's own order puts Save before Reset.
    const QList<QAbstractButton *> buttons = _btns->buttons();
    if (buttons.size() > 0)
        connect(buttons.at(0), &QAbstractButton::clicked, this, [this] {
            // Asked at each click, so the answer can depend on the current values.
            if (saveAllowed())
                save();
        });
    if (buttons.size() > 1)
        connect(buttons.at(1), &QAbstractButton::clicked, this, [this] { restore(); });
}

void FormLayoutControl::valueChanged(int) { }

void FormLayoutControl::hide()
{
    if (_form) {
        for (int row = 0; row < _form->rowCount(); ++row) {
            if (QLayoutItem *item = _form->itemAt(row, QFormLayout::LabelRole); item && item->widget())
                item->widget()->hide();
        }
    }
    for (const QString &label : std::as_const(_order))
        _fields.value(label)->hide();
    if (_btns)
        _btns->hide();
}

void FormLayoutControl::show()
{
    if (_form) {
        for (int row = 0; row < _form->rowCount(); ++row) {
            if (QLayoutItem *item = _form->itemAt(row, QFormLayout::LabelRole); item && item->widget())
                item->widget()->show();
        }
    }
    for (const QString &label : std::as_const(_order))
        _fields.value(label)->show();
    if (_btns)
        _btns->show();
}

void FormLayoutControl::store()
{
    _stored_values = getValues();
}

void FormLayoutControl::restore()
{
    // Without a snapshot, or with an empty one, the fields stay as they are.
    if (_stored_values && !_stored_values->isEmpty())
        setValues(*_stored_values);
}

void FormLayoutControl::clearRows()
{
    for (FormField *field : std::as_const(_fields)) {
        // Until they are gone, the old widgets must not reach the new rows.
        disconnect(field, nullptr, this, nullptr);
        field->deleteWidgets();
        // Later, not now: a row may be rebuilt from inside one of its own signals.
        field->deleteLater();
    }
    if (_form) {
        // takeRow() removes the row but deletes nothing; the layout items now belong to this code.
        while (_form->rowCount() > 0) {
            const QFormLayout::TakeRowResult taken = _form->takeRow(0);
            for (QLayoutItem *item : { taken.labelItem, taken.fieldItem }) {
                if (!item)
                    continue;
                if (QWidget *widget = item->widget()) {
                    widget->hide();
                    // deleteWidgets() may have scheduled this widget already; a second
                    // deleteLater() has no further effect.
                    widget->deleteLater();
                }
                delete item;
            }
        }
        _form->update();
    }
    _fields.clear();
    _labels.clear();
    _order.clear();
    // Snapshot values are matched to rows by position, so they would land in the wrong fields of a
    // new form.
    _stored_values.reset();
}

void FormLayoutControl::setForm(const RowSpec &rows)
{
    clearRows();
    QSet<QChar> mnemonics;
    for (const FormRow &row : rows) {
        // The label is the key of both maps and must be unique. Rows before the duplicate are
        // already in the form when this throws.
        if (_fields.contains(row.label))
            throw KTException(QStringLiteral("Can't have two fields named the same: %1").arg(row.label));
        auto *label = new QLabel(row.label, _parent);
        FormField *field = row.create(_form, label, _parent);
        field->setParent(this);
        // A field may change its label (the button row empties it).
        if (!label->text().isEmpty())
            label->setText(withMnemonic(label->text(), mnemonics));
        const QList<QWidget *> focus = field->focusWidgets();
        // A label's mnemonic moves the focus to its buddy, so without one Alt would not reach the
        // field.
        if (!focus.isEmpty())
            label->setBuddy(focus.first());
        const int index = int(_order.size());
        // Connected after create(), so values a field sets while it is being built do not reach
        // valueChanged().
        connect(field, &FormField::valueChanged, this, [this, index] { valueChanged(index); });
        // Keyed by the text from the row description, not by the label's shown text, which now
        // carries the mnemonic mark.
        _fields.insert(row.label, field);
        _labels.insert(row.label, label);
        _order.append(row.label);
        if (_form)
            _form->addRow(label, field->getField());
    }
    linkFocus();
}

void FormLayoutControl::linkFocus()
{
    // Tab follows the rows, then the page's buttons, whatever order the
    // widgets were created in across rebuilds.
    QList<QWidget *> chain;
    for (const QString &label : std::as_const(_order))
        chain += _fields.value(label)->focusWidgets();
    if (_btns) {
        for (QAbstractButton *button : _btns->buttons())
            chain.append(button);
    }
    // Links neighbours pairwise: for a, b, c it sets a before b, then b before c.
    for (qsizetype i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain.at(i - 1), chain.at(i));
}

QLabel *FormLayoutControl::label(const QString &label) const
{
    return _labels.value(label);
}

void FormLayoutControl::setValue(const QString &label, const QVariant &value)
{
    // An unknown label is ignored here, and gives an invalid QVariant in getValue().
    if (FormField *f = _fields.value(label))
        f->setValue(value);
}

QVariant FormLayoutControl::getValue(const QString &label) const
{
    if (FormField *f = _fields.value(label))
        return f->getValue();
    return {};
}

QVariantList FormLayoutControl::getValues() const
{
    QVariantList values;
    for (const QString &label : std::as_const(_order))
        values.append(_fields.value(label)->getValue());
    return values;
}

void FormLayoutControl::setValues(const QVariantList &values)
{
    // A copy, because setting a value can trigger valueChanged() and a rebuild of the rows. Labels
    // gone by then are skipped by setValue().
    const QStringList order = _order;
    // Surplus values or rows are left alone. Values arrive at the fields as text, true as "True"
    // and 2.0 as "2".
    for (qsizetype row = 0; row < order.size() && row < values.size(); ++row)
        setValue(order.at(row), FormField::textOf(values.at(row)));
}
