// The group page's choice of target, the name a new group gets, and the
// progress dialog the operator cannot close before the move is done.
#include "core/record_fields.h"
#include "gui/fields/group_edit.h"
#include "gui/forms/group_control.h"
#include "gui/forms/grouping_progress_dialog.h"
#include "lamp_forms_fixture.h"

#include <QApplication>
#include <QComboBox>

using namespace Qt::StringLiterals;

namespace {

const qint64 NORTH = 4009820675LL; // 239.1.2.3
const qint64 SOUTH = 4009820676LL;

QString chosen(GroupControl *form)
{
    return qobject_cast<GroupEdit *>(form->field(GroupControl::GROUP))->comboBox()->currentText();
}

} // namespace

class TestGroupControl : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        deviceGroups().reset();
        deviceGroups().store(NORTH, u"North"_s);
        deviceGroups().store(SOUTH, u"South"_s);
    }

    void preselection()
    {
        LampFormsFixture f;
        QList<DevicePtr> lamps;
        for (int i = 1; i <= 3; ++i)
            lamps << f.add(i, { { Field::name, u"n%1"_s.arg(i) }, { Field::group_id, NORTH } });
        for (int i = 4; i <= 8; ++i)
            lamps << f.add(i, { { Field::name, u"s%1"_s.arg(i) }, { Field::group_id, SOUTH } });
        const DevicePtr lone = f.add(9, { { Field::name, u"lone"_s } });
        auto *form = dynamic_cast<GroupControl *>(f.ui->groupCtrl);
        QVERIFY(form);

        QVERIFY(!LampFormsFixture::shown(form));
        f.click(f.groupRow(NORTH));
        QVERIFY(LampFormsFixture::shown(form));
        QCOMPARE(chosen(form), u"North"_s);
        // Three against five: the larger group.
        f.click(f.groupRow(SOUTH), Qt::ControlModifier);
        QCOMPARE(chosen(form), u"South"_s);
        // A loose lamp counts for its own group: "Independent lamps".
        f.click(f.rowOf(lone));
        QCOMPARE(chosen(form), u"Independent lamps"_s);
        // One against one: the first selected.
        f.click(f.rowOf(lamps.at(5)));
        f.click(f.rowOf(lamps.at(0)), Qt::ControlModifier);
        QCOMPARE(chosen(form), u"South"_s);
    }

    // The "Independent lamps" row alone selects no lamp: Save starts nothing
    // and says why, and the form stays for another choice.
    void saveWithoutLampsSaysWhy()
    {
        LampFormsFixture f;
        auto *form = dynamic_cast<GroupControl *>(f.ui->groupCtrl);
        form->show();
        form->save();
        QVERIFY(LampFormsFixture::shown(form));
        QVERIFY(!form->progress_dialog());
        QCOMPARE(form->lastProblem(), u"Lamps not moved: select the lamps, not the \"Independent lamps\" row"_s);
        QCOMPARE(f.statusLabel->text(), form->lastProblem());
    }

    void cleanName_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("name");
        QTest::newRow("blanks") << u"  West "_s << u"West"_s;
        QTest::newRow("tag characters") << u"<We|st>"_s << u"West"_s;
        QTest::newRow("nothing left") << u" <|> "_s << QString();
    }

    void cleanName()
    {
        QFETCH(QString, typed);
        QFETCH(QString, name);
        QCOMPARE(GroupControl::cleanName(typed), name);
    }

    void progressDialogStays()
    {
        QWidget window;
        window.show();
        GroupingProgressDialog dialog(4, &window);
        dialog.show();
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.labelText(), u"Gathering info..."_s);
        dialog.setProgress(2, 4);
        QCOMPARE(dialog.labelText(), u"Updating lamp 2 of 4"_s);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.close());
        QVERIFY(dialog.isVisible());
        // The last lamp's progress is not the end: the groups left behind come after it.
        dialog.setProgress(4, 4);
        QVERIFY(dialog.isVisible());
        dialog.done(0);
        QVERIFY(!dialog.isVisible());
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestGroupControl test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_group_control.moc"
