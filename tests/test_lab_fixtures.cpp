// The lab and namespace fixtures' rule for a machine where they cannot work:
// real test programs, run without root, skip and say so, except under CI=true,
// where they fail instead of passing without having run.
#include <QDir>
#include <QProcess>
#include <QtTest>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

struct Run {
    int exitCode = -1;
    QByteArray output;
};

// The program as the unprivileged user "nobody", with CI set to `ci` (unset when empty).
Run runUnprivileged(const QString &program, const QString &ci)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(u"CI"_s);
    if (!ci.isEmpty())
        env.insert(u"CI"_s, ci);
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    // Markers of a namespace or lab this process may itself run in.
    for (const QString &name : { u"TESSARO_IN_PRIVATE_NETNS"_s, u"LAB_NAME"_s, u"LAMPSIM_CONTROL"_s })
        env.remove(name);
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(QDir::tempPath());
    process.start(u"/usr/bin/setpriv"_s,
                  { u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s, u"--"_s, program });
    Run run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        run.output = "did not end within 60 s";
        return run;
    }
    run.output = process.readAll();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

} // namespace

class TestLabFixtures : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
            QSKIP("running a test without root needs root and setpriv");
    }

    void withoutNamespaces_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("ci");
        QTest::addColumn<bool>("fails");
        // A lab test (QSKIP in initTestCase), a namespace test that returns at
        // once, and the Orvex updater's test (QSKIP per test function).
        const QStringList programs = { u"lab_test_commands_lab"_s, u"gui_dialogs_test_dialogs"_s,
                                       u"core_firmware_test_orvex_updater"_s };
        for (const QString &program : programs) {
            const QString path = QStringLiteral(TESSARO_BINARY_DIR "/tests/") + program;
            QTest::addRow("%s, CI=true", qPrintable(program)) << path << u"true"_s << true;
            QTest::addRow("%s, CI=1", qPrintable(program)) << path << u"1"_s << true;
            QTest::addRow("%s, no CI", qPrintable(program)) << path << QString() << false;
            QTest::addRow("%s, CI=false", qPrintable(program)) << path << u"false"_s << false;
        }
    }
    void withoutNamespaces()
    {
        QFETCH(QString, program);
        QFETCH(QString, ci);
        QFETCH(bool, fails);
        QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
        const Run run = runUnprivileged(program, ci);
        if (fails) {
            QVERIFY2(run.exitCode != 0, run.output.constData());
            QVERIFY2(run.output.contains("FAIL: ") && run.output.contains("under CI=true"), run.output.constData());
        } else {
            QVERIFY2(run.exitCode == 0, run.output.constData());
            QVERIFY2(run.output.contains("SKIP"), run.output.constData());
        }
    }
};

QTEST_GUILESS_MAIN(TestLabFixtures)
#include "test_lab_fixtures.moc"
