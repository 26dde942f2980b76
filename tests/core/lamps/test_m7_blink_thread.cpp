// The lamp-family blink thread against a lamp web server on loopback: which
// document each family's current light is read from, and what is sent.
#include "core/lamps/m7_blink_thread.h"
#include "core/record_fields.h"
#include "lamp_http_server.h"
#include "tree_test_device.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// The j element holds wavelength:intensity pairs and ends in a comma, so the reader has to cope
// with an empty last piece. Intensities 120, 340 and 0 are what a restore must send back.
const QByteArray STATUS_XML = "<?xml version=\"1.0\"?>\r\n<r>\r\n<c>OK</c>\r\n<j>450:120,660:340,5700:0,</j>\r\n"
                              "<m>independent</m>\r\n<r></r>\r\n</r>\r\n";
// Same three channels and intensities as STATUS_XML, but with a unit on each wavelength, so both
// documents can share one expected request list.
const QByteArray SID_JSON = R"({"firmware": "2.1.0", "light_setting": [
    {"wavelength": "450nm", "intensity": 120}, {"wavelength": "660nm", "intensity": 340},
    {"wavelength": "5700K", "intensity": 0}]})";

// Request paths without the query, and the `int` values of the intensity commands.
QStringList shown(const QStringList &targets)
{
    // The query is kept whole behind a space: "/intensity.cgi?int=0:0:0" becomes "/intensity.cgi
    // int=0:0:0", while a target without a query stays a bare path.
    QStringList result;
    for (const QString &target : targets) {
        const QString path = target.section(QLatin1Char('?'), 0, 0);
        const QString query = target.section(QLatin1Char('?'), 1);
        result << (query.isEmpty() ? path : path + QLatin1Char(' ') + query);
    }
    return result;
}

} // namespace

// Each test runs a real thread against its own loopback server and judges it by the recorded
// requests, in order.
class TestM7BlinkThread : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void familyReads_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("document");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("expected");
        // One HIGH blink is off, then full, then the intensities read beforehand. The last command
        // therefore shows that the document was parsed: 120:340:0 appears nowhere else in the
        // setup.
        const QStringList blinked = { "/intensity.cgi int=0:0:0", "/intensity.cgi int=1000:1000:1000",
                                      "/intensity.cgi int=120:340:0" };
        QTest::newRow("M7 reads status.xml") << "M7"
                                             << "status.xml" << STATUS_XML << (QStringList { "/status.xml" } + blinked);
        QTest::newRow("WK reads status.xml") << "WK"
                                             << "status.xml" << STATUS_XML << (QStringList { "/status.xml" } + blinked);
        QTest::newRow("OV reads sid.json") << "OV"
                                           << "sid.json" << SID_JSON << (QStringList { "/sid.json" } + blinked);
        // The middle channel has no intensity, so there is no complete setting to go back to; the
        // thread must stop after the read rather than blink and restore two of three channels.
        QTest::newRow("OV entry without intensity")
            << "OV"
            << "sid.json"
            << QByteArray(R"({"light_setting": [{"intensity": 1}, {"wavelength": "660nm"}, {"intensity": 2}]})")
            << QStringList { "/sid.json" };
        QTest::newRow("status.xml without j")
            << "M7"
            << "status.xml" << QByteArray("<?xml version=\"1.0\"?><r><c>OK</c></r>") << QStringList { "/status.xml" };
        // Only sid.json is served here, so the read of status.xml fails; the single expected
        // request shows that there is no fallback to the other document.
        QTest::newRow("WK does not read sid.json") << "WK"
                                                   << "sid.json" << SID_JSON << QStringList { "/status.xml" };
    }
    void familyReads()
    {
        QFETCH(QString, model);
        QFETCH(QString, document);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, expected);
        LampHttpServer lamp;
        QVERIFY(lamp.listening());
        lamp.serve(document, LampHttpServer::ok(body));
        lamp.serve(QStringLiteral("intensity.cgi"), LampHttpServer::ok("OK"));

        M7BlinkThread thread(nullptr,
                             makeLamp(3,
                                      { { Field::ip, lamp.hostAndPort() },
                                        { Field::model, model },
                                        { Field::wavelengths, QStringList { "450", "660", "5700" } } }),
                             BlinkThread::HIGH, BlinkThread::ONCE);
        QSignalSpy done(&thread, &BlinkThread::done);
        thread.start();
        // ONCE lets the thread end by itself; waiting for that makes the request list final before
        // it is compared.
        QVERIFY(thread.wait(QDeadlineTimer(20000)));
        QCOMPARE(shown(lamp.requests()), expected);
        // The signal is due exactly once in every row, also where the thread gives up after the
        // read.
        QCOMPARE(done.count(), 1);
    }

    // A lamp that accepts and never answers gets no blink and no restore.
    void silentLampIsLeftAlone()
    {
        LampHttpServer lamp;
        lamp.serve(QStringLiteral("status.xml"), LampHttpServer::dropped());
        M7BlinkThread thread(nullptr,
                             makeLamp(4,
                                      { { Field::ip, lamp.hostAndPort() },
                                        { Field::model, QStringLiteral("M7") },
                                        { Field::wavelengths, QStringList { "450" } } }),
                             BlinkThread::HIGH, BlinkThread::INFINITE);
        thread.start();
        // Stopping before the request has arrived could leave the list empty, so the test first
        // waits for it. INFINITE means that the thread is ended by stop, not by a finished blink.
        QTRY_VERIFY_WITH_TIMEOUT(!lamp.requests().isEmpty(), 5000);
        thread.stop(true);
        QCOMPARE(shown(lamp.requests()), QStringList { "/status.xml" });
    }
};

QTEST_GUILESS_MAIN(TestM7BlinkThread)
#include "test_m7_blink_thread.moc"
