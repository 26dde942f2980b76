#include "core/firmware/fw_server_thread.h"
#include "core/firmware/orvex_updater.h"
#include "core/firmware/ota_certificates.h"
#include "core/record_fields.h"
#include "lamp_http_server.h"
#include "netns.h"
#include "tree_test_device.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <ctime>
#include <dlfcn.h>
#include <sys/time.h>
#include <zip.h>

namespace {

bool isolated = false;

// The wall clock as this process sees it, stepped by the test (an NTP
// correction, an operator setting the time); the steady clock is left alone.
std::atomic<long> g_wallClockStep { 0 };

} // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec *time) noexcept
{
    using Real = int (*)(clockid_t, struct timespec *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int result = real(clock, time);
    if (result == 0 && clock == CLOCK_REALTIME)
        time->tv_sec += g_wallClockStep.load();
    return result;
}

extern "C" int gettimeofday(struct timeval *time, void *zone) noexcept
{
    using Real = int (*)(struct timeval *, void *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gettimeofday"));
    const int result = real(time, zone);
    if (result == 0)
        time->tv_sec += g_wallClockStep.load();
    return result;
}

namespace {

// A workstation with two networks: the default route on one, a lamp network on the other.
const char *const NETNS_SETUP = "ip link add v0 type veth peer name v1;"
                                "ip addr add 192.168.50.1/24 dev v0;"
                                "ip link set v0 up; ip link set v1 up;"
                                "ip route add default via 192.168.50.254 dev v0;"
                                "ip link add w0 type veth peer name w1;"
                                "ip addr add 10.20.0.1/24 dev w0;"
                                "ip link set w0 up; ip link set w1 up";

bool runIp(const QStringList &args)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), args);
    return ip.waitForFinished(5000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

LampHttpServer::Reply otaStatus(const QByteArray &text, int progress = -1)
{
    QByteArray body = "{\"ota_status\": \"" + text + '"';
    if (progress >= 0)
        body += ", \"ota_progress\": " + QByteArray::number(progress);
    return LampHttpServer::ok(body + '}');
}

struct Outcome {
    bool successful = false;
    QString message;
};

// One updater on a worker thread, as the upload manager runs it.
class Run {
public:
    Run(const QString &ip, const QString &package, int otaTimeoutMs = OrvexUpdater::OTA_TIMEOUT_MS,
        int notStartedMs = OrvexUpdater::NOT_STARTED_MS, int noAnswerMs = OrvexUpdater::NO_ANSWER_MS)
        : device(makeLamp(1, { { Field::ip, ip } }))
        , task(new OrvexUpdater(device, package))
    {
        task->setOtaTimeout(otaTimeoutMs);
        task->setNotStartedTimeout(notStartedMs);
        task->setNoAnswerTimeout(noAnswerMs);
        QObject::connect(task, &OrvexUpdater::_upload_done, &context, [this](bool successful, const QString &message) {
            outcomes.append({ successful, message });
            order << QStringLiteral("done");
        });
        QObject::connect(task, &OrvexUpdater::_stopped, &context, [this] { order << QStringLiteral("stopped"); });
        QObject::connect(task, &OrvexUpdater::_progress, &context,
                         [this](int total, int written, float percent, float speed) {
                             progress.append({ total, written, percent, speed });
                         });
        task->moveToThread(&thread);
        thread.start();
        Q_EMIT task->_start();
    }
    ~Run()
    {
        QMetaObject::invokeMethod(task, &QObject::deleteLater);
        thread.quit();
        thread.wait();
    }

    bool waitStopped(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!order.contains(QStringLiteral("stopped")) && clock.elapsed() < timeoutMs)
            QTest::qWait(50);
        return order.contains(QStringLiteral("stopped"));
    }

    QObject context;
    DevicePtr device;
    QThread thread;
    OrvexUpdater *task;
    QList<Outcome> outcomes;
    QStringList order;
    QList<std::tuple<int, int, float, float>> progress;
};

} // namespace

class TestOrvexUpdater : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<FwServerThread> m_server;
    QString m_package;
    qint64 m_packageSize = 0;

private Q_SLOTS:
    void initTestCase()
    {
        if (!isolated)
            QSKIP("needs a private network namespace (root and unshare)");
        QVERIFY(m_dir.isValid());
        const OtaCertificates::Pair pair = [this] {
            OtaCertificates::generate(m_dir.path());
            return OtaCertificates::load(m_dir.path());
        }();
        m_server = std::make_unique<FwServerThread>([](const QString &) { return QString(); });
        QVERIFY(m_server->start(QHostAddress::LocalHost, 0, pair.certificate, pair.key));

        m_package = m_dir.filePath(QStringLiteral("ov.zip"));
        int error = 0;
        zip_t *archive = zip_open(QFile::encodeName(m_package).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        QVERIFY(archive);
        static const QByteArray image(200000, 'x');
        zip_file_add(archive, "Orvix.bin", zip_source_buffer(archive, image.constData(), zip_uint64_t(image.size()), 0),
                     0);
        QCOMPARE(zip_close(archive), 0);
        m_packageSize = QFileInfo(m_package).size();
    }

    void serverAddressOnTheRouteToTheLamp_data()
    {
        QTest::addColumn<QString>("lamp");
        QTest::addColumn<QString>("server");
        QTest::newRow("lamp network") << "10.20.0.7"
                                      << "10.20.0.1";
        QTest::newRow("with a port") << "10.20.0.7:8080"
                                     << "10.20.0.1";
        QTest::newRow("default network") << "192.168.50.9"
                                         << "192.168.50.1";
        QTest::newRow("beyond the default route") << "172.16.4.4"
                                                  << "192.168.50.1";
        QTest::newRow("loopback") << "127.0.0.1"
                                  << "127.0.0.1";
        QTest::newRow("not an address: the route to 10.255.255.255") << "lamp.local"
                                                                     << "192.168.50.1";
    }

    void serverAddressOnTheRouteToTheLamp()
    {
        QFETCH(QString, lamp);
        QFETCH(QString, server);
        QCOMPARE(OrvexUpdater::serverAddressFor(lamp), server);
    }

    void finalStatuses_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("successful");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("reboots");
        QTest::newRow("succeeded") << QByteArray("OTA_STATUS_SUCCEEDED") << true << "OTA successful" << 1;
        QTest::newRow("failed") << QByteArray("OTA_STATUS_FAILED") << false << "OTA failed" << 0;
        QTest::newRow("lower case") << QByteArray("ota_status_succeeded") << false
                                    << "Got an invalid status: ota_status_succeeded" << 0;
        QTest::newRow("unknown") << QByteArray("OTA_STATUS_PAUSED") << false
                                 << "Got an invalid status: OTA_STATUS_PAUSED" << 0;
    }

    void finalStatuses()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, successful);
        QFETCH(QString, message);
        QFETCH(int, reboots);
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        lamp.serve(QStringLiteral("api/ota/status"), otaStatus(reply, 100));
        Run run(lamp.hostAndPort(), m_package);
        QVERIFY(run.waitStopped(10000));
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes.first().successful, successful);
        QCOMPARE(run.outcomes.first().message, message);
        QCOMPARE(run.order, QStringList({ QStringLiteral("done"), QStringLiteral("stopped") }));

        const QStringList requests = lamp.requests();
        QCOMPARE(requests.value(0),
                 QStringLiteral("/config.cgi?action=ota&server=127.0.0.1&type=LAMP_TYPE_ORVEX&port=8443"));
        QCOMPARE(requests.count(QStringLiteral("/config.cgi?action=reboot&type=normal")), reboots);
        QCOMPARE(lamp.count(QStringLiteral("api/ota/status")), 1);
        // Nothing more once the outcome is out.
        QTest::qWait(500);
        QCOMPARE(lamp.requests(), requests);
        if (successful) {
            const auto last = run.progress.last();
            QCOMPARE(std::get<0>(last), int(m_packageSize));
            QCOMPARE(std::get<1>(last), int(m_packageSize));
        }
    }

    // First poll at once, then every 10 s; progress in package bytes.
    void notRunningThenInProgress()
    {
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        lamp.serve(QStringLiteral("api/ota/status"),
                   QList<LampHttpServer::Reply> {
                       otaStatus("OTA_STATUS_NOT_RUNNING"),
                       otaStatus("OTA_STATUS_IN_PROGRESS", 40),
                       otaStatus("OTA_STATUS_SUCCEEDED", 100),
                   });
        QElapsedTimer clock;
        clock.start();
        Run run(lamp.hostAndPort(), m_package);
        QTRY_COMPARE_WITH_TIMEOUT(run.progress.size(), 1, 15000);
        QVERIFY2(clock.elapsed() >= 9000, qPrintable(QString::number(clock.elapsed())));
        const auto [total, written, percent, speed] = run.progress.first();
        QCOMPARE(total, int(m_packageSize));
        QCOMPARE(written, int(m_packageSize * 40 / 100));
        QCOMPARE(percent, 40.0F);
        QCOMPARE(speed, 5.0F);
        QVERIFY(run.waitStopped(15000));
        QVERIFY(clock.elapsed() >= 18000);
        QCOMPARE(run.outcomes.size(), 1);
        QVERIFY(run.outcomes.first().successful);
        QCOMPARE(lamp.count(QStringLiteral("api/ota/status")), 3);
    }

    // A lamp that restarts forgets the update and reports not running: failed
    // at the next poll once it had the update in progress, at the first poll
    // past the start bound (15 s here) when it never showed it; not after ten
    // minutes.
    void updateDroppedByTheLamp_data()
    {
        QTest::addColumn<QList<QByteArray>>("statuses");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("polls");
        QTest::newRow("in progress, then not running")
            << QList<QByteArray> { "OTA_STATUS_IN_PROGRESS", "OTA_STATUS_NOT_RUNNING" }
            << "OTA interrupted: the lamp no longer runs the update" << 2;
        QTest::newRow("never in progress") << QList<QByteArray> { "OTA_STATUS_NOT_RUNNING" }
                                           << "OTA not started: the lamp does not run the update" << 3;
    }

    void updateDroppedByTheLamp()
    {
        QFETCH(QList<QByteArray>, statuses);
        QFETCH(QString, message);
        QFETCH(int, polls);
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        QList<LampHttpServer::Reply> replies;
        for (const QByteArray &status : statuses)
            replies << otaStatus(status, status.endsWith("PROGRESS") ? 30 : -1);
        lamp.serve(QStringLiteral("api/ota/status"), replies);
        Run run(lamp.hostAndPort(), m_package, OrvexUpdater::OTA_TIMEOUT_MS, 15000);
        QVERIFY(run.waitStopped(10000 * polls));
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes.first().successful, false);
        QCOMPARE(run.outcomes.first().message, message);
        QCOMPARE(lamp.count(QStringLiteral("api/ota/status")), polls);
        QCOMPARE(lamp.requests().count(QStringLiteral("/config.cgi?action=reboot&type=normal")), 0);
    }

    void silentThenFinal()
    {
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        lamp.serve(QStringLiteral("api/ota/status"),
                   QList<LampHttpServer::Reply> { LampHttpServer::dropped(), LampHttpServer::ok("not json"),
                                                  otaStatus("OTA_STATUS_FAILED") });
        Run run(lamp.hostAndPort(), m_package);
        QVERIFY(run.waitStopped(30000));
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes.first().message, QStringLiteral("OTA failed"));
        QCOMPARE(lamp.count(QStringLiteral("api/ota/status")), 3);
    }

    void lampGoneMidUpdate_data()
    {
        QTest::addColumn<bool>("showedProgress");
        QTest::newRow("gone after showing progress") << true;
        QTest::newRow("gone right after the trigger") << false;
    }

    // A lamp that gives no status any more is given up once the no-answer
    // bound is over, not after the ten minutes without progress, and the
    // outcome says so in plain words.
    void lampGoneMidUpdate()
    {
        QFETCH(bool, showedProgress);
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        QList<LampHttpServer::Reply> replies;
        if (showedProgress)
            replies << otaStatus("OTA_STATUS_IN_PROGRESS", 40);
        replies << LampHttpServer::dropped();
        lamp.serve(QStringLiteral("api/ota/status"), replies);
        Run run(lamp.hostAndPort(), m_package, OrvexUpdater::OTA_TIMEOUT_MS, OrvexUpdater::NOT_STARTED_MS, 5000);
        QVERIFY(run.waitStopped(30000));
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes.first().successful, false);
        QCOMPARE(run.outcomes.first().message,
                 QStringLiteral("The lamp stopped responding: it gave no status for 5 s"));
        // The first poll within the bound, the next one past it.
        QCOMPARE(lamp.count(QStringLiteral("api/ota/status")), 2);
        QCOMPARE(lamp.requests().count(QStringLiteral("/config.cgi?action=reboot&type=normal")), 0);
    }

    void timesOut_data()
    {
        QTest::addColumn<bool>("answers");
        QTest::newRow("not running") << true;
        QTest::newRow("no answer") << false;
    }

    // Ten minutes in the tool; one second here.
    void timesOut()
    {
        QFETCH(bool, answers);
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        lamp.serve(QStringLiteral("api/ota/status"),
                   answers ? otaStatus("OTA_STATUS_NOT_RUNNING") : LampHttpServer::status(404, "Not Found"));
        Run run(lamp.hostAndPort(), m_package, 1000);
        QVERIFY(run.waitStopped(20000));
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes.first().successful, false);
        QCOMPARE(run.outcomes.first().message, QStringLiteral("OTA timed out"));
        QCOMPARE(lamp.count(QStringLiteral("api/ota/status")), 2);
    }

    void triggerRefusedByTheLamp_data()
    {
        QTest::addColumn<LampHttpServer::Reply>("reply");
        QTest::addColumn<QString>("message");
        QTest::newRow("500") << LampHttpServer::status(500, "boom") << "Could not trigger OTA: HTTP 500 Error";
        QTest::newRow("404") << LampHttpServer::status(404) << "Could not trigger OTA: HTTP 404 Error";
        QTest::newRow("closed without an answer") << LampHttpServer::dropped() << QString();
    }

    // Said at once, not a minute later as a lamp that never started.
    void triggerRefusedByTheLamp()
    {
        QFETCH(LampHttpServer::Reply, reply);
        QFETCH(QString, message);
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("config.cgi"), reply);
        lamp.serve(QStringLiteral("api/ota/status"), otaStatus("OTA_STATUS_NOT_RUNNING"));
        Run run(lamp.hostAndPort(), m_package);
        QVERIFY(run.waitStopped(5000));
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes.first().successful, false);
        if (message.isEmpty())
            QVERIFY2(run.outcomes.first().message.startsWith(QStringLiteral("Could not trigger OTA: ")),
                     qPrintable(run.outcomes.first().message));
        else
            QCOMPARE(run.outcomes.first().message, message);
        QCOMPARE(lamp.count(QStringLiteral("api/ota/status")), 0);
    }

    // A status text of a megabyte becomes a short outcome.
    void floodedStatusIsCut()
    {
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        lamp.serve(QStringLiteral("api/ota/status"), otaStatus(QByteArray(1000000, 'x') + "\\u001b[2J"));
        Run run(lamp.hostAndPort(), m_package);
        QVERIFY(run.waitStopped(10000));
        QCOMPARE(run.outcomes.size(), 1);
        const QString message = run.outcomes.first().message;
        QVERIFY2(message.startsWith(QStringLiteral("Got an invalid status: xxx")), qPrintable(message.left(100)));
        QVERIFY2(message.size() < 260, qPrintable(QString::number(message.size())));
        QVERIFY2(message.endsWith(QStringLiteral(" more bytes)")), qPrintable(message.right(40)));
    }

    void wallClockStepMovesNoBound_data()
    {
        QTest::addColumn<long>("step");
        QTest::newRow("an hour forward") << 3600L;
        QTest::newRow("an hour back") << -3600L;
    }

    // A healthy update goes on to its end whatever the wall clock does.
    void wallClockStepMovesNoBound()
    {
        QFETCH(long, step);
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        lamp.serve(QStringLiteral("api/ota/status"),
                   // The same percentage twice: no advance restarts the progress bound.
                   QList<LampHttpServer::Reply> { otaStatus("OTA_STATUS_IN_PROGRESS", 50),
                                                  otaStatus("OTA_STATUS_IN_PROGRESS", 50),
                                                  otaStatus("OTA_STATUS_SUCCEEDED", 100) });
        Run run(lamp.hostAndPort(), m_package);
        QTRY_COMPARE_WITH_TIMEOUT(run.progress.size(), 1, 5000);
        g_wallClockStep = step;
        const bool stopped = run.waitStopped(30000);
        g_wallClockStep = 0;
        QVERIFY(stopped);
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes.first().message, QStringLiteral("OTA successful"));
        QCOMPARE(lamp.count(QStringLiteral("api/ota/status")), 3);
    }

    // Cancel between two polls: the task ends at once, without a reboot.
    void stopWhilePolling()
    {
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("config.cgi"), LampHttpServer::ok("OK"));
        lamp.serve(QStringLiteral("api/ota/status"), otaStatus("OTA_STATUS_IN_PROGRESS", 10));
        Run run(lamp.hostAndPort(), m_package);
        QTRY_COMPARE_WITH_TIMEOUT(run.progress.size(), 1, 5000);
        QElapsedTimer clock;
        clock.start();
        run.task->requestStop();
        QVERIFY(run.waitStopped(UploaderTask::STOP_BOUND_MS));
        qInfo("stopped %lld ms after the request", clock.elapsed());
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes.first().message, UploaderTask::CANCELLED);
        QCOMPARE(run.order, QStringList({ QStringLiteral("done"), QStringLiteral("stopped") }));
        QCOMPARE(lamp.requests().count(QStringLiteral("/config.cgi?action=reboot&type=normal")), 0);
    }

    void packageMustBeAZip()
    {
        const QString notZip = m_dir.filePath(QStringLiteral("firmware.bin"));
        QFile file(notZip);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1000, 'b'));
        file.close();
        LampHttpServer lamp;
        Run run(lamp.hostAndPort(), notZip);
        QVERIFY(run.waitStopped(5000));
        QCOMPARE(run.outcomes.size(), 1);
        QVERIFY2(run.outcomes.first().message.startsWith(notZip + QStringLiteral(" is not a ZIP archive")),
                 qPrintable(run.outcomes.first().message));
        QVERIFY(lamp.requests().isEmpty());
    }

    void triggerWithoutRoute()
    {
        // Neither the lamp nor 10.255.255.255 can be reached from here.
        QVERIFY(runIp({ QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("unreachable"),
                        QStringLiteral("10.255.255.255/32") }));
        QVERIFY(runIp({ QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("unreachable"),
                        QStringLiteral("198.51.100.0/24") }));
        Run run(QStringLiteral("198.51.100.7"), m_package);
        const bool stopped = run.waitStopped(5000);
        runIp({ QStringLiteral("route"), QStringLiteral("del"), QStringLiteral("unreachable"),
                QStringLiteral("10.255.255.255/32") });
        runIp({ QStringLiteral("route"), QStringLiteral("del"), QStringLiteral("unreachable"),
                QStringLiteral("198.51.100.0/24") });
        QVERIFY(stopped);
        QCOMPARE(run.outcomes.size(), 1);
        QVERIFY2(run.outcomes.first().message.startsWith(QStringLiteral("Could not trigger OTA: ")),
                 qPrintable(run.outcomes.first().message));
    }

    // Last: leaves this process without a working server.
    void noServerFailsAtOnce()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        FwServerThread failed([](const QString &) { return QString(); });
        QVERIFY(!failed.start(QHostAddress::LocalHost, holder.serverPort(), QSslCertificate(), QSslKey()));
        LampHttpServer lamp;
        Run run(lamp.hostAndPort(), m_package);
        QVERIFY(run.waitStopped(5000));
        QCOMPARE(run.outcomes.size(), 1);
        QCOMPARE(run.outcomes.first().message, failed.problem());
        QVERIFY(lamp.requests().isEmpty());
    }
};

int main(int argc, char **argv)
{
    isolated = TestNetns::enter(argc, argv, QString::fromLatin1(NETNS_SETUP));
    QCoreApplication app(argc, argv);
    TestOrvexUpdater test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_orvex_updater.moc"
