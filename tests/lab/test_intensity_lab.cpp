// The light-settings form through the tool's real main window, offscreen,
// against the simulated greenhouse: what reaches which lamp, asserted on
// lampsim's journal.
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "discovery_journal.h"
#include "gui/fields/boolean_edit.h"
#include "gui/fields/intensity_edit.h"
#include "gui/fields/min_max_buttons.h"
#include "gui/forms/intensity_control.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lamp_form_lab.h"
#include "lampsim_lab.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QToolBox>
#include <QTreeView>

namespace {

const QString NORTH_1 = QStringLiteral("10.77.1.11");
const QString SOUTH_1 = QStringLiteral("10.77.1.21");
const QString BENCH_A = QStringLiteral("10.77.1.31");
const QString BENCH_B = QStringLiteral("10.77.1.32");
const QString BENCH_C = QStringLiteral("10.77.1.33");

// Keeps the journal's HTTP entries for the intensity page that come after `since`, a value
// returned by DiscoveryLab::mark. Scans and status fetches are filtered out by the path, so an
// empty list means that no lamp was sent light settings since the mark.
QList<QJsonObject> intensityRequests(qint64 since)
{
    return DiscoveryLab::entries({ { "kind", "http" }, { "path", "/intensity.cgi" } }, since);
}

// Journal order and repeats are kept on purpose. Comparing the result with a one-element list
// therefore checks both which lamp was reached and that it was reached once: a second request
// would give two equal entries and fail.
QStringList lampsOf(const QList<QJsonObject> &entries)
{
    QStringList lamps;
    for (const QJsonObject &entry : entries)
        lamps << entry.value("lamp").toString();
    return lamps;
}

// The row whose text (without the role sign) is `text`, group or lamp.
QModelIndex findRow(const QAbstractItemModel *model, const QString &text, const QModelIndex &parent = {})
{
    // Depth first, with a row tested before its children, so the first match in tree order wins.
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        // Matching the end of the text lets a leading role sign through. A group can still be told
        // from its lamps: "North 3" does not end with "North".
        if (index.data().toString().endsWith(text))
            return index;
        if (const QModelIndex below = findRow(model, text, index); below.isValid())
            return below;
    }
    // An invalid index means not found. init() polls on it while the tree fills, and click() turns
    // it into a test failure.
    return {};
}

using FormLab::deviceAt;

} // namespace

// Every test, and every data row, runs on a fresh MainWindow built by init() and destroyed by
// cleanup(). The simulated lamps live on between tests: cleanup() resets their rewrites but not
// their intensities, so a test must either read the current values first or set its own.
class TestIntensityLab : public QObject {
    Q_OBJECT

public:
    explicit TestIntensityLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips the remaining test functions too, so no window is built
        // when the lab could not be entered.
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
    }

    void init()
    {
        m_window = std::make_unique<MainWindow>();
        QVERIFY(FormLab::showAndScan(*m_window));
        // Every lamp of the fleet that answers HTTP is in the tree with its channels.
        QTRY_VERIFY_WITH_TIMEOUT(findRow(m_window->m7->proxy_model, QStringLiteral("Bench C")).isValid()
                                     && findRow(m_window->m7->proxy_model, QStringLiteral("North 3")).isValid()
                                     && !deviceAt(*m_window, BENCH_B)->value(Field::intensities).toList().isEmpty(),
                                 15000);
        // Both pointers belong to the window and are fetched again for each new one.
        m_tree = m_window->findChild<QTreeView *>(QStringLiteral("m7DeviceView"));
        m_form = m_window->m7->intensityCtrl;
        QVERIFY(m_form);
    }

    // Also runs after a failed test. The window goes first, then the empty rewrite list is set on
    // all lamps, so a falsified status.xml does not carry over into the next test.
    void cleanup()
    {
        if (m_window)
            m_window->close();
        m_window.reset();
        rewrite(QStringLiteral("*"), {});
    }

    // A click on the group row selects its three lamps, yet the journal must show a single
    // request, to the first of them.
    void saveReachesOnlyTheLeader()
    {
        click(QStringLiteral("North"));
        QCOMPARE(m_window->get_selected_devices().size(), 3);
        QVERIFY(m_form->channelCount() > 0);
        QVERIFY(m_window->findChild<QDialogButtonBox *>(QStringLiteral("lintBtnBox"))->isVisible());
        const QVariantList before = m_form->getValues();
        QSlider *slider = channel(1)->slider();
        slider->setFocus();
        // The key depends on the current value so that the press always changes something: at 1000
        // a step up would leave the value as it is, and there would be nothing to save.
        QTest::keyClick(slider, before.at(1).toInt() >= 900 ? Qt::Key_PageDown : Qt::Key_PageUp);
        QVariantList wanted = m_form->getValues();
        QVERIFY(wanted != before);
        QCOMPARE(m_window->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(),
                 QStringLiteral("Unsaved changes made"));

        // Marked after the edit and just before the click, so that the requests counted below can
        // only follow from Save.
        const qint64 since = DiscoveryLab::mark(QStringLiteral("save"));
        auto *save =
            m_window->findChild<QDialogButtonBox *>(QStringLiteral("lintBtnBox"))->button(QDialogButtonBox::Save);
        QVERIFY(save->isEnabled());
        QTest::mouseClick(save, Qt::LeftButton);

        QStringList texts;
        for (const QVariant &v : wanted)
            texts << v.toString();
        // The journal is read without waiting: the request has to be finished by the time
        // mouseClick returns.
        const QList<QJsonObject> sent = intensityRequests(since);
        QCOMPARE(lampsOf(sent), QStringList { NORTH_1 });
        QCOMPARE(sent.first().value("status").toInt(), 200);
        // The colons between the values may arrive percent-encoded. Both spellings are accepted by
        // turning "int=100%3A200" into "int=100:200" before comparing.
        QCOMPARE(sent.first().value("query").toString().replace(QStringLiteral("%3A"), QStringLiteral(":")),
                 QStringLiteral("int=") + texts.join(u':'));
        QCOMPARE(m_window->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(),
                 QStringLiteral("No unsaved changes"));
        // The lamp holds them now.
        const QJsonObject state = LampLab::control({ { "cmd", "state" }, { "lamp", NORTH_1 } });
        const QJsonObject lamp = state.value("lamps").toArray().first().toObject();
        QCOMPARE(lamp.value("state").toObject().value("intensities").toVariant().toList(), wanted);
        // Waits longer than the realtime delay and counts again, so that a delayed second send of
        // the same values would show up as another entry.
        QTest::qWait(IntensityControl::SAVE_INTERVAL + 300);
        QCOMPARE(lampsOf(intensityRequests(since)), QStringList { NORTH_1 });
    }

    // One row goes from four channels to two and the other from two to four, so the form has to
    // both drop and add rows between the selections.
    void allButtonsSetEveryChannel_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("max");
        QTest::addColumn<QString>("lamp");
        QTest::addColumn<QString>("query");
        // The second selection rebuilds the rows for other channels: the new button row must reach the form too.
        QTest::newRow("All 1000 on Bench C's two channels") << "Bench A"
                                                            << "Bench C" << true << BENCH_C << "int=1000:1000";
        QTest::newRow("All 0 on Bench A's four channels") << "Bench C"
                                                          << "Bench A" << false << BENCH_A << "int=0:0:0:0";
    }
    void allButtonsSetEveryChannel()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, max);
        QFETCH(QString, lamp);
        QFETCH(QString, query);
        // The first selection only serves to build the form for another number of channels. The
        // check after the second click guards that premise: without a change in the count the test
        // would prove nothing about rebuilt rows.
        click(first);
        const int firstChannels = m_form->channelCount();
        click(second);
        QVERIFY(m_form->channelCount() != firstChannels);
        const int value = max ? IntensityEdit::MAXIMUM : 0;
        // One equal value per channel: with two channels and `max` set this is {1000, 1000},
        // matching the query "int=1000:1000".
        const QVariantList wanted(m_form->channelCount(), value);

        // Fetched only after the second selection, since a pointer taken earlier could belong to
        // the replaced button row.
        auto *buttons = qobject_cast<MinMaxButtons *>(m_form->field(IntensityControl::MINMAX));
        QVERIFY(buttons);
        QTest::mouseClick(max ? buttons->allOn() : buttons->allOff(), Qt::LeftButton);
        QCOMPARE(m_form->getValues(), wanted);

        const qint64 since = DiscoveryLab::mark(QStringLiteral("all buttons"));
        QTest::mouseClick(
            m_window->findChild<QDialogButtonBox *>(QStringLiteral("lintBtnBox"))->button(QDialogButtonBox::Save),
            Qt::LeftButton);
        const QList<QJsonObject> sent = intensityRequests(since);
        QCOMPARE(lampsOf(sent), QStringList { lamp });
        QCOMPARE(sent.first().value("query").toString().replace(QStringLiteral("%3A"), QStringLiteral(":")), query);
        const QJsonObject state = LampLab::control({ { "cmd", "state" }, { "lamp", lamp } });
        QCOMPARE(state.value("lamps")
                     .toArray()
                     .first()
                     .toObject()
                     .value("state")
                     .toObject()
                     .value("intensities")
                     .toVariant()
                     .toList(),
                 wanted);
    }

    // Three moves in quick succession must end in one request, to Bench A alone. Bench B is left
    // out because its record already holds the target values, and Bench C because its channels are
    // not those of the form.
    void realtimeSendsOnceHalfASecondAfterTheLastMove()
    {
        // Two lamps of one wavelength set and one of two channels.
        click(QStringLiteral("Bench A"));
        click(QStringLiteral("Bench B"), Qt::ControlModifier);
        click(QStringLiteral("Bench C"), Qt::ControlModifier);
        QCOMPARE(m_window->get_selected_devices().size(), 3);
        QVERIFY(m_form->channelCount() > 2);
        QCheckBox *realtime = switchBox(IntensityControl::REALTIME);
        realtime->setFocus();
        QTest::keyClick(realtime, Qt::Key_Space);
        QVERIFY(m_window->realtime);
        // Turning it on sends the values shown to the lamps that differ; Bench A and B agree.
        QTest::qWait(IntensityControl::SAVE_INTERVAL + 300);

        // Bench B is recorded at what the moves will give: it is not sent.
        QVariantList target = m_form->getValues();
        const int first = target.first().toInt();
        // Three key presses move the slider by 100 each. Turning round at 700 keeps the result in
        // range: 699 becomes 999, and 700 becomes 400.
        target[0] = first >= 700 ? first - 300 : first + 300;
        QStringList targetTexts;
        for (const QVariant &v : target)
            targetTexts << v.toString();
        // Changes the tool's record only; the lamp itself keeps its old values. The values are
        // stored as strings, the form in which this field is also read back at the end of the
        // test.
        deviceAt(*m_window, BENCH_B)->setValue(Field::intensities, targetTexts);

        const qint64 since = DiscoveryLab::mark(QStringLiteral("moves"));
        QSlider *slider = channel(0)->slider();
        slider->setFocus();
        for (int i = 0; i < 3; ++i) {
            // The pause is shorter than the save interval, so each move arrives while the previous
            // one is still waiting to be sent.
            if (i > 0)
                QTest::qWait(100);
            QTest::keyClick(slider, first >= 700 ? Qt::Key_PageDown : Qt::Key_PageUp);
        }
        const qint64 last = DiscoveryLab::mark(QStringLiteral("last move"));
        QCOMPARE(m_form->getValues(), target);
        // 350 ms after the last move is about 550 ms after the first one. A half-second delay
        // counted from the first move would have sent by now, so the empty journal shows that
        // later moves restart it.
        QTest::qWait(350);
        QVERIFY(intensityRequests(since).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!intensityRequests(since).isEmpty(), 3000);
        // Leaves time for a second, unwanted request before the entries are counted.
        QTest::qWait(IntensityControl::SAVE_INTERVAL + 300);

        const QList<QJsonObject> sent = intensityRequests(since);
        QCOMPARE(lampsOf(sent), QStringList { BENCH_A });
        // The mark is written just after the last key press, so the measured delay can come out
        // slightly shorter than the interval; the 20 ms allow for that. The upper bound leaves
        // room for a slow machine.
        const qint64 after = DiscoveryLab::ms(sent.first()) - last;
        QVERIFY2(after >= IntensityControl::SAVE_INTERVAL - 20 && after < 1500, qPrintable(QString::number(after)));
        QCOMPARE(sent.first().value("query").toString().replace(QStringLiteral("%3A"), QStringLiteral(":")),
                 QStringLiteral("int=") + targetTexts.join(u':'));
        QCOMPARE(deviceAt(*m_window, BENCH_A)->value(Field::intensities).toStringList(), targetTexts);
    }

    // One value that is no number at all, and one that is a number but lies above the maximum.
    void refusedValueIsNotThePreviousLamps_data()
    {
        QTest::addColumn<QString>("reported");
        QTest::newRow("not a number") << QStringLiteral("abc");
        QTest::newRow("over 1000") << QStringLiteral("1500");
    }

    // A leader whose first channel reads as no intensity, selected after
    // another leader of the same channels: that channel shows nothing (not the
    // other lamp's value), Save asks for it, and Reset leaves it empty.
    void refusedValueIsNotThePreviousLamps()
    {
        QFETCH(QString, reported);
        // All eight values differ, so a value left over from the other lamp is recognisable: a
        // stale first channel would read 100.
        setIntensities(NORTH_1, { 100, 200, 300, 400 });
        setIntensities(SOUTH_1, { 600, 700, 800, 900 });
        // The three strings are the page, the text to find and its replacement. The search text
        // contains the 600 set just above, so the two must change together; with "abc" the lamp
        // then reports "450:abc".
        rewrite(SOUTH_1,
                { QStringLiteral("status.xml"), QStringLiteral("<j>450:600,"),
                  QStringLiteral("<j>450:%1,").arg(reported) });
        restartWindow();
        // init() does not wait for this lamp's values. The record keeps the reported text
        // unchanged, so it is the form that has to refuse it.
        QTRY_VERIFY_WITH_TIMEOUT(
            deviceAt(*m_window, SOUTH_1)->value(Field::intensities).toStringList().value(0) == reported, 15000);

        click(QStringLiteral("North"));
        QCOMPARE(m_form->getValues(), (QVariantList { 100, 200, 300, 400 }));
        click(QStringLiteral("South"));
        QCOMPARE(m_form->channelCount(), 4);
        QCOMPARE(channel(0)->lineEdit()->text(), QString());
        QCOMPARE(channel(1)->lineEdit()->text(), QStringLiteral("700"));
        QCOMPARE(channel(3)->lineEdit()->text(), QStringLiteral("900"));

        QLabel *status = m_window->findChild<QLabel *>(QStringLiteral("statusLabel"));
        auto *buttons = m_window->findChild<QDialogButtonBox *>(QStringLiteral("lintBtnBox"));
        m_window->findChild<QToolBox *>(QStringLiteral("toolBox"))->setCurrentIndex(0);
        // This mark is used to the end of the test, so the final comparison with a single entry
        // also covers the refused Save.
        const qint64 since = DiscoveryLab::mark(QStringLiteral("refused channel"));
        channel(1)->slider()->setValue(300);
        QCOMPARE(status->text(), QStringLiteral("Unsaved changes made"));
        QTest::mouseClick(buttons->button(QDialogButtonBox::Save), Qt::LeftButton);
        QCOMPARE(status->text(), QStringLiteral("Light settings not sent: not every channel has a value"));
        QTest::qWait(300);
        QVERIFY(intensityRequests(since).isEmpty());

        // The snapshot is South 1's: Reset brings 700 back and leaves the first channel empty.
        QTest::mouseClick(buttons->button(QDialogButtonBox::Reset), Qt::LeftButton);
        QCOMPARE(channel(1)->lineEdit()->text(), QStringLiteral("700"));
        QCOMPARE(channel(0)->lineEdit()->text(), QString());

        // Given a value, the channel goes out with the others.
        channel(0)->slider()->setValue(500);
        QTest::mouseClick(buttons->button(QDialogButtonBox::Save), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(lampsOf(intensityRequests(since)), QStringList { SOUTH_1 }, 3000);
        QCOMPARE(intensityRequests(since).first().value("query").toString().replace(QStringLiteral("%3A"),
                                                                                    QStringLiteral(":")),
                 QStringLiteral("int=500:700:800:900"));
    }

private:
    // Sets the state in the simulator directly, without going through the window. A failed QVERIFY
    // in a helper returns from the helper only: the test is marked as failed but its next line
    // still runs.
    void setIntensities(const QString &lamp, const QList<int> &values)
    {
        QJsonArray list;
        for (int v : values)
            list.append(v);
        QVERIFY(LampLab::control(
                    { { "cmd", "set" }, { "lamp", lamp }, { "state", QJsonObject { { "intensities", list } } } })
                    .value("ok")
                    .toBool());
    }
    // `triples` is a flat list, so its length must be a multiple of three. "*" addresses all
    // lamps.
    void rewrite(const QString &lamp, const QStringList &triples)
    {
        QVERIFY(LampLab::control({ { "cmd", "faults" },
                                   { "lamp", lamp },
                                   { "set", QJsonObject { { "rewrite", QJsonArray::fromStringList(triples) } } } })
                    .value("ok")
                    .toBool());
    }
    // A new window, so that its first fetch reads the lamps as they are now.
    void restartWindow()
    {
        // cleanup() is not used here because it would also remove the rewrites that the new window
        // is meant to read. init() renews the tree and form pointers, so those taken before this
        // call must not be used again.
        m_window->close();
        m_window.reset();
        init();
    }
    void click(const QString &text, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        const QModelIndex row = findRow(m_window->m7->proxy_model, text);
        QVERIFY2(row.isValid(), qPrintable(text));
        // The row has to be scrolled into view before its rectangle is taken, because visualRect
        // is in viewport coordinates and a click outside the viewport would miss. A plain click
        // replaces the selection; with Control the row is added to it.
        m_tree->scrollTo(row);
        QTest::mouseClick(m_tree->viewport(), Qt::LeftButton, modifiers, m_tree->visualRect(row).center());
    }
    // The cast is unchecked: `row` must be below channelCount(), as this relies on the channels
    // coming first in the form's order.
    IntensityEdit *channel(int row) const
    {
        return static_cast<IntensityEdit *>(m_form->field(m_form->order().at(row)));
    }
    // The cast is unchecked, so `label` must name a field that is a BooleanEdit.
    QCheckBox *switchBox(const QString &label) const
    {
        return static_cast<BooleanEdit *>(m_form->field(label))->checkBox();
    }

    bool m_lab = false;
    std::unique_ptr<MainWindow> m_window;
    // Owned by the window, and dangling once m_window is reset until init() sets them again.
    QTreeView *m_tree = nullptr;
    IntensityControl *m_form = nullptr;
};

int main(int argc, char *argv[])
{
    // The result decides whether the tests run or are skipped.
    const bool lab = LampLab::enter(argc, argv, QString());
    QApplication app(argc, argv);
    TestIntensityLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_intensity_lab.moc"
