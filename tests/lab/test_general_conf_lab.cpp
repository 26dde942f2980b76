// The advanced details page in the real window against lampsim: a lamp's
// addresses with the one in use marked, a rename with Enter that reaches the
// lamp and shows in the tree at once and after the next fetch, and a lamp
// without a name whose placeholder is never sent as its name.
#include "gui/fields/name_edit.h"
#include "gui/fields/static_text.h"
#include "gui/forms/general_conf_control.h"
#include "lamp_form_lab.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>

using namespace Qt::StringLiterals;

namespace {

// Index of the page in the window's tool box; the rename opens the page with it and pressSave
// receives it, so reordering the pages means changing it.
constexpr int ADVANCED_PAGE = 3;

QString shown(GeneralConfControl *form, const QString &label)
{
    return form->getValue(label).toString();
}

// Judges the colour by searching the label's style sheet for the word gray. The label must name a
// StaticText field, because the cast result is used unchecked.
bool gray(GeneralConfControl *form, const QString &label)
{
    return qobject_cast<StaticText *>(form->field(label))->textLabel()->styleSheet().contains(u"gray"_s);
}

QLineEdit *nameEdit(GeneralConfControl *form)
{
    return qobject_cast<NameEdit *>(form->field(GeneralConfControl::NAME))->lineEdit();
}

} // namespace

class TestGeneralConfLab : public QObject {
    Q_OBJECT

public:
    explicit TestGeneralConfLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase()
    {
        // QSKIP inside initTestCase skips the whole class, so without the lab no case gets as far
        // as opening a window.
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
        // A lamp that has no name at all.
        const QJsonObject answer = LampLab::control({ { u"cmd"_s, u"set"_s },
                                                      { u"lamp"_s, u"QV7-50001"_s },
                                                      { u"state"_s, QJsonObject { { u"tags"_s, QJsonArray() } } } });
        QVERIFY(answer.value(u"ok"_s).toBool());
    }

    void details()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<GeneralConfControl *>(w.m7->confCtrl);
        QVERIFY(form);
        FormLab::click(w, FormLab::lampRow(w, u"North 2"_s));
        QCOMPARE(shown(form, GeneralConfControl::NAME), u"North 2"_s);
        // The arrow in front marks the address in use. This lamp is on the wire, so the Wi-Fi line
        // reads N/A and is gray.
        QCOMPARE(shown(form, GeneralConfControl::IP_ETH), u"\u2192 10.77.1.12"_s);
        QCOMPARE(shown(form, GeneralConfControl::IP_WIFI), u"N/A"_s);
        QVERIFY(gray(form, GeneralConfControl::IP_WIFI));
        QVERIFY(!gray(form, GeneralConfControl::IP_ETH));
        QCOMPARE(shown(form, GeneralConfControl::MODE), u"Follower of 239.10.0.1"_s);
        QCOMPARE(shown(form, GeneralConfControl::DEVICE_TYPE), u"M7Device"_s);
        QCOMPARE(shown(form, GeneralConfControl::SERIAL), u"QV7-10002"_s);
        FormLab::click(w, FormLab::lampRow(w, u"North 1"_s));
        QCOMPARE(shown(form, GeneralConfControl::MODE), u"Leader"_s);
        // Two lamps hide the form.
        FormLab::click(w, FormLab::lampRow(w, u"Bench A"_s), Qt::ControlModifier);
        QVERIFY(!nameEdit(form)->isVisibleTo(&w));
        QVERIFY(w.close());
    }

    void renameWithEnter()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<GeneralConfControl *>(w.m7->confCtrl);
        w.findChild<QToolBox *>(u"toolBox"_s)->setCurrentIndex(ADVANCED_PAGE);
        FormLab::click(w, FormLab::lampRow(w, u"Bench B"_s));
        QLineEdit *name = nameEdit(form);
        // With the old name selected, the first key replaces it; otherwise the typed text would be
        // joined to Bench B.
        name->selectAll();
        QTest::keyClicks(name, u"Bench <Bee>|"_s);
        // The box drops <, > and | while typing: the 12 characters typed leave the 9 of Bench Bee.
        QCOMPARE(name->text(), u"Bench Bee"_s);
        const QString marked = FormLab::mark(u"rename"_s);
        QTest::keyClick(name, Qt::Key_Return);

        // Exactly one command may go out. The lamp already has a Name tag, so it is edited with
        // oldkey equal to key, and the blank travels as %20.
        QCOMPARE(FormLab::commandsAfter(marked),
                 QStringList({ u"/config.cgi?action=edittag&key=Name&value=Bench%20Bee&oldkey=Name"_s }));
        QCOMPARE(FormLab::lampState(u"QV7-30002"_s).value(u"name"_s).toString(), u"Bench Bee"_s);
        // The row shows the name at once, and still after the lamp's next fetch.
        QVERIFY(FormLab::lampRow(w, u"Bench Bee"_s).isValid());
        // The spy is connected before the scan starts, so the signal cannot be missed.
        QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
        w.scan();
        QVERIFY(stopped.wait(20000));
        // Leaves time for answers that arrive after scan_stopped, so an old name coming back would
        // be noticed.
        QTest::qWait(1000);
        QVERIFY(FormLab::lampRow(w, u"Bench Bee"_s).isValid());
        QVERIFY(!FormLab::lampRow(w, u"Bench B"_s).isValid());
        QVERIFY(w.close());
    }

    void placeholderIsNotAName()
    {
        MainWindow w;
        QVERIFY(FormLab::waitForFleet(w));
        auto *form = dynamic_cast<GeneralConfControl *>(w.m7->confCtrl);
        // initTestCase emptied this lamp's tags, so the tree falls back to a label built from the
        // serial number.
        const QModelIndex cart = FormLab::lampRow(w, u"Lamp #QV7-50001"_s);
        QVERIFY(cart.isValid());
        FormLab::click(w, cart);
        QCOMPARE(nameEdit(form)->text(), u"N/A"_s);
        const QString marked = FormLab::mark(u"placeholder"_s);
        FormLab::pressSave(w, ADVANCED_PAGE, "confBtnBox");
        QTest::keyClick(nameEdit(form), Qt::Key_Return);
        // An empty journal proves something only after a wait, since a command could still be on
        // its way.
        QTest::qWait(300);
        QVERIFY(FormLab::commandsAfter(marked).isEmpty());

        // A name typed over the placeholder is added as the lamp's first Name tag.
        nameEdit(form)->selectAll();
        QTest::keyClicks(nameEdit(form), u"Cart"_s);
        FormLab::pressSave(w, ADVANCED_PAGE, "confBtnBox");
        // The mark is still the one set before the first Save, so this single entry covers the
        // whole case. With no Name tag to edit, the command is addtag and carries no oldkey.
        QCOMPARE(FormLab::commandsAfter(marked), QStringList({ u"/config.cgi?action=addtag&key=Name&value=Cart"_s }));
        QVERIFY(w.close());
    }

private:
    bool m_lab = false;
};

int main(int argc, char *argv[])
{
    // The result of enter is handed to the test object, where false leads to the skip in
    // initTestCase.
    const bool lab = LampLab::enter(argc, argv, QString());
    QApplication app(argc, argv);
    TestGeneralConfLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_general_conf_lab.moc"
