// The built program as a session ends it: started offscreen, then sent the
// signal a logout (SIGTERM) or a terminal (SIGINT) sends. It must close the way
// its window's close does and end with status 0. The tool binds the discovery
// port and broadcasts, so the test runs in a private network namespace.
#include "netns.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>
#include <csignal>

namespace {

const QString PROGRAM = QStringLiteral(TESSARO_BINARY_DIR "/src/tessaro");

// Reads the tool's console until `line` appears or the deadline passes.
bool waitForLine(QProcess &process, QByteArray &output, const QByteArray &line, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!output.contains(line)) {
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 500)));
        output += process.readAll();
    }
    return true;
}

} // namespace

class TestMain : public QObject {
    Q_OBJECT

private slots:
    void closesOnSignal_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("logged");
        QTest::newRow("logout") << int(SIGTERM) << QStringLiteral("Received SIGTERM, closing the window");
        QTest::newRow("terminal") << int(SIGINT) << QStringLiteral("Received SIGINT, closing the window");
    }

    void closesOnSignal()
    {
        QFETCH(int, signalNumber);
        QFETCH(QString, logged);
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        tool.setProcessEnvironment(env);
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(PROGRAM, {});
        QVERIFY2(tool.waitForStarted(10000), qPrintable(tool.errorString()));
        QByteArray output;
        // The first scan is under way once the reader listens: the event loop runs.
        QVERIFY2(waitForLine(tool, output, "[UdpReader] Listening on port", 30000), output.constData());

        QCOMPARE(::kill(pid_t(tool.processId()), signalNumber), 0);
        const bool ended = tool.waitForFinished(30000);
        output += tool.readAll();
        if (!ended)
            tool.kill();
        QVERIFY2(ended, output.constData());
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 0);
        QVERIFY2(output.contains(logged.toUtf8()), output.constData());
        // What the window's close does: the device manager stops its workers.
        QVERIFY2(output.contains("[DeviceManager] Stopping threadpool"), output.constData());
        QVERIFY2(output.contains("[M7ControllerManager] Thread stopped"), output.constData());
    }
};

int main(int argc, char *argv[])
{
    if (!TestNetns::enter(argc, argv, QStringLiteral("true"))) {
        qWarning("SKIP: private network namespaces are not available here");
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestMain test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main.moc"
