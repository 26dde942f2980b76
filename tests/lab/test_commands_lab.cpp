// The window's lamp commands through the real main window, offscreen, against
// the simulated greenhouse: web pages, runtime and safe reboots, factory reset.
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "discovery_journal.h"
#include "gui/dialogs/browser_warning_dialog.h"
#include "gui/dialogs/factory_settings.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lamp_form_lab.h"
#include "lampsim_lab.h"
#include "stdout_capture.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUrl>

namespace {

const QString BENCH_A = QStringLiteral("10.77.1.31");
const QString BENCH_B = QStringLiteral("10.77.1.32");
const QString BENCH_C = QStringLiteral("10.77.1.33");

// What the system browser would have been asked to open.
class UrlRecorder final : public QObject {
    Q_OBJECT

public:
    QStringList urls;

public Q_SLOTS:
    // QDesktopServices calls this by its name, given as a string in initTestCase. It must remain a
    // slot that takes one QUrl, and a rename here has to be repeated there.
    void open(const QUrl &url) { urls << url.toString(); }
};

// Returns the query strings in journal order, for example "action=reboot&type=new". A request
// counts as soon as it reaches the lamp, even if the lamp refuses it or stays silent; factoryReset
// relies on this for its failure rows.
QStringList configCommands(const QString &lamp, qint64 since)
{
    QStringList result;
    for (const QJsonObject &entry :
         DiscoveryLab::entries({ { "kind", "http" }, { "lamp", lamp }, { "path", "/config.cgi" } }, since))
        result << entry.value("query").toString();
    return result;
}

} // namespace

// The cases drive one shared main window by its actions, buttons and dialogs, and check both the
// journal and what the window shows. Several of them restart lamps, so those cases begin by
// waiting in idle() until their lamps answer again. The journal mark taken before each command
// keeps the requests of earlier cases out of the comparison.
class TestCommandsLab : public QObject {
    Q_OBJECT

public:
    explicit TestCommandsLab(bool lab)
        : m_lab(lab)
    {
    }

private:
    DevicePtr lamp(const QString &ip) const { return FormLab::deviceAt(*m_window, ip); }
    void select(const QStringList &ips) { FormLab::selectLamps(*m_window, ips); }

    // Looks the action up by its object name. A name that does not exist gives null, and the
    // callers use the result without checking, so the strings must match the window's.
    QAction *action(const char *name) const { return m_window->findChild<QAction *>(QLatin1String(name)); }

    // No scan or retry running, every lamp of `ips` answering again.
    bool idle(const QStringList &ips) const
    {
        if (m_window->device_manager->scanning())
            return false;
        for (const QString &ip : ips) {
            // A lamp not in the registry counts as not idle. The null test has to come before
            // state() is read, since idle() is polled while lamps may still be unknown.
            if (!lamp(ip) || lamp(ip)->state() != DeviceStates::SEEN)
                return false;
        }
        return true;
    }

    template<typename T> T *shownDialog() const { return FormLab::shownDialog<T>(*m_window); }

private Q_SLOTS:
    void initTestCase()
    {
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
        m_window = std::make_unique<MainWindow>();
        QVERIFY(FormLab::showAndScan(*m_window));
        QTRY_VERIFY_WITH_TIMEOUT(idle({ BENCH_A, BENCH_B, BENCH_C }), 15000);
        // From here on an http address goes to the recorder and not to the system browser. Other
        // schemes are not redirected.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_urls, "open");
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        if (m_window)
            m_window->close();
        m_window.reset();
    }

    void launch_data()
    {
        // `answer` is the button to press in the warning, empty where no warning is expected.
        // `opened` has to be listed in sorted order, because launch() sorts what was recorded
        // before comparing.
        QTest::addColumn<QStringList>("lamps");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("opened");
        QTest::newRow("one lamp") << QStringList { BENCH_A } << "" << QStringList { "http://" + BENCH_A };
        QTest::newRow("three lamps, cancel") << QStringList { BENCH_A, BENCH_B, BENCH_C } << "cancel" << QStringList {};
        QTest::newRow("three lamps, open")
            << QStringList { BENCH_A, BENCH_B, BENCH_C } << "open"
            << QStringList { "http://" + BENCH_A, "http://" + BENCH_B, "http://" + BENCH_C };
    }
    void launch()
    {
        QFETCH(QStringList, lamps);
        QFETCH(QString, answer);
        QFETCH(QStringList, opened);
        // The recorder is shared by the rows, so addresses opened by the previous row must go
        // first.
        m_urls.urls.clear();
        select(lamps);
        bool asked = false;
        // The timer is armed before the click because the warning holds the click until it is
        // answered; the lambda runs inside that wait and presses the button. With one lamp no
        // warning comes, and the timer fires during the qWait(100) below, finds no dialog and
        // leaves `asked` false. That wait must stay longer than the 50 ms here, as the lambda
        // refers to local variables.
        QTimer::singleShot(50, m_window.get(), [&] {
            if (auto *warning = shownDialog<BrowserWarningDialog>()) {
                asked = true;
                QTest::mouseClick(warning->findChild<QPushButton *>(answer == QLatin1String("open")
                                                                        ? QStringLiteral("openButton")
                                                                        : QStringLiteral("cancelButton")),
                                  Qt::LeftButton);
            }
        });
        auto *button = m_window->findChild<QPushButton *>(QStringLiteral("buttonLaunch"));
        QVERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        // Three lamps must bring up the question, a single lamp must not.
        QCOMPARE(asked, lamps.size() > 1);
        QTest::qWait(100);
        // Sorting makes the comparison independent of the order in which the window opens the
        // pages.
        QStringList sorted = m_urls.urls;
        sorted.sort();
        QCOMPARE(sorted, opened);
    }

    // Each lamp is told to restart, then looked for again, and comes back.
    void reboots_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("type");
        QTest::newRow("runtime") << "actionRebootRuntime"
                                 << "new";
        QTest::newRow("safe") << "actionRebootSafe"
                              << "safe";
    }
    void reboots()
    {
        QFETCH(QString, entry);
        QFETCH(QString, type);
        const QStringList lamps = { BENCH_A, BENCH_B };
        // The second row restarts the same two lamps, so it must not begin until they are back
        // from the first.
        QTRY_VERIFY_WITH_TIMEOUT(idle(lamps), 20000);
        select(lamps);
        const qint64 since = DiscoveryLab::mark(QStringLiteral("reboot ") + type);
        // Capturing starts before the trigger, so that the console lines printed while the command
        // is sent are caught.
        StdoutCapture capture;
        // The temporary byte array lives until the end of this statement, long enough for the
        // lookup by name.
        QAction *reboot = action(entry.toLatin1().constData());
        QVERIFY(reboot->isEnabled());
        reboot->trigger();
        for (const QString &ip : lamps) {
            // Checked without waiting: when trigger() returns, the command has been sent, the
            // state is changed and the retry is queued. Comparing with a list of one also rules
            // out a second command to the same lamp.
            QCOMPARE(configCommands(ip, since), QStringList { "action=reboot&type=" + type });
            QCOMPARE(lamp(ip)->state(), DeviceStates::REBOOTING);
            QVERIFY(capture.contains("Add device " + ip + " to retrying devices"));
        }
        // lampsim restarts them in 2 seconds; the retries find them.
        QTRY_VERIFY_WITH_TIMEOUT(idle(lamps), 30000);
        // Back and still selected: the window says so without a new click or scan.
        const QString count = QStringLiteral("Selected 2/%1 lamps").arg(m_window->device_manager->devices().size());
        QTRY_COMPARE_WITH_TIMEOUT(m_window->findChild<QLabel *>(QStringLiteral("labelLampCount"))->text(), count, 5000);
        QVERIFY(reboot->isEnabled());
        QVERIFY(action("actionBlink")->isEnabled());
        // The journal must hold a datagram addressed to the lamp itself, which shows that it was
        // asked directly and not only by broadcast.
        for (const QString &ip : lamps)
            QVERIFY(!DiscoveryLab::entries({ { "kind", "udp" }, { "dir", "in" }, { "to", ip + ":50632" } }, since)
                         .isEmpty());
    }

    // A lamp clicked in the tree and restarted: once it answers again the
    // lamp entries are back, because its state changed, with no click, scan
    // end or periodic refresh to bring them.
    void entriesFollowALampBack()
    {
        QTRY_VERIFY_WITH_TIMEOUT(idle({ BENCH_A }), 20000);
        FormLab::click(*m_window, FormLab::lampRow(*m_window, QStringLiteral("Bench A")));
        QCOMPARE(m_window->get_selected_devices(), QList<DevicePtr> { lamp(BENCH_A) });
        QVERIFY(action("actionFactory_Reset")->isEnabled());
        // With the periodic refresh off, only the lamp's change of state can bring the entries
        // back. The guard on the next line starts the timer again on every way out, including a
        // failed check that returns early, so later cases keep their refresh.
        m_window->m_refreshTimer->stop();
        const auto restart = qScopeGuard([this] { m_window->m_refreshTimer->start(); });
        action("actionRebootRuntime")->trigger();
        QCOMPARE(lamp(BENCH_A)->state(), DeviceStates::REBOOTING);
        // The entries must first be seen to go off while the lamp is away; otherwise finding them
        // enabled at the end would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(!action("actionBlink")->isEnabled(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(idle({ BENCH_A }), 30000);
        // The total is taken from the registry, so the text does not depend on how many lamps the
        // greenhouse has. For a registry of 12 it reads "Selected 1/12 lamps".
        const QString count = QStringLiteral("Selected 1/%1 lamps").arg(m_window->device_manager->devices().size());
        QTRY_COMPARE_WITH_TIMEOUT(m_window->findChild<QLabel *>(QStringLiteral("labelLampCount"))->text(), count, 5000);
        for (const char *entry :
             { "actionBlink", "actionLaunch", "actionRebootRuntime", "actionUpdate_System", "actionFactory_Reset" })
            QVERIFY2(action(entry)->isEnabled(), entry);
        QVERIFY(m_window->findChild<QPushButton *>(QStringLiteral("buttonBlink"))->isEnabled());
    }

    void factoryReset_data()
    {
        QTest::addColumn<QString>("selectedAtYes");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QJsonObject>("faults");
        QTest::addColumn<QString>("status");
        QTest::newRow("same lamp") << BENCH_C << true << QJsonObject() << QString();
        // Changing the selection while the question is open cancels the command: neither the lamp
        // first asked about nor the newly selected one may get it.
        QTest::newRow("another lamp selected meanwhile") << BENCH_B << false << QJsonObject() << QString();
        // Here `sent` is true although the reset fails, because the request does reach the lamp. A
        // text in `status` marks a row as a failure and selects the first branch of checks in
        // factoryReset().
        QTest::newRow("lamp refuses") << BENCH_C << true << QJsonObject { { "not_found", QJsonArray { "config.cgi" } } }
                                      << "Factory reset of Bench C failed: the lamp did not take the command";
        QTest::newRow("lamp silent") << BENCH_C << true << QJsonObject { { "http_silent", true } }
                                     << "Factory reset of Bench C failed: the lamp did not answer";
    }
    void factoryReset()
    {
        QFETCH(QString, selectedAtYes);
        QFETCH(bool, sent);
        QFETCH(QJsonObject, faults);
        QFETCH(QString, status);
        QTRY_VERIFY_WITH_TIMEOUT(idle({ BENCH_B, BENCH_C }), 20000);
        select({ BENCH_C });
        QVERIFY(action("actionFactory_Reset")->isEnabled());
        const qint64 since = DiscoveryLab::mark(QStringLiteral("factory reset"));
        action("actionFactory_Reset")->trigger();
        // Unlike the browser warning, this dialog is open when trigger() returns, so the case can
        // change selection and faults before it answers.
        FactorySettings *dialog = shownDialog<FactorySettings>();
        QVERIFY(dialog);
        // In the rows that keep the same lamp this selects it again, so a repeated selection must
        // not stop the reset.
        select({ selectedAtYes });
        if (!faults.isEmpty())
            LampLab::control({ { "cmd", "faults" }, { "lamp", BENCH_C }, { "set", faults } });
        // Declared before the checks, so the faults are cleared even when one of them fails and
        // returns. Otherwise the lamp would stay silent or refusing for the following row, whose
        // idle() wait needs it.
        const auto clear = qScopeGuard([] {
            LampLab::control(
                { { "cmd", "faults" }, { "lamp", BENCH_C }, { "set", QJsonObject { { "clear", true } } } });
        });
        StdoutCapture capture;
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("yesButton")), Qt::LeftButton);
        QCOMPARE(configCommands(BENCH_C, since), sent ? QStringList { "action=factoryreset" } : QStringList {});
        // The other lamp must get no command in any row, above all in the one where it is selected
        // when Yes is clicked.
        QCOMPARE(configCommands(BENCH_B, since), QStringList {});
        if (!status.isEmpty()) {
            // Refused: the lamp is not taken for restarting, and the window says so.
            QCOMPARE(lamp(BENCH_C)->state(), DeviceStates::SEEN);
            QVERIFY(!capture.contains("Add device " + BENCH_C + " to retrying devices"));
            QCOMPARE(m_window->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), status);
            QVERIFY(
                DiscoveryLab::entries({ { "kind", "state" }, { "lamp", BENCH_C }, { "event", "factory-reset" } }, since)
                    .isEmpty());
        } else if (sent) {
            // The row with another lamp selected reaches neither branch; for it the two command
            // checks above are the whole test.
            QCOMPARE(lamp(BENCH_C)->state(), DeviceStates::REBOOTING);
            // Waiting for the lamp's return leaves it ready for the next row, and gives the
            // journal time to record the reset.
            QTRY_VERIFY_WITH_TIMEOUT(idle({ BENCH_C }), 30000);
            QCOMPARE(
                DiscoveryLab::entries({ { "kind", "state" }, { "lamp", BENCH_C }, { "event", "factory-reset" } }, since)
                    .size(),
                1);
        }
    }

private:
    bool m_lab = false;
    std::unique_ptr<MainWindow> m_window;
    // Has to stay alive while it is registered as the http handler, from initTestCase to
    // cleanupTestCase, so it is a member and not a local variable.
    UrlRecorder m_urls;
};

// The short restart time of 2 seconds lets a lamp go away and be found again well within the 20
// and 30 second limits of the cases. A longer one would need those limits raised.
int main(int argc, char *argv[])
{
    const bool lab = LampLab::enter(argc, argv, QStringLiteral("--reboot-seconds 2"));
    QApplication app(argc, argv);
    TestCommandsLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_commands_lab.moc"
