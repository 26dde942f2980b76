// The M7 uploader against small stand-ins for a lamp on loopback, inside a
// private network namespace (the lamp ports are fixed): the multipart POST
// byte for byte, the reply parsers, and one outcome before the stop.

#include "core/firmware/uploader.h"
#include "core/lamps/m7_device.h"
#include "core/lamps/quorv_device.h"
#include "netns.h"
#include "stdout_capture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Set once in main before the tests run. When it is false, the tests that open the fixed ports
// skip themselves, while the framing and parser tests still run because they need no network.
bool g_isolated = false;

// One listening socket that hands every connection to `serve`, on its own thread.
class FakeService {
public:
    using Handler = std::function<void(int fd)>;

    // If binding or listening fails, the constructor returns without a thread and leaves m_fd at
    // -1, so a test has to check listening() before it relies on the service.
    FakeService(quint16 port, Handler serve)
        : m_serve(std::move(serve))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The tests bind the same ports one after another. Without this option, connections left
        // in TIME_WAIT by an earlier test could make the next bind fail.
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 || ::listen(m_fd, 8) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        // Connections are served strictly one after another, since the handler runs on the
        // accepting thread. A second client waits in the backlog of 8 until the first handler
        // returns. The handler doesn't own the descriptor: it is closed here after each call,
        // which also marks the end of a reply sent without a length.
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p { m_fd, POLLIN, 0 };
                // The 50 ms timeout lets an idle thread notice m_stop; a plain blocking accept
                // would leave the destructor stuck in join.
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                const int client = ::accept(m_fd, nullptr, nullptr);
                if (client < 0)
                    continue;
                m_serve(client);
                ::close(client);
            }
        });
    }
    ~FakeService()
    {
        // The order matters: ask for the stop, join, then close the listening socket, so the
        // thread never polls a closed descriptor. The join also waits for a handler in progress,
        // which can take as long as that handler blocks.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool listening() const { return m_fd >= 0; }

private:
    Handler m_serve;
    int m_fd = -1;
    // Written by the destroying thread and read by the service thread, hence atomic.
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// Reads until `done` says the request is whole, the peer closes or 5 s pass.
QByteArray readRequest(int fd, const std::function<bool(const QByteArray &)> &done)
{
    QByteArray data;
    char buffer[65536];
    // Only silent polls add to `waited`, so a hundred of them, 100 x 50 ms, end the read; time
    // spent receiving is not counted. Whatever has arrived is returned, even when `done` was not
    // satisfied, so callers can get a partial or empty request.
    for (int waited = 0; waited < 5000 && !done(data);) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0) {
            waited += 50;
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        data.append(buffer, int(n));
    }
    return data;
}

// Tells readRequest when a request is complete. With the blank line at offset 40 and a
// Content-Length of 2, it needs 40 + 4 + 2 = 46 bytes. A request without that header, such as a
// plain GET, is whole at the blank line.
bool wholeHttpRequest(const QByteArray &data)
{
    const int end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    // Searching only the head keeps image bytes that happen to spell the header name from being
    // taken for a length. The lowercase copy is used just to find the position; the value comes
    // from the original head.
    const QByteArray head = data.left(end);
    const int at = head.toLower().indexOf("content-length:");
    if (at < 0)
        return true;
    const qint64 length = head.mid(at + 15).split('\r').first().trimmed().toLongLong();
    return data.size() - (end + 4) >= length;
}

// Loops because send may take only part of the data. A peer that has gone ends it quietly, as some
// tests expect the uploader to hang up; MSG_NOSIGNAL keeps that from raising SIGPIPE and killing
// the test process.
void sendAll(int fd, const QByteArray &data)
{
    qint64 sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += n;
    }
}

// The loopback address in the record is what leads the uploader to the FakeService sockets.
DevicePtr lamp()
{
    return makeDevicePtr(new M7Device(1,
                                      Record { { "model", "M7" },
                                               { "ip", "127.0.0.1" },
                                               { "mac_eth_disco", "64:1A:22:00:00:01" },
                                               { "fw_ver", "3.4.12" } }));
}

// What one uploader run produced, filled in by runUploader. Both outcomes and order keep every
// signal rather than the last one, so a repeated or late outcome shows up in the comparisons.
// stopAskedMs stays -1 when no stop was requested, and both times are read from the same clock.
struct Outcome {
    QList<QPair<bool, QString>> outcomes;
    QStringList order;
    QList<int> written;
    qint64 elapsedMs = 0;
    qint64 stopAskedMs = -1;
};

// Sends `text` one byte every `intervalMs` until the peer goes, `limit` bytes
// are out or the service stops.
void dripBytes(int fd, const QByteArray &text, int intervalMs, int limit)
{
    for (int i = 0; i < limit; ++i) {
        // The text repeats from its start through the modulo, so it must not be empty. A
        // three-byte text with a limit of 2000 is sent about 667 times.
        if (::send(fd, text.constData() + i % text.size(), 1, MSG_NOSIGNAL) != 1)
            return;
        // The poll doubles as the pause between bytes, so the drip reacts to the peer at once
        // instead of sleeping out the interval.
        pollfd p { fd, POLLIN, 0 };
        // The uploader talking ("bye") or closing ends the drip.
        if (::poll(&p, 1, intervalMs) > 0)
            return;
    }
}

// A lamp on the TCP route whose image is taken with "OK\tDriver"; `onDrivers`
// answers "sendfwtodrivers". Records the shell's commands.
class DriverLamp {
public:
    using DriverReply = std::function<void(int fd)>;

    explicit DriverLamp(DriverReply onDrivers)
        : control(Uploader::CONTROL_PORT,
                  [this, onDrivers](int fd) {
                      // Up to four commands are handled per connection. An empty line means the
                      // peer closed or stayed silent too long, and a command other than the two
                      // below is recorded and then ends the connection, as happens with "reboot
                      // new".
                      for (int i = 0; i < 4; ++i) {
                          const QByteArray line =
                              readRequest(fd, [](const QByteArray &d) { return d.endsWith("\r\n"); }).trimmed();
                          if (line.isEmpty())
                              return;
                          {
                              // Recorded before the reply goes out, so a command that has been
                              // answered is already visible through seen(). The lock covers only
                              // the list, not the slow driver reply.
                              std::lock_guard<std::mutex> lock(mutex);
                              commands << QString::fromLatin1(line);
                          }
                          if (line == "uploadfirmware")
                              sendAll(fd, "50631\r\n>");
                          else if (line == "sendfwtodrivers")
                              onDrivers(fd);
                          else
                              return;
                      }
                  })
        , data(Uploader::DATA_PORT, [](int fd) {
            sendAll(fd, "CoreServer 3.1 ready for firmware update\r\n");
            // The tests using this class send images of exactly 5000 bytes. A smaller image would
            // hold the "OK" back until readRequest gives up on the silence.
            readRequest(fd, [](const QByteArray &d) { return d.size() >= 5000; });
            sendAll(fd, "OK\tDriver image\r\n");
        })
    {
    }
    bool listening() const { return control.listening() && data.listening(); }
    // Returns a copy under the lock, because the control thread may append while the test is
    // looking.
    QStringList seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return commands;
    }

private:
    // The mutex and the list must stay declared before the services. Members are destroyed in
    // reverse order, so both service threads are joined before the data they use goes away, and
    // the list exists before the first connection can arrive.
    std::mutex mutex;
    QStringList commands;
    FakeService control;
    FakeService data;
};

// Runs one uploader on a worker thread until it stops (at most `timeoutMs`);
// `stopAfterMs` >= 0 asks it to stop that long after the start.
Outcome runUploader(const QString &file, int timeoutMs = 20000, int stopAfterMs = -1)
{
    Outcome result;
    QThread thread;
    auto *task = new Uploader(lamp(), file);
    task->moveToThread(&thread);
    // Using the application object as context makes the lambdas run on the main thread, delivered
    // by the qWait calls below. `result` is therefore touched by one thread only, and queued
    // delivery keeps the order in which the worker emitted the signals.
    QObject::connect(task, &UploaderTask::_upload_done, QCoreApplication::instance(),
                     [&](bool ok, const QString &message) {
                         result.outcomes << qMakePair(ok, message);
                         result.order << QStringLiteral("done");
                     });
    QObject::connect(task, &UploaderTask::_progress, QCoreApplication::instance(),
                     [&](int, int written, float, float) { result.written << written; });
    QSignalSpy stopped(task, &UploaderTask::_stopped);
    QObject::connect(task, &UploaderTask::_stopped, QCoreApplication::instance(),
                     [&] { result.order << QStringLiteral("stopped"); });
    thread.start();
    Q_EMIT task->_start();
    QElapsedTimer clock;
    clock.start();
    bool stopAsked = false;
    // On a timeout the loop just ends; the caller notices because "stopped" is absent from
    // `order`. Times are accurate to about the 20 ms step.
    while (!result.order.contains(QStringLiteral("stopped")) && clock.elapsed() < timeoutMs) {
        QTest::qWait(20);
        if (!stopAsked && stopAfterMs >= 0 && clock.elapsed() >= stopAfterMs) {
            stopAsked = true;
            // Called straight from the main thread while the worker may be blocked, since a queued
            // request would wait for the very step it is meant to interrupt.
            task->requestStop();
            result.stopAskedMs = clock.elapsed();
        }
    }
    result.elapsedMs = clock.elapsed();
    // Delivers signals that come after the stop, so a second outcome or one in the wrong order is
    // recorded too. elapsedMs is taken beforehand and excludes this wait.
    QTest::qWait(100);
    // A QObject has to be destroyed on the thread it lives on. The request is posted before quit()
    // because it needs the worker's event loop to run.
    QMetaObject::invokeMethod(task, [task] { delete task; });
    thread.quit();
    thread.wait();
    return result;
}

} // namespace

class TestUploadFw : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void framingOfTheWorkedExample();
    void fileNameCannotAddHeaderLines();
    void webReplies_data();
    void webReplies();
    void tcpReplies_data();
    void tcpReplies();
    void httpPostIsByteExact();
    void httpErrorReplyFails();
    void lampClosingMidUploadFails();
    void zipPackageIsRefused();
    void driverReplyIsBounded_data();
    void driverReplyIsBounded();
    void stopEndsABlockedStep_data();
    void stopEndsABlockedStep();

private:
    // Shared by all tests and removed with the test object, so each test uses its own file name.
    QTemporaryDir m_dir;
    QString writeFile(const QString &name, const QByteArray &content);
};

// Returns the full path, or an empty string if the file can't be opened. The QFile is closed on
// return, which flushes the content before the uploader opens it.
QString TestUploadFw::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(m_dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(content);
    return file.fileName();
}

void TestUploadFw::framingOfTheWorkedExample()
{
    const QByteArray head = Uploader::multipartHead(QStringLiteral("fw.bin"));
    const QByteArray tail = Uploader::multipartTail();
    QCOMPARE(head.size(), 126);
    QCOMPARE(tail.size(), 26);
    // The announced length covers the whole multipart body, not just the image: 126 + 100 + 26 =
    // 252 for an image of 100 bytes. The 148 header bytes are not part of it.
    const qint64 n = head.size() + 100 + tail.size();
    QCOMPARE(n, 252);
    const QByteArray header = Uploader::requestHeader(QStringLiteral("10.0.0.5"), n);
    QCOMPARE(header.size(), 148);
    QVERIFY(header.startsWith("POST /upload.cgi HTTP/1.0\r\nHost: 10.0.0.5\r\nContent-Length: 252\r\n"));
    QVERIFY(head.startsWith("--------bound@ry_$\r\n"));
    QCOMPARE(tail, QByteArray("\r\n--------bound@ry_$--\r\n\r\n"));
}

void TestUploadFw::fileNameCannotAddHeaderLines()
{
    const QByteArray head = Uploader::multipartHead(QStringLiteral("a\"b\r\nX-Evil: 1\n.bin"));
    // Three header lines and the blank line, nothing more.
    QCOMPARE(head.count("\r\n"), 4);
    // Equal counts of line feeds and CRLF pairs show that no lone line feed from the name got
    // through, which a lenient parser could take for a line end.
    QCOMPARE(head.count('\n'), 4);
    // Splitting at the carriage return leaves the line feed at the front of the second piece,
    // hence the leading "\n" in the expected text. The quote, CR and LF come out percent-encoded,
    // while the colon and spaces stay as they are.
    const QByteArray disposition = head.split('\r').at(1);
    QCOMPARE(disposition,
             QByteArray("\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0AX-Evil: 1%0A.bin\""));
}

void TestUploadFw::webReplies_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("oks");
    QTest::newRow("runtime and driver") << "Upload: fw.bin received\nOK: Runtime, Driver\n"
                                        << QStringList { "Runtime", "Driver" };
    QTest::newRow("any case") << "ok: safe\n" << QStringList { "safe" };
    // The web parser reports no entry in `errors` even for an error line; failure shows only as an
    // empty `oks`. webReplies checks this for each row.
    QTest::newRow("error line") << "Upload: fw.bin received\nError: runtime image broken\n" << QStringList {};
    // "Booking" contains "ok", so a plain substring search would wrongly count this line as a
    // success.
    QTest::newRow("ok only inside a word") << "Booking: Runtime\n" << QStringList {};
    QTest::newRow("no colon") << "OK Runtime\n" << QStringList {};
    QTest::newRow("empty") << "" << QStringList {};
}

void TestUploadFw::webReplies()
{
    QFETCH(QString, body);
    QFETCH(QStringList, oks);
    const Uploader::Results results = Uploader::parse_results_web(body);
    QCOMPARE(results.oks, oks);
    QVERIFY(results.errors.isEmpty());
}

void TestUploadFw::tcpReplies_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("oks");
    QTest::addColumn<QStringList>("errors");
    QTest::newRow("tab entries") << "OK\tRuntime\nOK\tDriver update\n"
                                 << QStringList { "Runtime", "Driver update" } << QStringList {};
    // Without a tab there is no separate name to extract, so the trimmed line itself becomes the
    // entry. With a tab, only the text after it is kept.
    QTest::newRow("no tab") << "ok runtime flashed\n" << QStringList { "ok runtime flashed" } << QStringList {};
    // "broken" contains "ok" as well; the line must land in `errors` and not in both lists.
    QTest::newRow("broken is no ok") << "ERROR: runtime image broken\n"
                                     << QStringList {} << QStringList { "ERROR: runtime image broken" };
    QTest::newRow("error line") << "ERROR\tempty image\n" << QStringList {} << QStringList { "ERROR\tempty image" };
    QTest::newRow("other lines") << "CoreServer 3.1\nbye\n" << QStringList {} << QStringList {};
}

void TestUploadFw::tcpReplies()
{
    QFETCH(QString, reply);
    QFETCH(QStringList, oks);
    QFETCH(QStringList, errors);
    const Uploader::Results results = Uploader::parse_responses_tcp(reply);
    QCOMPARE(results.oks, oks);
    QCOMPARE(results.errors, errors);
}

void TestUploadFw::httpPostIsByteExact()
{
    if (!g_isolated)
        QSKIP("needs a private network namespace (root)");
    // 300,000 bytes exceed the 65,536-byte receive buffer, so the request is pieced together from
    // several reads. The i / 251 term shifts the pattern as it goes, so it doesn't simply repeat
    // every 256 bytes and a dropped or swapped block would show.
    QByteArray content(300000, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 251);
    const QString file = writeFile(QStringLiteral("image.bin"), content);

    std::mutex mutex;
    QList<QByteArray> posts;
    FakeService web(80, [&](int fd) {
        const QByteArray request = readRequest(fd, wholeHttpRequest);
        // GET requests are answered but not recorded, so the later count of one covers POSTs
        // alone.
        if (request.startsWith("GET")) {
            sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            posts << request;
        }
        // There is no Content-Length here; the reply ends when FakeService closes the connection
        // after the handler returns.
        sendAll(fd, "HTTP/1.0 200 OK\r\n\r\nUpload: image.bin received\r\nOK: Runtime\r\n");
    });
    QVERIFY(web.listening());

    const Outcome outcome = runUploader(file);
    QCOMPARE(outcome.outcomes, (QList<QPair<bool, QString>> { { true, QStringLiteral("Runtime") } }));
    QCOMPARE(outcome.order, (QStringList { "done", "stopped" }));
    // The service is still running at this point, so the list is read under the same lock the
    // handler uses.
    std::lock_guard<std::mutex> lock(mutex);
    QCOMPARE(posts.size(), 1);
    const QByteArray head = Uploader::multipartHead(QStringLiteral("image.bin"));
    const QByteArray tail = Uploader::multipartTail();
    const QByteArray expected =
        Uploader::requestHeader(QStringLiteral("127.0.0.1"), head.size() + content.size() + tail.size()) + head
        + content + tail;
    QCOMPARE(posts.first().size(), expected.size());
    // QVERIFY rather than QCOMPARE keeps a mismatch from dumping binary content; the size
    // comparison before it gives the useful number.
    QVERIFY(posts.first() == expected);
    QVERIFY(!outcome.written.isEmpty());
    // Progress counts every byte put on the wire, request header and multipart framing included,
    // so the last value is larger than the image's 300,000 bytes.
    QCOMPARE(outcome.written.last(), int(expected.size()));
}

// The lamp answers with status 200 and puts the failure in the body, so the outcome has to come
// from the parsed text and not from the HTTP status.
void TestUploadFw::httpErrorReplyFails()
{
    if (!g_isolated)
        QSKIP("needs a private network namespace (root)");
    const QString file = writeFile(QStringLiteral("small.bin"), QByteArray(5000, 'x'));
    FakeService web(80, [&](int fd) {
        const QByteArray request = readRequest(fd, wholeHttpRequest);
        if (request.startsWith("GET"))
            sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
        else
            sendAll(fd, "HTTP/1.0 200 OK\r\n\r\nUpload: small.bin received\r\nError: runtime image broken\r\n");
    });
    QVERIFY(web.listening());
    const Outcome outcome = runUploader(file);
    QCOMPARE(outcome.outcomes, (QList<QPair<bool, QString>> { { false, QStringLiteral("No updates pushed") } }));
}

void TestUploadFw::lampClosingMidUploadFails()
{
    if (!g_isolated)
        QSKIP("needs a private network namespace (root)");
    // 8 << 20 is 8,388,608 bytes, far more than the roughly 100,000 the data port reads before
    // closing, so the transfer breaks off well before the image is consumed.
    const QString file = writeFile(QStringLiteral("big.bin"), QByteArray(8 << 20, 'y'));
    // No web route: the control service names the data port, which takes
    // part of the image and closes.
    FakeService control(Uploader::CONTROL_PORT, [&](int fd) {
        for (int i = 0; i < 2; ++i) {
            const QByteArray line = readRequest(fd, [](const QByteArray &d) { return d.endsWith("\r\n"); });
            if (line.startsWith("uploadfirmware"))
                sendAll(fd, "50631\r\n>");
            else
                return;
        }
    });
    FakeService data(Uploader::DATA_PORT, [&](int fd) {
        sendAll(fd, "CoreServer 3.1 ready for firmware update\r\n");
        readRequest(fd, [](const QByteArray &d) { return d.size() >= 100000; });
    });
    QVERIFY(control.listening() && data.listening());
    const Outcome outcome = runUploader(file);
    QCOMPARE(outcome.outcomes.size(), 1);
    QCOMPARE(outcome.outcomes.first().first, false);
    // The wording is left open; the test only insists that the user gets some explanation with the
    // failure.
    QVERIFY2(!outcome.outcomes.first().second.isEmpty(), qPrintable(outcome.outcomes.first().second));
    QCOMPARE(outcome.order, (QStringList { "done", "stopped" }));
}

void TestUploadFw::zipPackageIsRefused()
{
    if (!g_isolated)
        QSKIP("needs a private network namespace (root)");
    // An OV package: a ZIP archive, whatever its name says.
    const QString file =
        writeFile(QStringLiteral("ov_package.bin"), QByteArray("PK\x03\x04", 4) + QByteArray(300000, 'z'));
    // Counts every connection, GETs included, so zero at the end proves the file was refused
    // before the lamp was contacted at all. The service would have answered with a success, so an
    // upload that slipped through could not pass as a refusal.
    std::atomic<int> requests { 0 };
    FakeService web(80, [&](int fd) {
        ++requests;
        readRequest(fd, wholeHttpRequest);
        sendAll(fd, "HTTP/1.0 200 OK\r\n\r\nOK: Runtime\r\n");
    });
    QVERIFY(web.listening());
    const Outcome outcome = runUploader(file);
    QCOMPARE(outcome.outcomes,
             (QList<QPair<bool, QString>> {
                 { false, file + QStringLiteral(" is a ZIP archive (an OV package), not M7 firmware") } }));
    QCOMPARE(outcome.order, (QStringList { "done", "stopped" }));
    QCOMPARE(requests.load(), 0);
}

void TestUploadFw::driverReplyIsBounded_data()
{
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("bytes");
    // One byte every 0.15 s: each comes before the 0.2 s silence that would end the reply.
    QTest::newRow("drip") << 150 << 1000000;
    // A megabyte at once.
    QTest::newRow("flood") << 0 << (1 << 20);
}

void TestUploadFw::driverReplyIsBounded()
{
    if (!g_isolated)
        QSKIP("needs a private network namespace (root)");
    QFETCH(int, intervalMs);
    QFETCH(int, bytes);
    const QString file = writeFile(QStringLiteral("driver.bin"), QByteArray(5000, 'd'));
    // The drip carries a terminal escape sequence to check that it never reaches the message raw.
    // At 150 ms a byte, a million bytes would last over 41 hours, so only a limit in the uploader
    // can end that reply within the 60 s allowed.
    DriverLamp lamp([&](int fd) {
        if (intervalMs > 0)
            dripBytes(fd, "busy \x1b[2J", intervalMs, bytes);
        else
            sendAll(fd, QByteArray(bytes, 'w'));
    });
    QVERIFY(lamp.listening());
    // Created before the run so that what the uploader prints meanwhile is captured and its line
    // lengths can be checked.
    StdoutCapture console;
    const Outcome outcome = runUploader(file, 60000);
    qInfo("driver reply %s: outcome after %lld ms", QTest::currentDataTag(), outcome.elapsedMs);
    QCOMPARE(outcome.order, (QStringList { "done", "stopped" }));
    QCOMPARE(outcome.outcomes.size(), 1);
    QCOMPARE(outcome.outcomes.first().first, false);
    // The lamp's text, escaped and cut, with the count of what was left out.
    const QString message = outcome.outcomes.first().second;
    QVERIFY2(message.startsWith(QStringLiteral("Error ")), qPrintable(message.left(300)));
    QVERIFY2(message.size() < 260, qPrintable(message.left(300)));
    // Only the flood is required to end with the count of omitted bytes; the dripped reply is held
    // just to the length limit.
    if (intervalMs == 0)
        QVERIFY2(message.endsWith(QStringLiteral(" more bytes)")), qPrintable(message));
    QVERIFY2(!message.contains(QLatin1Char('\x1b')), qPrintable(message));
    for (const QString &line : console.lines())
        QVERIFY2(line.size() < 400, qPrintable(QStringLiteral("%1 characters").arg(line.size())));
    // The lamp is restarted as after any transfer.
    QTRY_VERIFY(lamp.seen().contains(QStringLiteral("reboot new")));
}

void TestUploadFw::stopEndsABlockedStep_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("driver reply drips") << QStringLiteral("drip");
    QTest::newRow("driver reply silent") << QStringLiteral("silent");
}

// Closing the tool or Cancel: a step blocked on a lamp ends within the bound,
// with the cancelled outcome and no restart of the lamp.
void TestUploadFw::stopEndsABlockedStep()
{
    if (!g_isolated)
        QSKIP("needs a private network namespace (root)");
    QFETCH(QString, where);
    const QString file = writeFile(QStringLiteral("stop.bin"), QByteArray(5000, 's'));
    // Set on the service thread and read by the test. It proves that the stop really hit the
    // driver step and not an earlier one.
    std::atomic<bool> inDriverStep { false };
    DriverLamp lamp([&](int fd) {
        inDriverStep = true;
        if (where == QLatin1String("drip")) {
            // 2000 bytes at 150 ms apiece last about 300 s, so the drip can't run out by itself
            // before the stop request at 3 s.
            dripBytes(fd, "ok.", 150, 2000);
        } else {
            // The first reply, then no "done".
            sendAll(fd, "OK sending firmware to drivers\r\n");
            // Holds the connection open in silence for up to 5 s, which outlasts the stop request.
            // Returning earlier would close the socket and end the step without the cancel.
            readRequest(fd, [](const QByteArray &d) { return !d.isEmpty(); });
        }
    });
    QVERIFY(lamp.listening());
    // The driver step begins within a second; 3 s in, it waits on the lamp.
    const Outcome outcome = runUploader(file, 60000, 3000);
    QVERIFY(inDriverStep);
    QVERIFY(outcome.stopAskedMs >= 0);
    // Time from the request to the task's stop: asked at 3010 ms and stopped at 3200 ms gives 190
    // ms.
    const qint64 toStop = outcome.elapsedMs - outcome.stopAskedMs;
    qInfo("stop while %s: task stopped %lld ms after the request", qPrintable(where), toStop);
    QVERIFY2(toStop <= UploaderTask::STOP_BOUND_MS, qPrintable(QString::number(toStop)));
    QCOMPARE(outcome.outcomes, (QList<QPair<bool, QString>> { { false, UploaderTask::CANCELLED } }));
    QCOMPARE(outcome.order, (QStringList { "done", "stopped" }));
    // A restart command would arrive on another thread, so it gets a moment to be recorded before
    // its absence is checked.
    QTest::qWait(300);
    QVERIFY(!lamp.seen().contains(QStringLiteral("reboot new")));
}

int main(int argc, char **argv)
{
    // Done before the application object and any thread exist, since on Linux new threads inherit
    // the network namespace of the thread that creates them. The services and the uploader's
    // worker then share the same loopback.
    g_isolated = TestNetns::enter(argc, argv, QString());
    // Must exist before the tests run: runUploader uses the application object as the receiver
    // context for its signals.
    QCoreApplication app(argc, argv);
    TestUploadFw test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_uploader.moc"
