// Blinking through the real main window, offscreen, against the simulated
// greenhouse: the requests each lamp gets, in order and time, as lampsim's
// journal records them.
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "discovery_journal.h"
#include "gui/dialogs/blink_window.h"
#include "gui/dialogs/settings_window.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lamp_form_lab.h"
#include "lampsim_lab.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

const QString BLINK_A = QStringLiteral("10.77.1.101");
const QString BLINK_OV = QStringLiteral("10.77.1.102");
const QString BLINK_WK = QStringLiteral("10.77.1.103");
const QStringList ROW = { QStringLiteral("10.77.1.111"), QStringLiteral("10.77.1.112"), QStringLiteral("10.77.1.113"),
                          QStringLiteral("10.77.1.114") };
const QString QUIET = QStringLiteral("10.77.1.121");
// Three single lamps, the quiet one and the four of ROW: 3 + 1 + 4 = 8. initTestCase waits for
// exactly this count, so a lamp added to or taken from the fleet file changes this number too.
constexpr int FLEET_SIZE = 8;

// One request a lamp got: the path, or for intensity commands their `int` value.
struct Request {
    QString what;
    qint64 ms = 0;
};

// Keeps the order in which the journal entries come back, because the cases compare whole
// sequences. `since` is a value from DiscoveryLab::mark and cuts off what earlier cases sent to
// the same lamp.
QList<Request> requests(const QString &lamp, qint64 since)
{
    QList<Request> result;
    for (const QJsonObject &entry : DiscoveryLab::entries({ { "kind", "http" }, { "lamp", lamp } }, since)) {
        const QString path = entry.value("path").toString();
        // For an intensity command the text after the first '=' replaces the path, so a query of
        // `int=0:1000` would become "0:1000". Other requests, such as the document reads, keep
        // their path, and both kinds can stand in one expected list.
        QString what = path;
        if (path == QLatin1String("/intensity.cgi"))
            what = entry.value("query").toString().section(QLatin1Char('='), 1);
        result << Request { what, DiscoveryLab::ms(entry) };
    }
    return result;
}

QStringList whats(const QList<Request> &list)
{
    QStringList result;
    for (const Request &r : list)
        result << r.what;
    return result;
}

} // namespace

// The cases share one main window and one running greenhouse. Each sets level and duration through
// the settings dialog, marks the journal, selects its lamps and clicks Blink, then compares what
// the journal holds after the mark. Each also waits for or checks an empty `blink_threads`, so
// that no thread of one case sends requests into the next.
class TestBlinkLab : public QObject {
    Q_OBJECT

public:
    explicit TestBlinkLab(bool lab)
        : m_lab(lab)
    {
    }

private:
    DevicePtr lamp(const QString &ip) const { return FormLab::deviceAt(*m_window, ip); }
    void select(const QStringList &ips) { FormLab::selectLamps(*m_window, ips); }

    // The settings dialog, as the operator uses it.
    void chooseSettings(int level, int duration)
    {
        // This drops the current selection, so a case has to select its lamps after calling
        // chooseSettings, not before.
        m_window->m7->device_selection->clearSelection();
        m_window->update_buttons();
        QAction *settings = m_window->findChild<QAction *>(QStringLiteral("actionSettings"));
        QVERIFY(settings->isEnabled());
        settings->trigger();
        // The dialog is used right after trigger() returns, so the action must open it without
        // blocking in an event loop of its own.
        SettingsWindow *dialog = m_window->settings_window;
        QVERIFY(dialog);
        // The BlinkThread constants serve directly as combo box indexes. The entries of both boxes
        // must therefore stay in the order of those constants.
        dialog->findChild<QComboBox *>(QStringLiteral("blinkIntensity"))->setCurrentIndex(level);
        dialog->findChild<QComboBox *>(QStringLiteral("blinkDuration"))->setCurrentIndex(duration);
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("confirmSettings")), Qt::LeftButton);
        QCOMPARE(m_window->blink_times, duration);
    }

    // Null when no blink dialog is shown; once() relies on that to see the dialog close by itself.
    BlinkWindow *blinkDialog() const { return FormLab::shownDialog<BlinkWindow>(*m_window); }

    void clickBlink()
    {
        auto *button = m_window->findChild<QPushButton *>(QStringLiteral("buttonBlink"));
        QVERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip here also skips the test cases, so they can use m_window without a null check.
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
        m_window = std::make_unique<MainWindow>();
        QVERIFY(FormLab::showAndScan(*m_window));
        QTRY_COMPARE_WITH_TIMEOUT(m_window->device_manager->devices().size(), FLEET_SIZE, 10000);
        // Blinkable once the documents are read.
        for (const QString &ip : QStringList { BLINK_A, BLINK_OV, BLINK_WK, QUIET } + ROW) {
            QTRY_VERIFY_WITH_TIMEOUT(lamp(ip) && !lamp(ip)->value(Field::wavelengths).toStringList().isEmpty(), 15000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->device_manager->scanning(), 10000);
    }

    void cleanupTestCase()
    {
        // The window does not exist if initTestCase skipped.
        if (m_window)
            m_window->close();
        m_window.reset();
    }

    // Read, off, on, restore, about a second apart; each family reads its own document.
    void once_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QStringList>("expected");
        // The expected values run in the order read, off, on, restore. At HIGH a channel goes to
        // 1000, but the first one here stays 0 in the on phase; the last entry is the lamp's own
        // setting from before the blink.
        QTest::newRow("M7, below 450 nm stays dark")
            << BLINK_A << QStringList { "/status.xml", "0:0:0:0", "0:1000:1000:1000", "100:200:300:400" };
        QTest::newRow("OV reads sid.json")
            << BLINK_OV << QStringList { "/sid.json", "0:0:0", "1000:1000:1000", "110:220:330" };
        QTest::newRow("WK reads status.xml")
            << BLINK_WK << QStringList { "/status.xml", "0:0", "1000:1000", "150:250" };
    }
    void once()
    {
        QFETCH(QString, ip);
        QFETCH(QStringList, expected);
        // A scan still running could fetch documents from the lamp, and those reads would land
        // among the four expected requests.
        QVERIFY(!m_window->device_manager->scanning());
        chooseSettings(BlinkThread::HIGH, BlinkThread::ONCE);
        const qint64 since = DiscoveryLab::mark(QStringLiteral("once ") + ip);
        select({ ip });
        clickBlink();
        QVERIFY(blinkDialog());
        QTRY_VERIFY_WITH_TIMEOUT(!blinkDialog(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(m_window->blink_threads.isEmpty(), 5000);
        // The journal is polled until it has the expected number of entries, then read once more
        // into `got`, so that the order and the times below come from the same list.
        QTRY_COMPARE_WITH_TIMEOUT(requests(ip, since).size(), expected.size(), 5000);
        const QList<Request> got = requests(ip, since);
        // This also guards the at() calls below: on a mismatch the case returns here, so indexes 0
        // to 3 exist afterwards.
        QCOMPARE(whats(got), expected);
        // Each phase lasts a second; the read comes straight before the off.
        QVERIFY2(got.at(2).ms - got.at(1).ms >= 950, qPrintable(QString::number(got.at(2).ms - got.at(1).ms)));
        // The bound accepts a phase that looks up to 50 ms short of its second in the journal.
        // Longer phases are not limited here, only printed below.
        QVERIFY2(got.at(3).ms - got.at(2).ms >= 950, qPrintable(QString::number(got.at(3).ms - got.at(2).ms)));
        qInfo("%s: read to off %lld ms, off to on %lld ms, on to restore %lld ms", qPrintable(ip),
              got.at(1).ms - got.at(0).ms, got.at(2).ms - got.at(1).ms, got.at(3).ms - got.at(2).ms);
    }

    void tenTimesIsElevenCycles()
    {
        chooseSettings(BlinkThread::LOW, BlinkThread::TENTIMES);
        const qint64 since = DiscoveryLab::mark(QStringLiteral("ten times"));
        select({ BLINK_WK });
        clickBlink();
        // Eleven cycles of two phases, each about a second, take some 22 s, so the limit of 40 s
        // leaves room.
        QTRY_VERIFY_WITH_TIMEOUT(m_window->blink_threads.isEmpty(), 40000);
        QStringList expected { "/status.xml" };
        // With the read before and the restore after the loop this makes 1 + 11 * 2 + 1 = 24
        // requests. LOW shows as 300 on both channels.
        for (int cycle = 0; cycle < 11; ++cycle)
            expected << "0:0"
                     << "300:300";
        expected << "150:250";
        QTRY_COMPARE_WITH_TIMEOUT(whats(requests(BLINK_WK, since)), expected, 5000);
    }

    // A Stop while the first read of a lamp that does not answer is still
    // running ends that read at once (not after its 4 s time-out); nothing is
    // sent.
    void stopDuringTheFirstReadOfASilentLamp()
    {
        chooseSettings(BlinkThread::HIGH, BlinkThread::INFINITE);
        // The fault has to be in place before the click, or the first read would be answered and
        // the blinking would begin.
        QVERIFY(DiscoveryLab::faults(QUIET, { { "http_silent", true } }));
        const qint64 since = DiscoveryLab::mark(QStringLiteral("silent"));
        select({ QUIET });
        clickBlink();
        BlinkWindow *dialog = blinkDialog();
        QVERIFY(dialog);
        // Stop must come while the read is pending, so the case first waits until the journal
        // shows that the request arrived.
        QTRY_COMPARE_WITH_TIMEOUT(requests(QUIET, since).size(), 1, 5000);
        QElapsedTimer stopping;
        stopping.start();
        // The click returns only when the handler of the button is done, so the elapsed time
        // covers the whole stop. The thread list is then checked without any waiting.
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("pushButton")), Qt::LeftButton);
        qInfo("Stop returned after %lld ms", stopping.elapsed());
        QVERIFY2(stopping.elapsed() < 3000, "the read went on to its time-out");
        QVERIFY(m_window->blink_threads.isEmpty());
        QVERIFY(DiscoveryLab::faults(QUIET, { { "clear", true } }));
        // That nothing was sent cannot be polled for, so a late command gets half a second to show
        // up in the journal.
        QTest::qWait(500);
        QCOMPARE(whats(requests(QUIET, since)), QStringList { "/status.xml" });
    }

    // Stop asks every thread first and then waits: no lamp starts another
    // cycle while the window waits for the others.
    void stopManyLampsInOneCycle()
    {
        chooseSettings(BlinkThread::MEDIUM, BlinkThread::INFINITE);
        const qint64 since = DiscoveryLab::mark(QStringLiteral("many"));
        select(ROW);
        clickBlink();
        QCOMPARE(m_window->blink_threads.size(), ROW.size());
        // Four requests are read, off, on and off again: each lamp has finished one cycle and
        // begun its second before Stop is clicked.
        for (const QString &ip : ROW)
            QTRY_VERIFY_WITH_TIMEOUT(requests(ip, since).size() >= 4, 10000);
        const qint64 stopAt = DiscoveryLab::mark(QStringLiteral("stop many"));
        QTest::mouseClick(blinkDialog()->findChild<QPushButton *>(QStringLiteral("pushButton")), Qt::LeftButton);
        QVERIFY(m_window->blink_threads.isEmpty());
        QTest::qWait(300);
        for (const QString &ip : ROW) {
            const QStringList after = whats(requests(ip, stopAt));
            // One off command may still follow the mark, from a cycle that was just beginning. A
            // second one would mean that the lamp went into a further cycle while the window was
            // waiting.
            QVERIFY2(after.count(QStringLiteral("0:0:0:0")) <= 1, qPrintable(ip + ": " + after.join(' ')));
            // Wherever in the cycle the stop fell, the last request has to put the lamp's own
            // intensities back.
            QCOMPARE(whats(requests(ip, since)).last(), QStringLiteral("600:1000:200:400"));
        }
    }

private:
    bool m_lab = false;
    std::unique_ptr<MainWindow> m_window;
};

// The lab is entered before the QApplication exists, and the result only decides whether
// initTestCase skips. TESSARO_SOURCE_DIR is joined to its neighbours as adjacent string literals,
// so the build must define it with quotes.
int main(int argc, char *argv[])
{
    const bool lab =
        LampLab::enter(argc, argv, QStringLiteral("--fleet " TESSARO_SOURCE_DIR "/tests/data/lab/blink_fleet.json"));
    QApplication app(argc, argv);
    TestBlinkLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_blink_lab.moc"
