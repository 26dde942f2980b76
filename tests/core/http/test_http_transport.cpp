#include "core/http/http_transport.h"
#include "lamp_http_server.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <thread>

namespace {

// The length is taken from the body itself, so http(full + 'x') in bodyCap_data announces its
// extra byte honestly.
QByteArray http(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n"
        + body;
}

// A reply without Content-Length: the body ends when the server closes.
QByteArray httpUntilClose(const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
}

using Outcome = HttpTransport::Outcome;

} // namespace

// bodyCap_data stores Outcome values in a test column, and addColumn and QFETCH need the type
// registered with Qt's meta-type system.
Q_DECLARE_METATYPE(HttpTransport::Outcome)

class TestHttpTransport : public QObject {
    Q_OBJECT

private slots:
    void slowDripIsNoStall();
    void stallEndsRequest();
    // QtTest calls the slot with the _data suffix first, then runs the test of the same name once
    // per row. Renaming one of a pair without the other leaves the test without its rows.
    void bodyCap_data();
    void bodyCap();
    void totalBound();
    void cancelAbortsInFlight_data();
    void cancelAbortsInFlight();
    void resetIsAnError();
    void multipartPost_data();
    void multipartPost();
    void multipartAnswers_data();
    void multipartAnswers();
    void multipartStall();
    void multipartRefused();
    void multipartFileNameEscaped_data();
    void multipartFileNameEscaped();
    void multipartMissingFile();
    void throwingCallbackStaysInside();
};

void TestHttpTransport::slowDripIsNoStall()
{
    // One byte every 1.5 s: slower than 1 byte/s on average, but no wait
    // comes near the 4 s stall bound.
    LampHttpServer lamp;
    // Four bytes 1.5 s apart span at least 4.5 s, longer than the 4 s stall bound. The reply is
    // therefore Ok only if the bound restarts with each byte instead of covering the whole
    // transfer.
    lamp.serveAny(LampHttpServer::drip("abcd", 1, 1500));
    const HttpTransport::Reply reply = HttpTransport::get(lamp.url("/x"));
    QCOMPARE(reply.outcome, Outcome::Ok);
    QCOMPARE(reply.body, QByteArray("abcd"));
}

void TestHttpTransport::stallEndsRequest()
{
    LampHttpServer lamp;
    // The 3 s gap between bytes is three times the 1 s bound set below, so the request has to end
    // inside a gap.
    lamp.serveAny(LampHttpServer::drip("abcdefgh", 1, 3000));
    HttpTransport::Options options;
    options.stallTimeoutMs = 1000;
    QElapsedTimer clock;
    clock.start();
    const HttpTransport::Reply reply = HttpTransport::get(lamp.url("/x"), options);
    QCOMPARE(reply.outcome, Outcome::Timeout);
    // 900 rather than 1000 leaves 100 ms for timer rounding.
    QVERIFY2(clock.elapsed() >= 900, "gave up before the silence reached the bound");
    // Just under the 3 s gap: a transport that noticed the stall only when the next byte arrived
    // would fail here.
    QVERIFY2(clock.elapsed() < 2900, "waited past the first silence");
}

void TestHttpTransport::bodyCap_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<Outcome>("outcome");
    const QByteArray full(int(HttpTransport::MAX_BODY_BYTES), 'x');
    QTest::newRow("exactly the cap") << http(full) << Outcome::Ok;
    QTest::newRow("declared over the cap") << http(full + 'x') << Outcome::TooLarge;
    // With no Content-Length to compare, only counting the received bytes can show that this body
    // is too large.
    QTest::newRow("undeclared over the cap") << httpUntilClose(full + full) << Outcome::TooLarge;
    // About 227 kB of header lines and no blank line to end them, so no body ever starts. The row
    // still expects TooLarge, with the same reason as an oversized body, although the headers stay
    // below the body cap.
    QByteArray manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 2000; ++i)
        manyHeaders += "X-Pad-" + QByteArray::number(i) + ": " + QByteArray(100, 'h') + "\r\n";
    QTest::newRow("endless headers") << manyHeaders << Outcome::TooLarge;
}

void TestHttpTransport::bodyCap()
{
    QFETCH(QByteArray, answer);
    QFETCH(Outcome, outcome);
    LampHttpServer lamp;
    lamp.serveAny(LampHttpServer::raw(answer));
    const HttpTransport::Reply reply = HttpTransport::get(lamp.url("/big"));
    QCOMPARE(reply.outcome, outcome);
    // At exactly the cap nothing may be cut off. The reason text below spells the cap out in
    // bytes, so it has to change together with MAX_BODY_BYTES.
    if (outcome == Outcome::Ok)
        QCOMPARE(reply.body.size(), HttpTransport::MAX_BODY_BYTES);
    else
        QCOMPARE(reply.reason, QStringLiteral("reply over 1048576 bytes"));
}

void TestHttpTransport::totalBound()
{
    // Never silent long enough to stall, but never done either.
    LampHttpServer lamp;
    // At one byte per 200 ms the 1000 bytes would take about 200 s, while each gap stays far below
    // the 4 s stall bound. Only the total bound can end this soon.
    lamp.serveAny(LampHttpServer::drip(QByteArray(1000, 'x'), 1, 200));
    HttpTransport::Options options;
    options.totalTimeoutMs = 1500;
    QElapsedTimer clock;
    clock.start();
    const HttpTransport::Reply reply = HttpTransport::get(lamp.url("/x"), options);
    // TooLong keeps this apart from Timeout, which stallEndsRequest expects for silence.
    QCOMPARE(reply.outcome, Outcome::TooLong);
    QCOMPARE(reply.reason, QStringLiteral("no complete reply within 1500 ms"));
    QVERIFY(clock.elapsed() < 4000);
}

void TestHttpTransport::cancelAbortsInFlight_data()
{
    QTest::addColumn<LampHttpServer::Reply>("reply");
    // With no bytes arriving, the flag has to be noticed while the transport is merely waiting. In
    // the dripping row the cancel at 300 ms likewise falls between bytes 900 ms apart.
    QTest::newRow("silent") << LampHttpServer::silent();
    QTest::newRow("dripping") << LampHttpServer::drip(QByteArray(100, 'x'), 1, 900);
}

void TestHttpTransport::cancelAbortsInFlight()
{
    QFETCH(LampHttpServer::Reply, reply);
    LampHttpServer lamp;
    lamp.serveAny(reply);
    std::atomic<bool> cancel = false;
    HttpTransport::Options options;
    // Options holds only a pointer, so the flag must outlive the request. It is atomic because the
    // canceller thread writes it while get reads it.
    options.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    QElapsedTimer clock;
    clock.start();
    const HttpTransport::Reply result = HttpTransport::get(lamp.url("/x"), options);
    // Read before the join, which would otherwise add the canceller's remaining sleep if get
    // returned early.
    const qint64 elapsed = clock.elapsed();
    // The join comes before the checks: a failing QCOMPARE returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    canceller.join();
    QCOMPARE(result.outcome, Outcome::Cancelled);
    // Well under the 4 s stall bound that would end it otherwise.
    QVERIFY2(elapsed < 1300, qPrintable(QString::number(elapsed)));
}

void TestHttpTransport::resetIsAnError()
{
    LampHttpServer lamp;
    lamp.serveAny(LampHttpServer::reset());
    const HttpTransport::Reply reply = HttpTransport::get(lamp.url("/x"));
    QCOMPARE(reply.outcome, Outcome::UrlError);
    // This is the system's own wording for ECONNRESET, so the literal depends on the platform's
    // message text.
    QCOMPARE(reply.reason, QStringLiteral("Connection reset by peer"));
}

void TestHttpTransport::multipartPost_data()
{
    QTest::addColumn<QByteArray>("content");
    QByteArray large;
    // The pattern repeats every 251 bytes, which divides no power of two. A buffer of such a size
    // sent twice or skipped shifts the pattern and shows up in the comparison.
    for (int i = 0; i < 300000; ++i)
        large += char(i % 251);
    // The explicit length is needed because the first byte is NUL, which would end a C string at
    // once. The content includes the closing boundary line, to show that file bytes go out
    // unchanged.
    QTest::newRow("small") << QByteArray("\x00\x01\r\n--------bound@ry_$--\r\n", 26);
    QTest::newRow("several upload buffers") << large;
    QTest::newRow("empty file") << QByteArray();
}

void TestHttpTransport::multipartPost()
{
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    QFile file(dir.filePath("fw.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing flushes the bytes to disk, where postMultipart reads them by path.
    file.close();

    LampHttpServer lamp;
    lamp.serveAny(LampHttpServer::ok("upload ok"));
    QList<QPair<qint64, qint64>> progress;
    HttpTransport::Options options;
    options.headers << "User-Agent: KT/2.0";
    options.progress = [&](qint64 sent, qint64 total) {
        // Repeated reports of the same state are dropped, so the list holds changes only.
        // Returning true lets the transfer go on.
        if (progress.isEmpty() || progress.last() != qMakePair(sent, total))
            progress << qMakePair(sent, total);
        return true;
    };
    const QString url = lamp.url("/upload.cgi");
    // The second member, the announced name, is empty here, so the file's own name, fw.bin, is
    // expected in the request.
    const HttpTransport::Reply reply = HttpTransport::postMultipart(url, { file.fileName(), {} }, options);
    QCOMPARE(reply.outcome, Outcome::Ok);
    QCOMPARE(reply.body, QByteArray("upload ok"));

    // The lamps' framing, byte for byte.
    const QByteArray body = "--------bound@ry_$\r\n"
                            "Content-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n"
                            "Content-Type: application/octet-stream\r\n"
                            "\r\n"
        + content + "\r\n--------bound@ry_$--\r\n\r\n";
    // The header's boundary has six dashes, and the body's delimiter lines add the usual two.
    // Content-Length covers all framing up to the last blank line: for the empty file 126 bytes of
    // head, 0 of content and 26 of tail, 152 in all.
    const QByteArray expected = "POST /upload.cgi HTTP/1.0\r\n"
                                "Host: 127.0.0.1:"
        + QByteArray::number(lamp.port()) + "\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n"
          "User-Agent: KT/2.0\r\n"
          "Content-Type: multipart/form-data; boundary=------bound@ry_$\r\n"
          "\r\n"
        + body;
    const QByteArray request = lamp.rawRequests().value(0);
    // Comparing sizes first gives a readable failure; the bytes are then checked without printing
    // up to 300000 of them.
    QCOMPARE(request.size(), expected.size());
    QVERIFY(request == expected);
    // What callers count with is what went on the wire.
    QCOMPARE(HttpTransport::multipartRequestHeader(url, body.size(), options.headers)
                 + HttpTransport::multipartHead("fw.bin") + content + HttpTransport::multipartTail(),
             expected);

    // The body's bytes, rising to the whole of it.
    QVERIFY(!progress.isEmpty());
    // Progress counts the framing as well as the file, so even the empty file ends at 152 of 152.
    QCOMPARE(progress.last(), qMakePair(qint64(body.size()), qint64(body.size())));
    for (qsizetype i = 1; i < progress.size(); ++i)
        QVERIFY(progress.at(i).first >= progress.at(i - 1).first);
}

void TestHttpTransport::multipartAnswers_data()
{
    QTest::addColumn<LampHttpServer::Reply>("answer");
    // The column type must match the row values exactly, hence the L suffixes below.
    QTest::addColumn<long>("status");
    QTest::addColumn<QByteArray>("body");
    // The lamp's verdict is in the body, whatever the status says.
    QTest::newRow("error status") << LampHttpServer::status(500, "OK: Runtime") << 500L << QByteArray("OK: Runtime");
    // Unlike get, which reports TooLarge, an upload keeps the first maxBodyBytes of a long answer
    // and stays Ok: 5000 bytes become 1000.
    QTest::newRow("body over the cap is cut")
        << LampHttpServer::ok(QByteArray(5000, 'x')) << 200L << QByteArray(1000, 'x');
    QTest::newRow("undeclared body over the cap")
        << LampHttpServer::raw(httpUntilClose(QByteArray(5000, 'y'))) << 200L << QByteArray(1000, 'y');
}

void TestHttpTransport::multipartAnswers()
{
    QFETCH(LampHttpServer::Reply, answer);
    QFETCH(long, status);
    QFETCH(QByteArray, body);
    QTemporaryDir dir;
    QFile file(dir.filePath("fw.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("data");
    file.close();
    LampHttpServer lamp;
    lamp.serveAny(answer);
    HttpTransport::Options options;
    options.maxBodyBytes = 1000;
    const HttpTransport::Reply reply =
        HttpTransport::postMultipart(lamp.url("/upload.cgi"), { file.fileName(), {} }, options);
    QCOMPARE(reply.outcome, Outcome::Ok);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.body, body);
    // Cutting the body must not leave a transfer error behind in detail.
    QVERIFY(reply.detail.isEmpty());
}

void TestHttpTransport::multipartStall()
{
    // The lamp takes the whole body and never answers.
    QTemporaryDir dir;
    QFile file(dir.filePath("fw.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(10000, 'z'));
    file.close();
    LampHttpServer lamp;
    lamp.serveAny(LampHttpServer::silent());
    HttpTransport::Options options;
    options.stallTimeoutMs = 1000;
    // A total of 0 must not end the request at once: the Timeout expected below has to come from
    // the stall bound.
    options.totalTimeoutMs = 0;
    QElapsedTimer clock;
    clock.start();
    const HttpTransport::Reply reply =
        HttpTransport::postMultipart(lamp.url("/upload.cgi"), { file.fileName(), {} }, options);
    QCOMPARE(reply.outcome, Outcome::Timeout);
    // The connection was made before the silence; multipartRefused expects the opposite. The flag
    // lets a caller tell a lamp that hung from one that was not reached.
    QVERIFY(reply.connected);
    // libcurl's low-speed message, with the 1000 ms bound expressed as 1 second.
    QCOMPARE(reply.detail, QStringLiteral("Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds"));
    // libcurl judges the speed over its last few seconds: a hang guard, no more.
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
}

void TestHttpTransport::multipartRefused()
{
    QTemporaryDir dir;
    QFile file(dir.filePath("fw.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("data");
    file.close();
    QString url;
    {
        // The server lives just long enough to hand out a URL. Once it is destroyed, nothing
        // should be listening on its port and the connection is refused.
        LampHttpServer gone;
        url = gone.url("/upload.cgi");
    }
    const HttpTransport::Reply reply = HttpTransport::postMultipart(url, { file.fileName(), {} }, {});
    QCOMPARE(reply.outcome, Outcome::UrlError);
    QVERIFY(!reply.connected);
    QVERIFY(!reply.detail.isEmpty());
}

void TestHttpTransport::multipartFileNameEscaped_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("announced");
    // A raw quote would close the filename value early and let the rest pass as a second name
    // parameter, so it must be sent as %22.
    QTest::newRow("quote") << "a\"; name=\"x.bin" << QByteArray("filename=\"a%22; name=%22x.bin\"\r\n");
    QTest::newRow("line break") << "fw.bin\r\nX-Evil: 1" << QByteArray("filename=\"fw.bin%0D%0AX-Evil: 1\"\r\n");
}

void TestHttpTransport::multipartFileNameEscaped()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, announced);
    QTemporaryDir dir;
    QFile file(dir.filePath("fw.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("data");
    file.close();
    LampHttpServer lamp;
    lamp.serveAny(LampHttpServer::ok("ok"));
    // The file on disk keeps a plain name; only the announced name, which overrides it, carries
    // the special characters.
    const HttpTransport::Reply reply =
        HttpTransport::postMultipart(lamp.url("/upload.cgi"), { file.fileName(), name }, {});
    QCOMPARE(reply.outcome, Outcome::Ok);
    const QByteArray request = lamp.rawRequests().value(0);
    QVERIFY2(request.contains(announced), request.constData());
    QVERIFY(!request.contains("\r\nX-Evil"));
}

void TestHttpTransport::multipartMissingFile()
{
    LampHttpServer lamp;
    // Only a failure with a reason is required; which outcome it maps to is left open.
    const HttpTransport::Reply reply =
        HttpTransport::postMultipart(lamp.url("/upload.cgi"), { "/nonexistent/fw.bin", {} }, {});
    QVERIFY(reply.outcome != Outcome::Ok);
    QVERIFY(!reply.reason.isEmpty());
}

void TestHttpTransport::throwingCallbackStaysInside()
{
    // Nothing may unwind through libcurl's C frames: a throwing progress
    // callback ends the transfer instead.
    QTemporaryDir dir;
    QFile file(dir.filePath("fw.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(100000, 'x'));
    file.close();
    LampHttpServer lamp;
    lamp.serveAny(LampHttpServer::ok("ok"));
    HttpTransport::Options options;
    options.progress = [](qint64, qint64) -> bool { throw std::bad_alloc(); };
    const HttpTransport::Reply reply =
        HttpTransport::postMultipart(lamp.url("/upload.cgi"), { file.fileName(), {} }, options);
    // The same outcome as a raised cancel flag, so callers see one kind of abort.
    QCOMPARE(reply.outcome, Outcome::Cancelled);
}

// Runs the tests under QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestHttpTransport)

#include "test_http_transport.moc"
