// The form controller: rows from a row spec, values in and out as text, the
// snapshot, and the page's Save/Reset buttons.
#include "core/exceptions.h"
#include "gui/fields/boolean_edit.h"
#include "gui/fields/form_layout_control.h"
#include "gui/fields/intensity_edit.h"
#include "gui/fields/ip_edit.h"
#include "gui/fields/min_max_buttons.h"
#include "gui/fields/name_edit.h"
#include "gui/fields/selection_edit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QVBoxLayout>

namespace {

// Replaces the form's two hooks with recorders, so a test can tell whether a button click reached
// `save` and whether an edit was reported. Nothing is sent anywhere; `saves` and `changedRows`
// only grow, and each test starts with a new form.
class CountingForm final : public FormLayoutControl {
public:
    using FormLayoutControl::FormLayoutControl;
    void save() override { ++saves; }
    void valueChanged(int row) override { changedRows.append(row); }
    int saves = 0;
    QList<int> changedRows;
};

// The labels double as the keys for `field`, `label`, `getValue` and `setValue`. This constant is
// built before `main` creates the QApplication, when no widget may exist yet, so a row spec can
// only describe fields and not hold them.
const RowSpec ROWS = { FormRow::of<BooleanEdit>(QStringLiteral("Use DHCP")),
                       FormRow::of<IntensityEdit>(QStringLiteral("660 nm")),
                       FormRow::of<IPEdit>(QStringLiteral("IP")) };

// A tool-box page as the main window lays it out: a form layout and a button box.
struct Page {
    // The host is shown before a form is built on it, so every row is added to a window already on
    // screen. Tests declare the Page before their form, so the form is destroyed first, while its
    // layout and button box still exist.
    explicit Page(QDialogButtonBox::StandardButtons buttons = QDialogButtonBox::Reset | QDialogButtonBox::Save)
    {
        auto *layout = new QVBoxLayout(&host);
        form = new QFormLayout;
        layout->addLayout(form);
        box = new QDialogButtonBox(buttons, &host);
        layout->addWidget(box);
        host.resize(500, 400);
        host.show();
        QApplication::setActiveWindow(&host);
        // Keyboard focus works only in an active window. The outcome is kept rather than checked
        // here, so just the tests that rely on focus have to verify it.
        active = QTest::qWaitForWindowActive(&host);
    }
    QPushButton *button(QDialogButtonBox::StandardButton which) const { return box->button(which); }

    QWidget host;
    QFormLayout *form = nullptr;
    QDialogButtonBox *box = nullptr;
    bool active = false;
};

} // namespace

class TestFormLayoutControl : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rowsFollowTheSpec()
    {
        Page page;
        CountingForm form(&page.host, page.form, page.box, ROWS);
        QCOMPARE(form.order(), (QStringList { "Use DHCP", "660 nm", "IP" }));
        QCOMPARE(page.form->rowCount(), 3);
        for (int row = 0; row < 3; ++row) {
            auto *label = qobject_cast<QLabel *>(page.form->itemAt(row, QFormLayout::LabelRole)->widget());
            QVERIFY(label);
            // Pointer comparison: the lookup by label must return the very widget in the layout,
            // not one with equal text.
            QCOMPARE(label, form.label(form.order().at(row)));
            // The label names its field for the keyboard and screen readers.
            QCOMPARE(label->buddy(), form.field(form.order().at(row))->focusWidgets().first());
            QCOMPARE(page.form->itemAt(row, QFormLayout::FieldRole)->widget(),
                     form.field(form.order().at(row))->getField());
        }
        // The shown text is the label with an ampersand in front, which makes its first character
        // the Alt shortcut, digits included: Alt+U, Alt+6, Alt+I. The lookup key stays without the
        // ampersand.
        QCOMPARE(form.label(QStringLiteral("Use DHCP"))->text(), QStringLiteral("&Use DHCP"));
        QCOMPARE(form.label(QStringLiteral("660 nm"))->text(), QStringLiteral("&660 nm"));
        QCOMPARE(form.label(QStringLiteral("IP"))->text(), QStringLiteral("&IP"));
    }

    void tabFollowsTheRows()
    {
        Page page;
        CountingForm form(&page.host, page.form, page.box, ROWS);
        // Built twice: the second set of widgets is created after the first.
        form.setForm(ROWS);
        QWidget *check = form.field(QStringLiteral("Use DHCP"))->focusWidgets().first();
        auto *intensity = static_cast<IntensityEdit *>(form.field(QStringLiteral("660 nm")));
        auto *ip = static_cast<IPEdit *>(form.field(QStringLiteral("IP")));
        QVERIFY(page.active);
        // Widgets added to a shown window show from the event loop.
        QCoreApplication::processEvents();
        check->setFocus();
        // Focus starts on the check box, so it isn't listed. The intensity row takes two stops,
        // its text box and then its slider, so three rows need three Tab presses to reach the IP
        // box.
        const QList<QWidget *> expected = { intensity->lineEdit(), intensity->slider(), ip->lineEdit() };
        for (QWidget *next : expected) {
            // The key goes to whatever has focus now, so each step continues from the previous one
            // and a wrong stop fails at once.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
        // Then the page's buttons, in the order the box lays them out.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Checks only that focus is somewhere inside the box, since the order of the buttons
        // depends on the platform's style.
        QVERIFY(page.box->isAncestorOf(QApplication::focusWidget()));
    }

    void mnemonicReachesTheField()
    {
        Page page;
        CountingForm form(&page.host, page.form, page.box, ROWS);
        QVERIFY(page.active);
        QCoreApplication::processEvents();
        // Sent to the host window, not to a field: the shortcut of the "&IP" label has to find its
        // buddy. The check below retries because the focus change may need the event loop.
        QTest::keyClick(&page.host, Qt::Key_I, Qt::AltModifier);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<IPEdit *>(form.field(QStringLiteral("IP")))->lineEdit());
    }

    void repeatedLabel()
    {
        Page page;
        // Built without a spec, so the throw comes from `setForm` inside the try block and not
        // from the constructor.
        CountingForm form(&page.host, page.form, page.box);
        try {
            form.setForm(
                { FormRow::of<NameEdit>(QStringLiteral("Name")), FormRow::of<NameEdit>(QStringLiteral("Name")) });
            // QFAIL records the failure and returns from the test, so a missing exception can't
            // pass unnoticed.
            QFAIL("a repeated label was taken");
        } catch (const KTException &e) {
            QCOMPARE(e.message(), QStringLiteral("Can't have two fields named the same: Name"));
        }
    }

    void setValuesAsText_data()
    {
        QTest::addColumn<QVariantList>("values");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("intensity");
        QTest::addColumn<QString>("ip");
        QTest::newRow("yes and 500") << QVariantList { true, 500 } << true << "500"
                                     << "10.0.0.1";
        QTest::newRow("fewer values: first rows only") << QVariantList { false } << false << "200"
                                                       << "10.0.0.1";
        // Three rows take the first three values; 7 and 8 have no row and must cause no error.
        QTest::newRow("more values: surplus ignored")
            << QVariantList { true, 300, QStringLiteral("10.0.0.9"), 7, 8 } << true << "300"
            << "10.0.0.9";
        QTest::newRow("text forms") << QVariantList { QStringLiteral("False"), QStringLiteral("700") } << false << "700"
                                    << "10.0.0.1";
    }
    void setValuesAsText()
    {
        QFETCH(QVariantList, values);
        QFETCH(bool, checked);
        QFETCH(QString, intensity);
        QFETCH(QString, ip);
        Page page;
        CountingForm form(&page.host, page.form, page.box, ROWS);
        // The start state differs from what most data rows set, so an untouched row can be told
        // from a written one.
        form.setValue(QStringLiteral("Use DHCP"), true);
        form.setValue(QStringLiteral("660 nm"), 200);
        form.setValue(QStringLiteral("IP"), QStringLiteral("10.0.0.1"));
        form.setValues(values);
        QCOMPARE(form.getValue(QStringLiteral("Use DHCP")).toBool(), checked);
        QCOMPARE(form.getValue(QStringLiteral("660 nm")).toString(), intensity);
        QCOMPARE(form.getValue(QStringLiteral("IP")).toString(), ip);
        // An unknown label reads as an invalid QVariant. Writing to it, on the next line, must
        // neither throw nor crash; reaching the end of the test is the check.
        QVERIFY(!form.getValue(QStringLiteral("Gateway")).isValid());
        form.setValue(QStringLiteral("Gateway"), QStringLiteral("1.1.1.1"));
    }

    void resetButtonRestoresTheSnapshot()
    {
        Page page;
        CountingForm form(&page.host, page.form, page.box, ROWS);
        // The snapshot is taken only at `store`, so these values have to be in place first.
        form.setValues({ true, 400, QStringLiteral("10.0.0.1") });
        form.store();
        // Changed as an operator would.
        QCheckBox *dhcp = static_cast<BooleanEdit *>(form.field(QStringLiteral("Use DHCP")))->checkBox();
        dhcp->setFocus();
        // Space toggles the focused check box, here from true to false.
        QTest::keyClick(dhcp, Qt::Key_Space);
        static_cast<IntensityEdit *>(form.field(QStringLiteral("660 nm")))->slider()->setValue(900);
        auto *ip = static_cast<IPEdit *>(form.field(QStringLiteral("IP")))->lineEdit();
        ip->setFocus();
        QTest::keyClick(ip, Qt::Key_Backspace);
        QCOMPARE(form.getValues(), (QVariantList { false, QStringLiteral("900"), QStringLiteral("10.0.0.") }));
        QVERIFY(!form.changedRows.isEmpty());

        QTest::mouseClick(page.button(QDialogButtonBox::Reset), Qt::LeftButton);
        // The check box comes back as a bool, but the intensity set as the number 400 comes back
        // as the text "400".
        QCOMPARE(form.getValues(), (QVariantList { true, QStringLiteral("400"), QStringLiteral("10.0.0.1") }));
        // Reset must not count as a save; only the Save click below raises the counter to 1.
        QCOMPARE(form.saves, 0);
        QTest::mouseClick(page.button(QDialogButtonBox::Save), Qt::LeftButton);
        QCOMPARE(form.saves, 1);
    }

    void saveOnlyBox()
    {
        // With no Reset button in the box, `button(Reset)` is null, so the form has to be built
        // and saved without one.
        Page page(QDialogButtonBox::Save);
        CountingForm form(&page.host, page.form, page.box, ROWS);
        form.store();
        QTest::mouseClick(page.button(QDialogButtonBox::Save), Qt::LeftButton);
        QCOMPARE(form.saves, 1);
    }

    void clearedRowsForgetTheSnapshot()
    {
        Page page;
        CountingForm form(&page.host, page.form, page.box, ROWS);
        form.setValues({ true, 400 });
        form.store();
        QVERIFY(form.storedValues());
        // A QPointer turns null when its widget is deleted, which lets the test see both stages:
        // hidden at once, deleted later.
        QPointer<QWidget> oldField = form.field(QStringLiteral("IP"))->getField();
        form.clearRows();
        QVERIFY(!form.storedValues());
        QCOMPARE(page.form->rowCount(), 0);
        QVERIFY(form.order().isEmpty());
        QVERIFY(oldField && !oldField->isVisible());
        // With neither rows nor a snapshot left, this call must simply do nothing.
        form.restore();
        // Deferred deletions wait for the event loop, which isn't running here, so they are
        // delivered by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!oldField);
        form.setForm(ROWS);
        form.restore();
        // The new rows carry the same labels as the old ones. Had the old snapshot survived, "400"
        // would appear here instead of an empty text.
        QCOMPARE(form.getValue(QStringLiteral("660 nm")).toString(), QString());
    }

    void hideAndShowTheWholeForm()
    {
        Page page;
        CountingForm form(&page.host, page.form, page.box, ROWS);
        form.hide();
        for (const QString &label : form.order()) {
            // `isVisible` also depends on the parents; Page has shown the host, so a false here
            // comes from the form's own `hide`.
            QVERIFY(!form.label(label)->isVisible());
            QVERIFY(!form.field(label)->getField()->isVisible());
        }
        QVERIFY(!page.box->isVisible());
        form.show();
        for (const QString &label : form.order()) {
            QVERIFY(form.label(label)->isVisible());
            QVERIFY(form.field(label)->getField()->isVisible());
        }
        QVERIFY(page.box->isVisible());
    }

    void comboRestoresByText()
    {
        Page page;
        CountingForm form(&page.host, page.form, page.box, { FormRow::of<SelectionEdit>(QStringLiteral("Channel")) });
        auto *selection = static_cast<SelectionEdit *>(form.field(QStringLiteral("Channel")));
        // Key 1 sits at index 0 and key 2 at index 1, so the index checked at the end tells the
        // stored choice from the later one.
        selection->setOptions({ { 1, QStringLiteral("one") }, { 2, QStringLiteral("two") } });
        selection->setValue(2);
        form.store();
        selection->setValue(1);
        form.restore();
        QCOMPARE(selection->comboBox()->currentIndex(), 1);
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestFormLayoutControl test;
    // The result is the number of failed tests, so the process exits with zero only when all pass.
    return QTest::qExec(&test, argc, argv);
}

#include "test_form_layout_control.moc"
