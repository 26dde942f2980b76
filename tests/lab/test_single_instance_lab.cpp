// One tool per user, against the simulated greenhouse: this process is the
// first tool (its real window and the guard the program uses), the built
// program started again is the second. The second must end at once, bringing
// the first window to the front, and leave the lamp replies to the first: a
// scan after it still finds every lamp that answered before.
#include "core/lamps/device_states.h"
#include "core/registry/device_manager.h"
#include "core/single_instance.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString PROGRAM = QStringLiteral(TESSARO_BINARY_DIR "/src/tessaro");

// Lamps whose information came in: neither missing nor still being looked for.
QSet<int> answering(const DeviceManager *manager)
{
    QSet<int> ids;
    for (const DevicePtr &device : manager->devices()) {
        const DeviceStates state = device->state();
        if (state != DeviceStates::MISSING && state != DeviceStates::SCANNING)
            ids.insert(device->id());
    }
    return ids;
}

} // namespace

class TestSingleInstanceLab : public QObject {
    Q_OBJECT

public:
    explicit TestSingleInstanceLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
        QVERIFY(m_runtime.isValid() && m_state.isValid());
        // The lock of this test alone, and no log in the real home.
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
        qputenv("XDG_STATE_HOME", m_state.path().toUtf8());
    }

    void secondStartLeavesTheLampsToTheFirst()
    {
        SingleInstance instance;
        QCOMPARE(instance.claim(), SingleInstance::Role::First);
        QVERIFY2(instance.problem().isEmpty(), qPrintable(instance.problem()));
        MainWindow w;
        connect(&instance, &SingleInstance::activationRequested, &w, &MainWindow::bring_to_front);
        QSignalSpy asked(&instance, &SingleInstance::activationRequested);
        QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
        w.show();
        QVERIFY(stopped.wait(20000));
        // The default fleet: twelve lamps answer discovery, all but one HTTP too.
        QTRY_VERIFY_WITH_TIMEOUT(answering(w.device_manager).size() >= 11, 20000);
        const QSet<int> before = answering(w.device_manager);

        QProcess second;
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(PROGRAM, {});
        QVERIFY2(second.waitForStarted(10000), qPrintable(second.errorString()));
        // This process must answer the second one's question: wait with the event loop.
        const QDeadlineTimer deadline(20000);
        while (second.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(50);
        const bool ended = second.state() == QProcess::NotRunning;

        // Whatever the second did, the first must still get its lamps' replies.
        stopped.clear();
        w.scan();
        QVERIFY(stopped.wait(20000));
        const QSet<int> after = answering(w.device_manager);
        const QByteArray output = second.readAll();
        if (!ended) {
            second.kill();
            second.waitForFinished(5000);
        }
        QVERIFY2(after.contains(before),
                 qPrintable(QStringLiteral("%1 of %2 lamps answer after the second start")
                                .arg((after & before).size())
                                .arg(before.size())));
        QVERIFY2(ended, output.constData());
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(output.contains("Tessaro already runs for this user: its window was brought to the front"),
                 output.constData());
        QVERIFY2(!output.contains("[UdpReader]"), output.constData());
        QCOMPARE(asked.size(), 1);
        QVERIFY(w.isVisible());
        QVERIFY(w.close());
    }

private:
    bool m_lab = false;
    QTemporaryDir m_runtime;
    QTemporaryDir m_state;
};

int main(int argc, char *argv[])
{
    const bool lab = LampLab::enter(argc, argv, QString());
    QApplication app(argc, argv);
    TestSingleInstanceLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_single_instance_lab.moc"
