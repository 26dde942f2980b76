// The built program from the outside: its command line, its start without a
// display, the one-instance guard, the log file, the notice when another
// program holds the discovery port, and the way a session ends it (SIGTERM at
// a logout, SIGINT from a terminal). The tool binds the discovery port and
// broadcasts, so the test runs in a private network namespace with a veth
// pair for the broadcasts; its IPv4 counters show whether anything was sent.
#include "core/lamps/rv_http_api.h"
#include "core/log_file.h"
#include "core/logging.h"
#include "core/version.h"
#include "netns.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <csignal>

namespace {

const QString PROGRAM = QStringLiteral(TESSARO_BINARY_DIR "/src/tessaro");
const QByteArray NO_DISPLAY = "no display: set DISPLAY, or QT_QPA_PLATFORM=offscreen for a run without a window\n";
const QByteArray RAISED_LINE = "Tessaro already runs for this user: its window was brought to the front";
const QByteArray PORT_NOTICE =
    "[MainWindow] Another program on this computer listens for lamp replies; lamps may not answer here";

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

// IPv4 packets sent from this namespace, loopback included (/proc/net is the
// reader's namespace). The kernel's own IPv6 chatter on a new link is not counted.
qint64 packetsSent()
{
    QFile snmp(QStringLiteral("/proc/net/snmp"));
    if (!snmp.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = snmp.readAll().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines.at(i).startsWith("Ip: ") || !lines.at(i + 1).startsWith("Ip: "))
            continue;
        const QList<QByteArray> names = lines.at(i).simplified().split(' ');
        const QList<QByteArray> values = lines.at(i + 1).simplified().split(' ');
        const qsizetype at = names.indexOf("OutRequests");
        if (at > 0 && at < values.size())
            return values.at(at).toLongLong();
    }
    return -1;
}

// Runs to the end within the bound; the console (both channels) and the status.
struct Finished {
    bool ended = false;
    int code = -1;
    QByteArray output;
};

} // namespace

class TestMain : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;

    // A runtime and a state folder of the test's own: the guard's lock and
    // the log file never meet those of another test or of the real user.
    QProcessEnvironment environment(const QString &name, bool display = true) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString runtime = m_home.filePath(name + QStringLiteral("/runtime"));
        const QString state = m_home.filePath(name + QStringLiteral("/state"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("XDG_STATE_HOME"), state);
        if (display) {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        } else {
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
            env.remove(QStringLiteral("DISPLAY"));
            env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        }
        return env;
    }

    void start(QProcess &tool, const QProcessEnvironment &env, const QStringList &arguments = {})
    {
        tool.setProcessEnvironment(env);
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(PROGRAM, arguments);
        QVERIFY2(tool.waitForStarted(10000), qPrintable(tool.errorString()));
    }

    static Finished finish(QProcess &tool, int timeoutMs)
    {
        Finished result;
        result.ended = tool.waitForFinished(timeoutMs);
        result.output = tool.readAll();
        if (!result.ended) {
            tool.kill();
            tool.waitForFinished(5000);
            result.output += tool.readAll();
        }
        result.code = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
        return result;
    }

    // SIGTERM, then the end within the bound, with status 0.
    static void terminate(QProcess &tool, QByteArray &output)
    {
        QCOMPARE(::kill(pid_t(tool.processId()), SIGTERM), 0);
        const bool ended = tool.waitForFinished(30000);
        output += tool.readAll();
        if (!ended)
            tool.kill();
        QVERIFY2(ended, output.constData());
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QVERIFY2(packetsSent() >= 0, "no IPv4 counters in /proc/net/snmp");
    }

    void printsAndEnds_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("--version") << QStringList { QStringLiteral("--version") }
                                   << QByteArray("tessaro ") + TESSARO_VERSION + "\n";
        QTest::newRow("-v") << QStringList { QStringLiteral("-v") } << QByteArray("tessaro ") + TESSARO_VERSION + "\n";
        QTest::newRow("--help") << QStringList { QStringLiteral("--help") } << QByteArray("--log-file <path>");
        QTest::newRow("-h") << QStringList { QStringLiteral("-h") } << QByteArray("-v, --version");
        QTest::newRow("--help with a log file")
            << QStringList { QStringLiteral("--log-file"), QStringLiteral("x.log"), QStringLiteral("--help") }
            << QByteArray("Usage: ");
        QTest::newRow("--help lists inventory") << QStringList { QStringLiteral("--help") }
                                                << QByteArray("inventory [--json] [--scan-seconds N] [-o FILE]");
        QTest::newRow("inventory --help") << QStringList { QStringLiteral("inventory"), QStringLiteral("--help") }
                                          << QByteArray("--scan-seconds <N>");
        QTest::newRow("--help lists apply")
            << QStringList { QStringLiteral("--help") } << QByteArray("apply PLAN.csv [--dry-run] [--report FILE]");
        QTest::newRow("apply --help") << QStringList { QStringLiteral("apply"), QStringLiteral("--help") }
                                      << QByteArray("--dry-run");
    }

    // Nothing opens, nothing is sent, nothing is written, with a display or without.
    void printsAndEnds()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, expected);
        for (const bool display : { true, false }) {
            const QString name = QStringLiteral("prints-%1-%2").arg(QTest::currentDataTag()).arg(display);
            const qint64 before = packetsSent();
            QProcess tool;
            tool.setWorkingDirectory(m_home.path());
            start(tool, environment(name, display), arguments);
            const Finished done = finish(tool, 10000);
            QVERIFY2(done.ended, done.output.constData());
            QCOMPARE(done.code, 0);
            QVERIFY2(done.output.contains(expected), done.output.constData());
            QVERIFY2(!done.output.contains("[MainWindow]"), done.output.constData());
            QCOMPARE(packetsSent(), before);
            QVERIFY(!QFile::exists(m_home.filePath(name + QStringLiteral("/state"))));
            QVERIFY(!QFile::exists(m_home.filePath(QStringLiteral("x.log"))));
        }
    }

    void noDisplay()
    {
        const qint64 before = packetsSent();
        QProcess tool;
        start(tool, environment(QStringLiteral("no-display"), false));
        const Finished done = finish(tool, 20000);
        QVERIFY2(done.ended, done.output.constData());
        // One line, and none of Qt's advice to reinstall.
        QCOMPARE(done.output, NO_DISPLAY);
        QCOMPARE(done.code, 1);
        QCOMPARE(packetsSent(), before);
    }

    void unknownArgument_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("option") << QStringLiteral("--bogus") << QByteArray("tessaro: Unknown option 'bogus'.");
        QTest::newRow("argument") << QStringLiteral("extra") << QByteArray("tessaro: Unexpected argument 'extra'.");
    }

    void unknownArgument()
    {
        QFETCH(QString, argument);
        QFETCH(QByteArray, said);
        const qint64 before = packetsSent();
        QProcess tool;
        // Qt's own options still go to Qt.
        start(tool, environment(QStringLiteral("unknown")),
              { QStringLiteral("-platform"), QStringLiteral("offscreen"), argument });
        const Finished done = finish(tool, 20000);
        QVERIFY2(done.ended, done.output.constData());
        QCOMPARE(done.code, 1);
        QVERIFY2(done.output.contains(said), done.output.constData());
        QCOMPARE(packetsSent(), before);
    }

    void inventoryRefuses_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("no seconds") << QStringList { QStringLiteral("--scan-seconds"), QStringLiteral("0") }
                                    << QByteArray("--scan-seconds wants a whole number of seconds from 1 to 3600");
        QTest::newRow("not a number") << QStringList { QStringLiteral("--scan-seconds"), QStringLiteral("3s") }
                                      << QByteArray("not '3s'");
        QTest::newRow("unknown option") << QStringList { QStringLiteral("--bogus") }
                                        << QByteArray("tessaro inventory: Unknown option 'bogus'.");
        QTest::newRow("argument") << QStringList { QStringLiteral("extra") }
                                  << QByteArray("tessaro inventory: Unexpected argument 'extra'.");
        QTest::newRow("-o without a file")
            << QStringList { QStringLiteral("-o") } << QByteArray("Missing value after '-o'.");
    }

    // A wrong option ends the command with status 2 before anything is sent or written.
    void inventoryRefuses()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, said);
        const QString name = QStringLiteral("inventory-%1").arg(QTest::currentDataTag());
        const qint64 before = packetsSent();
        QProcess tool;
        start(tool, environment(name, false), QStringList { QStringLiteral("inventory") } + arguments);
        const Finished done = finish(tool, 10000);
        QVERIFY2(done.ended, done.output.constData());
        QCOMPARE(done.code, 2);
        QVERIFY2(done.output.contains(said), done.output.constData());
        QVERIFY2(done.output.contains("Try 'tessaro inventory --help'."), done.output.constData());
        QCOMPARE(packetsSent(), before);
        QVERIFY(!QFile::exists(m_home.filePath(name + QStringLiteral("/state"))));
    }

    void applyRefuses_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Written into the plan file given as the last argument, when not empty.
        QTest::addColumn<QByteArray>("plan");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("no plan") << QStringList {} << QByteArray() << QByteArray("tessaro apply: No plan given.");
        QTest::newRow("unknown option") << QStringList { QStringLiteral("--bogus"), QStringLiteral("p.csv") }
                                        << QByteArray() << QByteArray("tessaro apply: Unknown option 'bogus'.");
        QTest::newRow("two plans") << QStringList { QStringLiteral("a.csv"), QStringLiteral("b.csv") } << QByteArray()
                                   << QByteArray("tessaro apply: Unexpected argument 'b.csv'.");
        QTest::newRow("--report without a file") << QStringList { QStringLiteral("p.csv"), QStringLiteral("--report") }
                                                 << QByteArray() << QByteArray("Missing value after '--report'.");
        QTest::newRow("missing plan") << QStringList { QStringLiteral("/nonexistent/plan.csv") } << QByteArray()
                                      << QByteArray("Plan not read: /nonexistent/plan.csv does not exist");
        QTest::newRow("no key column") << QStringList { QStringLiteral("plan.csv") }
                                       << QByteArray("name,ip\r\nA,10.0.0.1\r\n")
                                       << QByteArray("Plan not read: the plan has no key column");
        QTest::newRow("over 10 MiB") << QStringList { QStringLiteral("plan.csv") }
                                     << QByteArray("serial,name\r\n") + QByteArray(10 * 1024 * 1024, 'x')
                                     << QByteArray("a plan is read up to 10 MiB");
    }

    // An unusable plan or option ends the command with status 2 before anything is sent.
    void applyRefuses()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, plan);
        QFETCH(QByteArray, said);
        const QString name = QStringLiteral("apply-%1").arg(QTest::currentDataTag()).replace(u' ', u'-');
        if (!plan.isEmpty()) {
            arguments.last() = m_home.filePath(name + QStringLiteral(".csv"));
            QFile file(arguments.last());
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(plan) == plan.size());
        }
        const qint64 before = packetsSent();
        QProcess tool;
        start(tool, environment(name, false), QStringList { QStringLiteral("apply") } + arguments);
        const Finished done = finish(tool, 10000);
        QVERIFY2(done.ended, done.output.constData());
        QCOMPARE(done.code, 2);
        QVERIFY2(done.output.contains(said), done.output.constData());
        QCOMPARE(done.output.count('\n') <= 2, true);
        QCOMPARE(packetsSent(), before);
    }

    // A second start of the same user asks the first to come to the front and
    // ends before it binds anything; after a crash of the first, the lock it
    // left behind does not keep the next start out.
    void secondStart()
    {
        const QProcessEnvironment env = environment(QStringLiteral("second"));
        QProcess first;
        start(first, env);
        QByteArray firstOutput;
        QVERIFY2(waitForLine(first, firstOutput, "[UdpReader] Listening on port", 30000), firstOutput.constData());

        QProcess second;
        start(second, env);
        const Finished done = finish(second, 20000);
        QVERIFY2(done.ended, done.output.constData());
        QCOMPARE(done.code, 0);
        QVERIFY2(done.output.contains(RAISED_LINE), done.output.constData());
        QVERIFY2(!done.output.contains("[UdpReader]") && !done.output.contains("[MainWindow]"),
                 done.output.constData());
        QVERIFY2(waitForLine(first, firstOutput,
                             "[MainWindow] Another start of the tool: bringing the window to the front", 10000),
                 firstOutput.constData());

        // A crash leaves the lock and the socket behind.
        first.kill();
        QVERIFY(first.waitForFinished(10000));
        QProcess third;
        start(third, env);
        QByteArray thirdOutput;
        QVERIFY2(waitForLine(third, thirdOutput, "[UdpReader] Listening on port", 30000), thirdOutput.constData());
        terminate(third, thirdOutput);
    }

    void replyPortNotice_data()
    {
        QTest::addColumn<bool>("taken");
        QTest::newRow("taken by another program") << true;
        QTest::newRow("free") << false;
    }

    void replyPortNotice()
    {
        QFETCH(bool, taken);
        QUdpSocket other;
        if (taken)
            QVERIFY(other.bind(QHostAddress::AnyIPv4, 50632, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
        QProcess tool;
        start(tool, environment(QStringLiteral("port-%1").arg(taken)));
        QByteArray output;
        // The tool carries on: its own reader listens all the same.
        QVERIFY2(waitForLine(tool, output, "[UdpReader] Listening on port 50632", 30000), output.constData());
        // The notice comes right after the window is made, before its first scan.
        QVERIFY2(waitForLine(tool, output, "[DeviceManager] Doing scan", 30000), output.constData());
        QCOMPARE(output.contains(PORT_NOTICE), taken);
        terminate(tool, output);
    }

    void logFile_data()
    {
        QTest::addColumn<bool>("chosen");
        QTest::newRow("in the state folder") << false;
        QTest::newRow("--log-file") << true;
    }

    // The console's lines, stamped, in the file; a full file from an earlier
    // run is moved aside first.
    void logFile()
    {
        QFETCH(bool, chosen);
        const QString name = QStringLiteral("log-%1").arg(chosen);
        const QString path = chosen ? m_home.filePath(name + QStringLiteral("/elsewhere/tool.log"))
                                    : m_home.filePath(name + QStringLiteral("/state/tessaro/tessaro.log"));
        QDir().mkpath(QFileInfo(path).absolutePath());
        {
            QFile full(path);
            QVERIFY(full.open(QIODevice::WriteOnly));
            QVERIFY(full.resize(LogFile::MAX_BYTES));
        }
        QProcess tool;
        QStringList arguments;
        if (chosen)
            arguments << QStringLiteral("--log-file") << path;
        start(tool, environment(name), arguments);
        QByteArray output;
        QVERIFY2(waitForLine(tool, output, "[UdpReader] Listening on port", 30000), output.constData());
        terminate(tool, output);

        QCOMPARE(QFileInfo(path + QStringLiteral(".1")).size(), LogFile::MAX_BYTES);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QList<QByteArray> console = output.split('\n');
        // Qt's own messages go to the error channel only.
        console.removeIf(
            [](const QByteArray &line) { return line.startsWith("QStandardPaths") || line.startsWith("This plugin"); });
        static const QRegularExpression stamped(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) "));
        QCOMPARE(lines.size(), console.size());
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            const QString line = QString::fromUtf8(lines.at(i));
            const QRegularExpressionMatch match = stamped.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            QCOMPARE(line.mid(match.capturedLength()), QString::fromUtf8(console.at(i)));
        }
        QVERIFY(output.contains("Log file: " + path.toUtf8()));
        if (chosen)
            QVERIFY(!QFile::exists(m_home.filePath(name + QStringLiteral("/state"))));
    }

    // The Wi-Fi password is masked where the lamp call is logged; the file
    // gets the same line.
    void passwordStaysOutOfTheLogFile()
    {
        const QString path = m_home.filePath(QStringLiteral("password/tessaro.log"));
        auto file = std::make_unique<LogFile>(path);
        QVERIFY2(file->open(), qPrintable(file->errorString()));
        Logging::setLogFile(std::move(file));
        // Nothing listens on port 80 here: the call fails and is logged.
        RvHttpApi api(QStringLiteral("127.0.0.1"));
        QVERIFY(api.set_wifi(QStringLiteral("Greenhouse"), QStringLiteral("s3cret-Passw0rd"), QStringLiteral("wpa2"))
                    .failed());
        Logging::setLogFile(nullptr);
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray text = written.readAll();
        QVERIFY2(text.contains("URL Error") && text.contains("pass=********"), text.constData());
        QVERIFY2(!text.contains("s3cret"), text.constData());
    }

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
        const qint64 before = packetsSent();
        QProcess tool;
        start(tool, environment(QStringLiteral("signal-%1").arg(signalNumber)));
        QByteArray output;
        // The first scan is under way once the reader listens: the event loop runs.
        QVERIFY2(waitForLine(tool, output, "[UdpReader] Listening on port", 30000), output.constData());
        // The counter sees the discovery burst: the runs above that sent none did send none.
        QVERIFY2(waitForLine(tool, output, "BCast:", 30000), output.constData());
        QTRY_VERIFY2_WITH_TIMEOUT(packetsSent() > before, output.constData(), 10000);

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
    // A veth pair: the discovery broadcasts have somewhere to go and are counted.
    if (!TestNetns::enter(
            argc, argv,
            QStringLiteral("ip link add tsr0 type veth peer name tsr1 && ip addr add 10.98.0.1/24 brd + dev tsr0 "
                           "&& ip link set tsr1 up && ip link set tsr0 up"))) {
        qWarning("SKIP: private network namespaces are not available here");
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestMain test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main.moc"
