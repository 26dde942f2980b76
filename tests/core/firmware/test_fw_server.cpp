/*
 * Tests the OTA file server end to end: an FwServerThread runs on the loopback address, and lamps
 * are played by TLS sockets bound to different 127.x.y.z source addresses. The source address
 * selects a lamp's package, through a mutex-guarded map that the server's lookup callback reads
 * and the tests extend as they go. Client offers blocking request and reply steps, Pull does the
 * same from the event loop, and bare Qt sockets serve where a test has to stall, reset or stay
 * silent. initTestCase has to build the certificate, the packages and the shared server first.
 * Some tests put load on that server and lean on its stall, idle and connection limits, so their
 * time bounds are tied to the FwServer constants.
 */
#include "core/firmware/fw_server.h"
#include "core/firmware/fw_server_thread.h"
#include "core/firmware/ota_certificates.h"
#include "zip_writer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/socket.h>
#include <zip.h>

namespace {

// Builds repeatable pseudo-random content: the same size and seed give the same bytes, while 'A'
// and 'B' give images that differ, so a reply from the wrong package shows up. The 15-byte version
// text takes the place of the first 16 bytes, which makes the result size - 1 bytes long; the
// tests compare against the returned array's own size.
QByteArray firmwareImage(int size, char seed)
{
    QByteArray image;
    image.reserve(size);
    // The unsigned 32-bit arithmetic wraps on overflow, which the generator relies on; a signed
    // type would make the overflow undefined.
    quint32 x = quint32(seed) * 2654435761u + 1;
    while (image.size() < size) {
        x = x * 1103515245u + 12345u;
        // Half noise, half runs: compressible, but not trivially.
        image.append(char(x >> 24));
        // The top three bits give a run of 0 to 7 seed bytes, so a round adds 1 to 8 bytes and the
        // loop can overshoot by at most 7, which truncate() cuts off.
        image.append(QByteArray(int(x >> 29), seed));
    }
    image.truncate(size);
    return "FWVERSION=2.2." + QByteArray(1, seed) + image.mid(16);
}

// A parsed HTTP reply as Client::read() fills it. Status 0 means that no complete header block
// arrived, in which case headers and body stay empty.
struct Reply {
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool closed = false; // the server closed the connection after (or instead of) the reply

    // Header names are matched without regard to case and the first match wins. A missing header
    // gives an empty array, which toLongLong() turns into 0.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
    // A body that is not a JSON object yields an empty object, so the checks on its fields fail
    // instead of crashing.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// A lamp's side of the connection, blocking (the server has its own thread).
class Client {
public:
    // Connects and finishes the handshake before returning. If the bind, the connect or the
    // handshake fails, the object still exists but encrypted() is false, so tests that depend on
    // the handshake check it first. The source address is the identity by which the server finds
    // the lamp's package.
    explicit Client(quint16 port, const QString &source = QStringLiteral("127.0.0.1"))
    {
        // Bytes that arrive during any wait, also right before the server closes.
        QObject::connect(&socket, &QSslSocket::readyRead, [this] { buffer += socket.readAll(); });
        // Binding must come before connecting, because it fixes the address the server sees. Port
        // 0 leaves the choice of the local port to the system, so many clients can share one
        // address.
        if (!socket.bind(QHostAddress(source), 0))
            return;
        // The certificate is generated for the test run, so the client skips checking it; with
        // verification on, the handshake would depend on the machine's trusted certificates.
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        // The client's last handshake message leaves now, not at its next wait.
        if (socket.waitForEncrypted(5000))
            socket.flush();
    }
    bool encrypted() const { return socket.isEncrypted(); }

    // Waits for the bytes to be handed on, since no event loop runs for this socket between the
    // blocking calls.
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.waitForBytesWritten(5000);
    }

    // One reply; status 0 when none came within the time.
    Reply read(int timeoutMs = 10000)
    {
        Reply reply;
        QElapsedTimer clock;
        clock.start();
        // Reads until the blank line that ends the headers. The loop also ends when the connection
        // drops or the time is up, so the search is repeated below to tell these cases apart.
        while (!buffer.contains("\r\n\r\n") && more(clock, timeoutMs)) { }
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            // No full header block came: closed tells a server that hung up from one that is
            // merely silent. Whatever part did arrive stays in the buffer.
            reply.closed = socket.state() != QAbstractSocket::ConnectedState;
            return reply;
        }
        // Splitting at '\n' leaves a '\r' at the line ends, which trimmed() removes from the
        // header values. For "HTTP/1.1 404 Not Found" the second word, 404, becomes the status; a
        // malformed line gives 0.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        buffer.remove(0, end + 4);
        reply.status = lines.value(0).split(' ').value(1).toInt();
        for (const QByteArray &line : lines.mid(1)) {
            const qsizetype colon = line.indexOf(':');
            reply.headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
        }
        // Without a length header this is 0 and the body is taken as empty.
        const qint64 length = reply.header("Content-length").toLongLong();
        // A connection that closes early ends this loop too, and the body then holds fewer bytes
        // than announced. damagedMemberArrivesShort depends on getting that short body back.
        while (buffer.size() < length && more(clock, timeoutMs)) { }
        reply.body = buffer.left(length);
        buffer.remove(0, length);
        // When the server announces the close, the rest of the same time budget is spent waiting
        // for it, so closed reports what really happened and not just the header. A reply without
        // this header leaves closed false.
        if (reply.header("Connection") == "close") {
            while (more(clock, timeoutMs)) { }
            reply.closed = socket.state() != QAbstractSocket::ConnectedState;
        }
        return reply;
    }

    // Sends no Connection header, so under HTTP/1.1 the connection stays open and further requests
    // can follow on the same Client.
    Reply get(const QByteArray &target, const QByteArray &method = "GET")
    {
        send(method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: lamp\r\n\r\n");
        return read();
    }

    // True once the server has closed the connection, within the time.
    bool waitClosed(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (more(clock, timeoutMs)) { }
        return socket.state() != QAbstractSocket::ConnectedState;
    }

private:
    // One step of the wait loops: false once the connection is gone or the time is used up,
    // otherwise true after waiting for data. True does not mean that data came, so callers test
    // their own condition again. Received bytes reach the buffer through the readyRead handler.
    bool more(const QElapsedTimer &clock, int timeoutMs)
    {
        if (socket.state() != QAbstractSocket::ConnectedState)
            return false;
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return false;
        // Waits in slices of at most 200 ms, so that the state and the remaining time are looked
        // at regularly even when nothing arrives.
        socket.waitForReadyRead(int(std::min<qint64>(left, 200)));
        return true;
    }

    QSslSocket socket;
    // Received bytes not yet consumed. read() removes exactly one reply, so bytes after it are
    // kept for the next call.
    QByteArray buffer;
};

// One request on a connection of its own, which ends when the function returns. A failed handshake
// comes back as status 0 with closed set.
Reply fetch(quint16 port, const QByteArray &target, const QString &source = QStringLiteral("127.0.0.1"))
{
    Client client(port, source);
    return client.get(target);
}

// One lamp's whole pull, driven by the test's event loop so that many run at
// once: its requests one after the other on one connection.
class Pull final : public QObject {
public:
    // Starts the connection and returns at once; the rest happens in the slots when the event loop
    // runs. The encrypted signal sends the first request, and each complete reply sends the next.
    Pull(quint16 port, const QString &source, QList<QByteArray> targets)
        : m_targets(std::move(targets))
    {
        connect(&m_socket, &QSslSocket::encrypted, this, &Pull::next);
        connect(&m_socket, &QSslSocket::readyRead, this, &Pull::read);
        if (!m_socket.bind(QHostAddress(source), 0))
            return;
        m_socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }
    // The number of stored bodies doubles as the index of the request in progress, so no separate
    // counter can get out of step.
    bool done() const { return m_bodies.size() == m_targets.size(); }
    // The bodies of the 200 replies, in request order.
    QList<QByteArray> bodies() const { return m_bodies; }

private:
    // Called after the handshake and after each stored body. Once the last body is in, it writes
    // nothing.
    void next()
    {
        if (!done())
            m_socket.write("GET " + m_targets.at(m_bodies.size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    void read()
    {
        m_buffer += m_socket.readAll();
        // A single readyRead can bring the end of a reply or only part of one, so the buffer is
        // parsed as far as it goes and the rest waits for the next signal.
        while (!done()) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            // Any status other than 200 stops the progress here: done() stays false, and the test
            // notices through its own time limit.
            if (end < 0 || !m_buffer.startsWith("HTTP/1.1 200 "))
                return;
            const qsizetype at = m_buffer.left(end).toLower().indexOf("content-length:");
            // 15 is the length of "content-length:". For "content-length: 30\r" the part between
            // the colon and the '\r' is " 30", which trims to 30.
            const qint64 length = m_buffer.mid(at + 15, m_buffer.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            // The 4 stands for the blank-line bytes after the headers. A body is stored only when
            // it is complete, so bodies() holds no partial image.
            if (m_buffer.size() < end + 4 + length)
                return;
            m_bodies << m_buffer.mid(end + 4, length);
            m_buffer.remove(0, end + 4 + length);
            next();
        }
    }

    QList<QByteArray> m_targets;
    QSslSocket m_socket;
    QByteArray m_buffer;
    QList<QByteArray> m_bodies;
};

} // namespace

class TestFwServer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    OtaCertificates::Pair m_pair;
    // Declared before the mutex and the map that its callback uses, so left to the destructor it
    // would outlive them; cleanupTestCase ends it earlier.
    std::unique_ptr<FwServerThread> m_server;
    // Guards m_packages, which the tests write while the server looks lamps up.
    QMutex m_mutex;
    QHash<QString, QString> m_packages;
    QByteArray m_image, m_otherImage;
    // Compared byte for byte with the reply, so the spacing inside the literal matters.
    QByteArray m_info = R"({"version": "2.2.0", "files": ["app.js", "index.html"]})";
    QByteArray m_script = "function main() { return 42; }\n";

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // A lamp at `source` asking for the 64 MiB image of big.zip, whose socket
    // takes only a few KiB ahead of its reads.
    void slowReader(QSslSocket &lamp, const QString &source, quint16 port = 0)
    {
        // Built at first use and shared by the later callers. 64 MiB of one repeated byte
        // compresses to a small file, yet is far more than the socket buffers on both sides can
        // take in.
        if (!QFile::exists(path(QStringLiteral("big.zip"))))
            QVERIFY(writeZip(path(QStringLiteral("big.zip")), { { "Orvix.bin", QByteArray(64 << 20, 'Z') } }));
        setPackage(source, path(QStringLiteral("big.zip")));
        // Limits what Qt reads ahead. Without it Qt would drain the kernel buffer whenever the
        // event loop runs, and the server would never see a full window.
        lamp.setReadBufferSize(16 << 10);
        QVERIFY(lamp.bind(QHostAddress(source), 0));
        // The receive buffer is shrunk between bind(), which creates the descriptor, and the
        // connect, so that the small window applies from the start of the connection.
        const int small = 8 << 10;
        ::setsockopt(int(lamp.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        lamp.setPeerVerifyMode(QSslSocket::VerifyNone);
        // Port 0 stands for the shared server; slowReplyCutAtItsDeadline passes the port of its
        // own.
        lamp.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port ? port : m_server->port());
        QVERIFY(lamp.waitForEncrypted(5000));
        lamp.write("GET /ota/firmware/Orvix.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        lamp.waitForBytesWritten(5000);
        // Gives the server time to start the reply and fill the buffers, so the caller begins with
        // a lamp that is really holding up its image.
        QTest::qWait(500);
    }
    // Adds or replaces a lamp's package. It takes the same lock as the server's lookup, so it may
    // be called while the server is running.
    void setPackage(const QString &ip, const QString &package)
    {
        QMutexLocker locker(&m_mutex);
        m_packages[ip] = package;
    }

private Q_SLOTS:
    // Runs once before the tests, and QtTest skips them if it fails. The packages and the address
    // map are complete before the server starts.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(OtaCertificates::generate(path(QStringLiteral("certificates"))));
        m_pair = OtaCertificates::load(path(QStringLiteral("certificates")));
        m_image = firmwareImage(3 << 20, 'A');
        m_otherImage = firmwareImage(1 << 20, 'B');
        // The package holds more than may be fetched: style.css and sub/app.js exist here, yet
        // refused() expects their paths to be rejected as invalid. notes.txt is the empty member,
        // for a reply of length 0.
        QVERIFY(writeZip(path(QStringLiteral("a.zip")),
                         { { "update_info.json", m_info },
                           { "Orvix.bin", m_image },
                           { "app.js", m_script },
                           { "index.html", "<html></html>" },
                           { "font.ttf", QByteArray(5000, 'F') },
                           { "notes.txt", "" },
                           { "sub/app.js", "nested" },
                           { "style.css", "body {}" } }));
        QVERIFY(writeZip(path(QStringLiteral("b.zip")),
                         { { "update_info.json", R"({"version": "2.3.0"})" }, { "Orvix.bin", m_otherImage } }));
        QVERIFY(writeZip(path(QStringLiteral("bare.zip")), { { "readme.md", "no firmware here" } }));
        // Starts with the signature of a zip entry but has no directory behind it, so it looks
        // like a package and cannot be opened as one.
        QFile notZip(path(QStringLiteral("not.zip")));
        QVERIFY(notZip.open(QIODevice::WriteOnly));
        notZip.write("PK\x03\x04 but nothing after that");
        notZip.close();
        // Beside the package on disk, never inside it.
        QFile secret(path(QStringLiteral("secret.js")));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("TOP-SECRET-CONTENT");
        secret.close();

        setPackage(QStringLiteral("127.0.0.1"), path(QStringLiteral("a.zip")));
        setPackage(QStringLiteral("127.0.0.2"), path(QStringLiteral("b.zip")));
        setPackage(QStringLiteral("127.0.0.4"), path(QStringLiteral("bare.zip")));
        setPackage(QStringLiteral("127.0.0.5"), path(QStringLiteral("not.zip")));
        // The lookup receives the lamp's address as text and returns a package path. It copies the
        // value out under the lock and holds the lock no longer than that.
        m_server = std::make_unique<FwServerThread>([this](const QString &ip) {
            QMutexLocker locker(&m_mutex);
            return m_packages.value(ip);
        });
        // Port 0 lets the system choose a free port, so test runs don't collide; the tests ask
        // port() for the result.
        QVERIFY(m_server->start(QHostAddress::LocalHost, 0, m_pair.certificate, m_pair.key));
        QVERIFY(m_server->running());
        QVERIFY(FwServerThread::serverProblem().isEmpty());
    }

    // Stops the server while the mutex, the map and the package directory still exist, since its
    // lookup uses them.
    void cleanupTestCase() { m_server.reset(); }

    void servesMembers_data()
    {
        QTest::addColumn<QByteArray>("target");
        // A key into the table of contents in servesMembers(), which keeps the megabytes of the
        // image out of the row data.
        QTest::addColumn<QString>("member");
        // Only the update information is sent as JSON; script, page and font go out as plain octet
        // streams.
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("info") << QByteArray("/ota/info?type=LAMP_TYPE_ORVEX") << "info"
                              << QByteArray("application/json");
        QTest::newRow("info short type") << QByteArray("/ota/info?type=ORVEX") << "info"
                                         << QByteArray("application/json");
        QTest::newRow("firmware") << QByteArray("/ota/firmware/Orvix.bin") << "image"
                                  << QByteArray("application/octet-stream");
        QTest::newRow("web file") << QByteArray("/ota/files/app.js") << "script"
                                  << QByteArray("application/octet-stream");
        QTest::newRow("html") << QByteArray("/ota/files/index.html") << "html"
                              << QByteArray("application/octet-stream");
        QTest::newRow("font") << QByteArray("/ota/files/font.ttf") << "font" << QByteArray("application/octet-stream");
        QTest::newRow("empty text") << QByteArray("/ota/files/notes.txt") << "empty"
                                    << QByteArray("application/octet-stream");
    }

    void servesMembers()
    {
        QFETCH(QByteArray, target);
        QFETCH(QString, member);
        QFETCH(QByteArray, type);
        const QHash<QString, QByteArray> contents { { QStringLiteral("info"), m_info },
                                                    { QStringLiteral("image"), m_image },
                                                    { QStringLiteral("script"), m_script },
                                                    { QStringLiteral("html"), "<html></html>" },
                                                    { QStringLiteral("font"), QByteArray(5000, 'F') },
                                                    { QStringLiteral("empty"), QByteArray() } };
        // The empty member takes the same path: status 200, a length of 0 and no body, not an
        // error.
        const Reply reply = fetch(m_server->port(), target);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("Content-type"), type);
        // The uncompressed size, and exactly that many bytes.
        QCOMPARE(reply.header("Content-length").toLongLong(), qint64(contents[member].size()));
        QCOMPARE(reply.body.size(), contents[member].size());
        QVERIFY(reply.body == contents[member]);
    }

    void eachLampItsOwnPackage()
    {
        // Both requests name the same target, so the source address alone accounts for the
        // different images.
        const Reply a = fetch(m_server->port(), "/ota/firmware/Orvix.bin", QStringLiteral("127.0.0.1"));
        const Reply b = fetch(m_server->port(), "/ota/firmware/Orvix.bin", QStringLiteral("127.0.0.2"));
        QCOMPARE(a.status, 200);
        QCOMPARE(b.status, 200);
        QVERIFY(a.body == m_image);
        QVERIFY(b.body == m_otherImage);
        QCOMPARE(fetch(m_server->port(), "/ota/info?type=ORVEX", QStringLiteral("127.0.0.2")).body,
                 QByteArray(R"({"version": "2.3.0"})"));
    }

    void refused_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("message");
        const QString a = QStringLiteral("127.0.0.1");
        QTest::newRow("no package for the lamp") << QStringLiteral("127.0.0.3") << QByteArray("/ota/firmware/Orvix.bin")
                                                 << QStringLiteral("No update file specified for: 127.0.0.3");
        // The path is invalid as well, but the message is the one about the package: the server
        // looks for the lamp's package before it judges the path.
        QTest::newRow("no package, any path") << QStringLiteral("127.0.0.3") << QByteArray("/nothing")
                                              << QStringLiteral("No update file specified for: 127.0.0.3");
        // A well-formed name of an accepted type that the archive lacks gets its own message,
        // distinct from the one for an invalid path.
        QTest::newRow("member missing") << a << QByteArray("/ota/files/missing.js")
                                        << QStringLiteral("File missing.js not present in archive");
        QTest::newRow("file beside the package")
            << a << QByteArray("/ota/files/secret.js") << QStringLiteral("File secret.js not present in archive");
        QTest::newRow("no firmware in package") << QStringLiteral("127.0.0.4") << QByteArray("/ota/firmware/Orvix.bin")
                                                << QStringLiteral("File: Orvix.bin not present in archive");
        QTest::newRow("no info in package") << QStringLiteral("127.0.0.4") << QByteArray("/ota/info?type=ORVEX")
                                            << QStringLiteral("File: update_info.json not present in archive");
        // Paths that must fail before the archive is searched. Percent escapes are not decoded:
        // the message repeats them as sent. The rows with a NUL byte pass their length, because a
        // plain literal would end there: "/ota/files/" is 11 bytes, "app.js" 6, the NUL 1 and
        // ".txt" 4, together 22.
        const QList<QByteArray> invalid {
            "/ota/info?type=ORVEX&x=1",
            "/ota/info?type=orvex",
            "/ota/info",
            "/ota/files/style.css",
            "/ota/files/sub/app.js",
            "/ota/files/../app.js",
            "/ota/files/..%2fapp.js",
            "/ota/files/%2e%2e/app.js",
            "/ota/files/%2e%2e%2fsecret.js",
            "/ota/files/..\\secret.js",
            "/ota/files/sub\\app.js",
            "/ota/files/\xc3\xa4pp.js",
            "/ota/files/app\xff.js",
            QByteArray("/ota/files/app.js\0.txt", 22),
            QByteArray("/ota/files/app\0.js", 18),
            "/ota/files/app.js%00.txt",
            "/ota/files/app.js?x=1",
            "/ota/files/",
            "/ota/firmware/../firmware/Orvix.bin",
            "/ota/firmware/orvix.bin",
            "//ota/firmware/Orvix.bin",
            "https://127.0.0.1/ota/firmware/Orvix.bin",
            "*",
        };
        for (const QByteArray &target : invalid) {
            // Percent-encoding keeps the row names printable and distinct even for NUL and
            // non-ASCII bytes. The expected message goes through fromUtf8(), so the invalid byte
            // 0xff is expected as the replacement character.
            QTest::newRow(target.toPercentEncoding("/?=&.").constData())
                << a << target << QStringLiteral("Invalid uri specified: ") + QString::fromUtf8(target);
        }
    }

    void refused()
    {
        QFETCH(QString, source);
        QFETCH(QByteArray, target);
        QFETCH(QString, message);
        const Reply reply = fetch(m_server->port(), target, source);
        // The refusals in these rows share one form, a 404 with a JSON body, so it is the exact
        // message text that tells the causes apart.
        QCOMPARE(reply.status, 404);
        QCOMPARE(reply.header("Content-type"), QByteArray("application/json"));
        const QJsonObject json = reply.json();
        QCOMPARE(json.value(QStringLiteral("code")).toInt(), 404);
        QCOMPARE(json.value(QStringLiteral("message")).toString(), message);
        QVERIFY(!json.value(QStringLiteral("explanation")).toString().isEmpty());
        // secret.js lies in the same directory as the packages, so its text in a reply would mean
        // that a path had reached the disk.
        QVERIFY(!reply.body.contains("TOP-SECRET"));
    }

    void badRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::newRow("POST") << QByteArray("POST /ota/firmware/Orvix.bin HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
                              << 405;
        QTest::newRow("HEAD") << QByteArray("HEAD /ota/firmware/Orvix.bin HTTP/1.1\r\n\r\n") << 405;
        QTest::newRow("PUT") << QByteArray("PUT /ota/files/app.js HTTP/1.1\r\n\r\n") << 405;
        // HTTP methods are case-sensitive, so "get" counts as a method that is not allowed and not
        // as a GET.
        QTest::newRow("lower-case get") << QByteArray("get /ota/firmware/Orvix.bin HTTP/1.1\r\n\r\n") << 405;
        QTest::newRow("no version") << QByteArray("GET /ota/firmware/Orvix.bin\r\n\r\n") << 400;
        QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << 400;
        QTest::newRow("long request line")
            << QByteArray("GET /ota/files/" + QByteArray(9000, 'a') + ".js HTTP/1.1\r\n\r\n") << 414;
        // No line end ever comes, so the server has to answer on length alone; waiting for the
        // rest of the line would leave the client without a reply.
        QTest::newRow("long request line, no end") << QByteArray("GET /" + QByteArray(20000, 'a')) << 414;
        QTest::newRow("long header") << QByteArray("GET /ota/files/app.js HTTP/1.1\r\nX-Fill: " + QByteArray(9000, 'x')
                                                   + "\r\n\r\n")
                                     << 431;
        // The 200 lines come to 1890 bytes (10 of 8, 90 of 9 and 100 of 10), far less than the
        // 9000-byte header above, so this row tests the number of headers and not their size.
        QByteArray many = "GET /ota/files/app.js HTTP/1.1\r\n";
        for (int i = 0; i < 200; ++i)
            many += "X-" + QByteArray::number(i) + ": 1\r\n";
        QTest::newRow("too many headers") << many + "\r\n" << 431;
    }

    void badRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        Client client(m_server->port());
        QVERIFY(client.encrypted());
        client.send(request);
        const Reply reply = client.read();
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.json().value(QStringLiteral("code")).toInt(), status);
        // A 405 reply has to name the methods that are allowed.
        if (status == 405)
            QCOMPARE(reply.header("Allow"), QByteArray("GET"));
        // For a reply with a status, read() sets closed only if the header says "Connection:
        // close" and the socket then really went down, so this checks both.
        QVERIFY(reply.closed);
    }

    void keepsConnectionForNextRequest()
    {
        Client client(m_server->port());
        const Reply info = client.get("/ota/info?type=LAMP_TYPE_ORVEX");
        QCOMPARE(info.status, 200);
        // This only shows that no close was announced; the next two requests on the same client
        // prove that the connection is still usable.
        QVERIFY(!info.closed);
        // A missing member is an ordinary answer and leaves the connection open, unlike the
        // malformed requests in badRequests().
        const Reply missing = client.get("/ota/files/missing.js");
        QCOMPARE(missing.status, 404);
        const Reply image = client.get("/ota/firmware/Orvix.bin");
        QCOMPARE(image.status, 200);
        // A full match also shows that nothing of the two earlier replies was left over in the
        // stream.
        QVERIFY(image.body == m_image);
        // HTTP/1.0 and "Connection: close" end it after the reply.
        client.send("GET /ota/files/app.js HTTP/1.1\r\nConnection: close\r\n\r\n");
        const Reply last = client.read();
        QCOMPARE(last.body, m_script);
        QVERIFY(last.closed);
    }

    void unreadablePackageClosesWithoutReply()
    {
        const Reply reply = fetch(m_server->port(), "/ota/firmware/Orvix.bin", QStringLiteral("127.0.0.5"));
        // Status 0 together with closed means that the server hung up without sending headers, and
        // not that the wait ran out.
        QCOMPARE(reply.status, 0);
        QVERIFY(reply.closed);
        // The server goes on.
        QCOMPARE(fetch(m_server->port(), "/ota/files/app.js").status, 200);
    }

    // A member whose checksum fails never reaches the lamp whole.
    void damagedMemberArrivesShort()
    {
        const QString damaged = path(QStringLiteral("damaged.zip"));
        int error = 0;
        zip_t *archive = zip_open(QFile::encodeName(damaged).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        QVERIFY(archive);
        // The last argument 0 leaves the buffer with the caller; libzip reads it during
        // zip_close(), so m_otherImage has to stay unchanged until then.
        zip_source_t *source =
            zip_source_buffer(archive, m_otherImage.constData(), zip_uint64_t(m_otherImage.size()), 0);
        QVERIFY(zip_file_add(archive, "Orvix.bin", source, 0) == 0);
        // Stored without compression, the image's bytes stand in the file as they are, so they can
        // be found and altered below.
        zip_set_file_compression(archive, 0, ZIP_CM_STORE, 0);
        QCOMPARE(zip_close(archive), 0);
        QFile file(damaged);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        // Aims at the middle of the stored image, behind its local header. If the search fails,
        // indexOf() gives -1 and the position falls below half the size, which the next check
        // catches: with 1048575 bytes, half is 524287 and the failed result 524286.
        const qsizetype at = bytes.indexOf(m_otherImage.left(64)) + m_otherImage.size() / 2;
        QVERIFY(at > m_otherImage.size() / 2);
        // XOR with a non-zero value is certain to change the byte while the file keeps its length,
        // so the archive still opens and only the member's checksum is wrong.
        bytes[at] = char(bytes.at(at) ^ 0x55);
        file.seek(0);
        file.write(bytes);
        file.close();
        setPackage(QStringLiteral("127.0.0.7"), damaged);

        Client client(m_server->port(), QStringLiteral("127.0.0.7"));
        const Reply reply = client.get("/ota/firmware/Orvix.bin");
        // The status and full length are sent before the damage is known, as the checksum can be
        // judged only at the end of the data. A body shorter than announced is therefore the
        // lamp's sign of failure.
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("Content-length").toLongLong(), qint64(m_otherImage.size()));
        QVERIFY(reply.body.size() < m_otherImage.size());
        QVERIFY(client.waitClosed(5000));
    }

    void hugeMemberRefused()
    {
        // A sparse file of zeros: its deflated member is small, its size is not.
        QFile zeros(path(QStringLiteral("zeros.bin")));
        QVERIFY(zeros.open(QIODevice::WriteOnly));
        // One byte over the limit, the smallest size that must be refused. Resizing leaves a hole
        // in the file instead of writing the zeros.
        QVERIFY(zeros.resize(FwServer::MAX_MEMBER_SIZE + 1));
        zeros.close();
        int error = 0;
        zip_t *archive = zip_open(QFile::encodeName(path(QStringLiteral("huge.zip"))).constData(), ZIP_CREATE, &error);
        QVERIFY(archive);
        // libzip reads this file only during zip_close(), so zeros.bin may be removed after that
        // call and not before.
        zip_source_t *source = zip_source_file(archive, QFile::encodeName(zeros.fileName()).constData(), 0, -1);
        QVERIFY(zip_file_add(archive, "Orvix.bin", source, 0) >= 0);
        zip_set_file_compression(archive, 0, ZIP_CM_DEFLATE, 1);
        QCOMPARE(zip_close(archive), 0);
        zeros.remove();
        setPackage(QStringLiteral("127.0.0.6"), path(QStringLiteral("huge.zip")));

        const Reply reply = fetch(m_server->port(), "/ota/firmware/Orvix.bin", QStringLiteral("127.0.0.6"));
        // The refusal comes as a proper error reply, so the size is judged before any of the
        // member is sent.
        QCOMPARE(reply.status, 500);
        QVERIFY(reply.json().value(QStringLiteral("message")).toString().contains(QStringLiteral("256 MiB")));
    }

    void silentConnectionsDropped_data()
    {
        QTest::addColumn<bool>("handshake");
        QTest::newRow("no handshake") << false;
        QTest::newRow("handshake, no request") << true;
    }

    // One stalled lamp holds the server for at most 10 s.
    void silentConnectionsDropped()
    {
        QFETCH(bool, handshake);
        QElapsedTimer clock;
        clock.start();
        QTcpSocket plain;
        std::unique_ptr<Client> tls;
        // The two rows stop at different stages: a finished handshake without a request, or a bare
        // TCP connection that sends no ClientHello.
        if (handshake) {
            tls = std::make_unique<Client>(m_server->port());
            QVERIFY(tls->encrypted());
        } else {
            plain.connectToHost(QHostAddress::LocalHost, m_server->port());
            QVERIFY(plain.waitForConnected(5000));
        }
        // Another lamp is served meanwhile (after the stalled one at worst).
        const Reply other = fetch(m_server->port(), "/ota/info?type=ORVEX", QStringLiteral("127.0.0.2"));
        QCOMPARE(other.status, 200);
        QVERIFY(clock.elapsed() < 15000);
        if (handshake) {
            QVERIFY(tls->waitClosed(15000));
        } else {
            // waitForReadyRead() also handles the server's close, so the loop is what lets the
            // socket's state change; the 20 s limit ends it if no close comes.
            while (plain.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 20000)
                plain.waitForReadyRead(200);
            QCOMPARE(plain.state(), QAbstractSocket::UnconnectedState);
        }
        // The lower bound makes sure that the server waits about its full time and does not drop a
        // lamp that is only slow to begin.
        QVERIFY2(clock.elapsed() >= 9000, qPrintable(QString::number(clock.elapsed())));
    }

    // A lamp that stops taking its image (its TCP window closed) holds no
    // other lamp, and its own connection ends after the send stall time.
    void stalledReceiverReleasesServer()
    {
        // slowReader() leaves this lamp with its image under way, and nothing reads from it until
        // the stall time is over.
        QSslSocket stalled;
        slowReader(stalled, QStringLiteral("127.0.0.8"));
        QElapsedTimer clock;
        clock.start();
        Client next(m_server->port(), QStringLiteral("127.0.0.2"));
        QVERIFY(next.encrypted());
        next.send("GET /ota/firmware/Orvix.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // Half the stall time, so the image has to arrive while the stalled lamp is still
        // connected. With a longer limit the test would also pass if the server merely waited
        // until it could cut that lamp.
        const Reply reply = next.read(FwServer::SEND_STALL_MS / 2);
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.body == m_otherImage);
        QCOMPARE(stalled.state(), QAbstractSocket::ConnectedState);
        qInfo("another lamp's image while one stalls: %lld ms", clock.elapsed());
        // Taking what is left once the stall time is over finds the connection cut.
        QTest::qWait(FwServer::SEND_STALL_MS + 2000 - int(clock.elapsed()));
        qint64 taken = 0;
        clock.restart();
        while (stalled.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000) {
            // Reading makes room in the 16 KiB buffer, which lets the socket work through what is
            // still queued and reach the end of the connection.
            QTest::qWait(10);
            taken += stalled.readAll().size();
        }
        QCOMPARE(stalled.state(), QAbstractSocket::UnconnectedState);
        // Less than the 64 MiB image came through, so the connection was cut and did not end
        // because the reply was complete.
        QVERIFY(taken < 64 << 20);
    }

    // A lamp that keeps taking its image a little at a time, never stalling
    // long enough to be dropped, delays no other lamp.
    void slowReaderHoldsNoOtherLamp()
    {
        QSslSocket slow;
        slowReader(slow, QStringLiteral("127.0.0.8"));
        QElapsedTimer clock;
        clock.start();
        qint64 taken = 0;
        // Takes up to 1 KiB every 250 ms, about 12 KiB over the 3 s, so the connection keeps
        // moving while its image is nowhere near done.
        while (clock.elapsed() < 3000) {
            QTest::qWait(250);
            taken += slow.read(1024).size();
        }
        QVERIFY(taken > 0);
        clock.restart();
        Client other(m_server->port(), QStringLiteral("127.0.0.2"));
        QVERIFY(other.encrypted());
        other.send("GET /ota/firmware/Orvix.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const Reply reply = other.read(FwServer::SEND_STALL_MS / 2);
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.body == m_otherImage);
        qInfo("another lamp's 1 MiB image while a slow reader is connected: %lld ms", clock.elapsed());
        // The slow lamp is still served meanwhile.
        QCOMPARE(slow.state(), QAbstractSocket::ConnectedState);
        QTest::qWait(500);
        // Fresh bytes after the other lamp's image show that the slow reply is still going on and
        // that the open state is not just a leftover.
        QVERIFY(slow.read(1024).size() > 0);
    }

    void batchPullsBesideASlowReader_data()
    {
        QTest::addColumn<int>("lamps");
        QTest::newRow("three lamps, the batch's slots") << 3;
        QTest::newRow("six lamps") << 6;
        QTest::newRow("twelve lamps") << 12;
    }

    // Lamps that pull their whole update at once (information, image, web
    // file) all get it while a lamp beside them takes its image a few bytes a
    // second; that lamp is still connected and served at the end.
    void batchPullsBesideASlowReader()
    {
        QFETCH(int, lamps);
        QSslSocket slow;
        slowReader(slow, QStringLiteral("127.0.0.8"));
        const QList<QByteArray> targets { "/ota/info?type=LAMP_TYPE_ORVEX", "/ota/firmware/Orvix.bin",
                                          "/ota/files/app.js" };
        std::vector<std::unique_ptr<Pull>> pulls;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < lamps; ++i) {
            const QString source = QStringLiteral("127.0.5.%1").arg(i + 1);
            setPackage(source, path(QStringLiteral("a.zip")));
            pulls.push_back(std::make_unique<Pull>(m_server->port(), source, targets));
        }
        const auto allDone = [&] {
            return std::all_of(pulls.cbegin(), pulls.cend(), [](const auto &pull) { return pull->done(); });
        };
        // Well within the time the slow lamp could be cut for stalling.
        qint64 slowTook = 0;
        while (!allDone() && clock.elapsed() < FwServer::SEND_STALL_MS / 2) {
            // qWait() runs the event loop, and that is what drives the Pull objects; a blocking
            // wait here would stop them.
            QTest::qWait(250);
            // Four bytes per round, about 16 a second, are enough to count as reading without
            // emptying the buffers.
            slowTook += slow.read(4).size();
        }
        QVERIFY2(allDone(), "a lamp's pull was held");
        qInfo("%d lamps' pulls beside a slow reader: %lld ms", lamps, clock.elapsed());
        // Comparing the whole list checks the order as well as the content, so replies mixed up
        // between requests would fail here.
        for (const auto &pull : pulls)
            QCOMPARE(pull->bodies(), (QList<QByteArray> { m_info, m_image, m_script }));
        QVERIFY(slowTook > 0);
        QCOMPARE(slow.state(), QAbstractSocket::ConnectedState);
    }

    // However steadily a lamp reads, its reply ends after the whole-reply bound.
    void slowReplyCutAtItsDeadline()
    {
        // A second server with short limits, set before start(), so the shared one keeps its own.
        // At 1 GiB/s the 64 MiB member adds 62.5 ms to the 2 s, which puts the deadline near 2.06
        // s.
        FwServerThread bounded([this](const QString &ip) {
            QMutexLocker locker(&m_mutex);
            return m_packages.value(ip);
        });
        // 2 s plus the size at 1 GiB/s: about 2 s for the 64 MiB member.
        bounded.setReplyBounds(2000, qint64(1) << 30);
        QVERIFY(bounded.start(QHostAddress::LocalHost, 0, m_pair.certificate, m_pair.key));
        QSslSocket slow;
        slowReader(slow, QStringLiteral("127.0.0.8"), bounded.port());
        QElapsedTimer clock;
        clock.start();
        qint64 taken = 0;
        // Reading goes on at a steady pace, so the stall limit is not what ends the reply. The 20
        // s only keep the test from hanging.
        while (slow.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 20000) {
            QTest::qWait(200);
            taken += slow.read(1024).size();
        }
        QCOMPARE(slow.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(taken < 64 << 20);
        qInfo("slow reader cut after %lld ms", clock.elapsed());
    }

    void handshakeHangUpsKeepTheServerAccepting_data()
    {
        QTest::addColumn<int>("hangUps");
        QTest::addColumn<bool>("reset");
        QTest::newRow("30 closed before the ClientHello") << 30 << false;
        QTest::newRow("30 reset before the ClientHello") << 30 << true;
        QTest::newRow("64 closed before the ClientHello") << 64 << false;
    }

    // Clients that connect and hang up before their handshake leave the
    // server accepting, and the next lamp is served at once.
    void handshakeHangUpsKeepTheServerAccepting()
    {
        QFETCH(int, hangUps);
        QFETCH(bool, reset);
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < hangUps; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            QVERIFY(socket->bind(QHostAddress(QStringLiteral("127.0.1.%1").arg(1 + i % 50)), 0));
            socket->connectToHost(QHostAddress::LocalHost, m_server->port());
            QVERIFY(socket->waitForConnected(5000));
            sockets.push_back(std::move(socket));
        }
        // All of them accepted and waiting for their ClientHello, then gone.
        QTest::qWait(300);
        for (auto &socket : sockets) {
            if (reset) {
                // Lingering switched on with a time of 0 makes the close send a reset instead of
                // an orderly end, so the server meets an error and not an end of stream.
                const linger hard { 1, 0 };
                ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            socket->abort();
        }
        QTest::qWait(300);
        QElapsedTimer clock;
        clock.start();
        // The constructor waits up to 5 s for the handshake, so a server that no longer accepts
        // shows up as encrypted() being false.
        Client lamp(m_server->port(), QStringLiteral("127.0.0.2"));
        QVERIFY2(lamp.encrypted(), "no longer accepted");
        const Reply reply = lamp.get("/ota/firmware/Orvix.bin");
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.body == m_otherImage);
        qInfo("pull after %d hang-ups: %lld ms", hangUps, clock.elapsed());
    }

    void silentClientsDelayNoLamp_data()
    {
        QTest::addColumn<int>("silent");
        QTest::newRow("3 silent TLS clients") << 3;
        QTest::newRow("10 silent TLS clients") << 10;
    }

    // Connections that finished their handshake and send nothing are each
    // dropped after the idle time, and meanwhile hold nobody.
    void silentClientsDelayNoLamp()
    {
        QFETCH(int, silent);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < silent; ++i) {
            clients.push_back(std::make_unique<Client>(m_server->port(), QStringLiteral("127.0.2.%1").arg(1 + i % 4)));
            QVERIFY(clients.back()->encrypted());
        }
        QElapsedTimer clock;
        clock.start();
        // A lamp without a package gets its 404, one with a package its image.
        const Reply refused = fetch(m_server->port(), "/ota/firmware/Orvix.bin", QStringLiteral("127.0.0.3"));
        QCOMPARE(refused.status, 404);
        const qint64 refusedMs = clock.elapsed();
        const Reply image = fetch(m_server->port(), "/ota/firmware/Orvix.bin", QStringLiteral("127.0.0.2"));
        QCOMPARE(image.status, 200);
        QVERIFY(image.body == m_otherImage);
        qInfo("with %d silent clients: 404 after %lld ms, 1 MiB image after %lld ms", silent, refusedMs,
              clock.elapsed());
        // Checked after the two replies, so those were sent with the silent clients still
        // connected and not after they had been dropped.
        for (const auto &client : clients)
            QVERIFY2(!client->waitClosed(50), "a silent client was dropped before the lamps were answered");
        // The idle times run side by side on the server, so although the clients are waited for in
        // turn, the later ones need little or no extra time.
        for (const auto &client : clients)
            QVERIFY(client->waitClosed(FwServer::IDLE_TIMEOUT_MS + 5000));
    }

    // One address holds at most MAX_PER_SOURCE connections; others are served.
    void connectionsPerAddressBounded()
    {
        const QString crowd = QStringLiteral("127.0.3.1");
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < FwServer::MAX_PER_SOURCE; ++i) {
            clients.push_back(std::make_unique<Client>(m_server->port(), crowd));
            QVERIFY(clients.back()->encrypted());
        }
        // One connection more than the bound. It ends before the handshake completes, so the
        // constructor returns with encrypted() false and the close is then confirmed.
        Client refused(m_server->port(), crowd);
        QVERIFY(!refused.encrypted());
        QVERIFY(refused.waitClosed(2000));
        QCOMPARE(fetch(m_server->port(), "/ota/info?type=ORVEX", QStringLiteral("127.0.0.2")).status, 200);
        // A place given back is taken again.
        clients.pop_back();
        // QTRY evaluates once more after success: a second connection then
        // could meet the first one's place not yet given back.
        bool accepted = false;
        // Each try opens a connection of its own and drops it at once. Retrying is necessary
        // because the server learns of the popped client's close a little later than the test.
        QTRY_VERIFY_WITH_TIMEOUT(accepted || (accepted = Client(m_server->port(), crowd).encrypted()), 5000);
    }

    // At the bound of open connections the page is told, further lamps wait
    // in the listen queue, and each is served once a place comes free.
    void fullServerSaysSoAndGoesOn()
    {
        // Set up before the crowd arrives, so that the change to busy is not missed.
        QSignalSpy status(m_server.get(), &FwServerThread::statusChanged);
        std::vector<std::unique_ptr<QTcpSocket>> holders;
        for (int i = 0; i < FwServer::MAX_CONNECTIONS; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            // Moves to the next address after MAX_PER_SOURCE connections, so the total bound is
            // reached before the bound per address refuses anyone.
            QVERIFY(socket->bind(QHostAddress(QStringLiteral("127.0.4.%1").arg(1 + i / FwServer::MAX_PER_SOURCE)), 0));
            socket->connectToHost(QHostAddress::LocalHost, m_server->port());
            QVERIFY(socket->waitForConnected(5000));
            holders.push_back(std::move(socket));
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_server->status().contains(QStringLiteral("busy")), 5000);
        QVERIFY2(m_server->status().startsWith(QStringLiteral("OTA file server busy: ")),
                 qPrintable(m_server->status()));
        QVERIFY(!status.isEmpty());
        QSslSocket waiting;
        QVERIFY(waiting.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        waiting.setPeerVerifyMode(QSslSocket::VerifyNone);
        waiting.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->port());
        // The kernel completes the TCP connection from the listen queue without the server
        // accepting it. The socket therefore counts as connected while its handshake gets no
        // answer.
        QVERIFY(!waiting.waitForEncrypted(1500));
        QCOMPARE(waiting.state(), QAbstractSocket::ConnectedState);
        // Destroying the sockets closes them and frees the places; the lamp that was already
        // waiting then completes its handshake without connecting again.
        holders.clear();
        QVERIFY(waiting.waitForEncrypted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->status().isEmpty(), 5000);
    }

    void receiverGoneMidImage_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("closed") << false;
        QTest::newRow("reset") << true;
    }

    // A lamp whose link ends in the middle of its image frees the server at once.
    void receiverGoneMidImage()
    {
        QFETCH(bool, reset);
        setPackage(QStringLiteral("127.0.0.9"), path(QStringLiteral("a.zip")));
        QSslSocket lamp;
        // Keeps the lamp from reading ahead, so the server still has most of the 3 MiB image to
        // send when the link ends after about 100000 bytes.
        lamp.setReadBufferSize(16 << 10);
        QVERIFY(lamp.bind(QHostAddress(QStringLiteral("127.0.0.9")), 0));
        lamp.setPeerVerifyMode(QSslSocket::VerifyNone);
        lamp.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->port());
        QVERIFY(lamp.waitForEncrypted(5000));
        lamp.write("GET /ota/firmware/Orvix.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        while (got.size() < 100000 && clock.elapsed() < 10000) {
            lamp.waitForReadyRead(200);
            got += lamp.read(16 << 10);
        }
        QVERIFY(got.size() >= 100000);
        const int fd = int(lamp.socketDescriptor());
        // Linux resets a connection that is closed with unread data, so the two cases have to be
        // forced apart: a linger time of 0 gives the reset, while shutdown() sends the orderly end
        // before abort() closes the socket.
        if (reset) {
            const linger hard { 1, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
            ::shutdown(fd, SHUT_WR);
        }
        lamp.abort();
        clock.restart();
        const Reply other = fetch(m_server->port(), "/ota/info?type=ORVEX", QStringLiteral("127.0.0.2"));
        QCOMPARE(other.status, 200);
        // The limit covers a new connection, its handshake and the reply, so the broken transfer
        // may not keep the server waiting for long.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    }

    void tlsVersions_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("TLS 1.0") << QStringLiteral("-tls1") << false;
        QTest::newRow("TLS 1.1") << QStringLiteral("-tls1_1") << false;
        QTest::newRow("TLS 1.2") << QStringLiteral("-tls1_2") << true;
        QTest::newRow("TLS 1.3") << QStringLiteral("-tls1_3") << true;
    }

    void tlsVersions()
    {
        QFETCH(QString, option);
        QFETCH(bool, accepted);
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("no openssl command");
        // Security level 0 lets the client offer the old versions at all.
        QCOMPARE(opensslGets({ option, QStringLiteral("-cipher"), QStringLiteral("DEFAULT:@SECLEVEL=0") }), accepted);
    }

    void tls12Suites_data()
    {
        QTest::addColumn<QString>("suite");
        QTest::addColumn<bool>("accepted");
        // The accepted rows pair an ephemeral ECDHE key exchange with an AEAD cipher. Each refused
        // row lacks at least one of the two or, in the last one, uses DHE in place of ECDHE.
        QTest::newRow("ECDHE, AES-GCM") << QStringLiteral("ECDHE-RSA-AES128-GCM-SHA256") << true;
        QTest::newRow("ECDHE, AES-256-GCM") << QStringLiteral("ECDHE-RSA-AES256-GCM-SHA384") << true;
        QTest::newRow("ECDHE, ChaCha20") << QStringLiteral("ECDHE-RSA-CHACHA20-POLY1305") << true;
        QTest::newRow("static RSA, CBC-SHA1") << QStringLiteral("AES128-SHA") << false;
        QTest::newRow("static RSA, GCM") << QStringLiteral("AES256-GCM-SHA384") << false;
        QTest::newRow("ECDHE, CBC-SHA1") << QStringLiteral("ECDHE-RSA-AES128-SHA") << false;
        QTest::newRow("ECDHE, CBC-SHA384") << QStringLiteral("ECDHE-RSA-AES256-SHA384") << false;
        QTest::newRow("DHE, GCM") << QStringLiteral("DHE-RSA-AES128-GCM-SHA256") << false;
    }

    // TLS 1.2 offers forward-secret AEAD suites only.
    void tls12Suites()
    {
        QFETCH(QString, suite);
        QFETCH(bool, accepted);
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            QSKIP("no openssl command");
        // Security level 0 takes the client's own policy out of the result. Fixing TLS 1.2 matters
        // too, because the cipher option does not govern TLS 1.3 suites and the client could
        // otherwise connect with one of those.
        QCOMPARE(opensslGets(
                     { QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), suite + QStringLiteral(":@SECLEVEL=0") }),
                 accepted);
    }

    // What a lamp's TLS 1.2 stack offers by default still meets the server.
    void curlOverTls12()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
            QSKIP("no curl command");
        QProcess curl;
        // The maximum version keeps curl from moving up to TLS 1.3, and -k accepts the generated
        // certificate. -w adds a line break and the status after the body, so a good run prints
        // the script, which ends in its own line break, followed by "\n200".
        curl.start(QStringLiteral("curl"),
                   { QStringLiteral("-k"), QStringLiteral("-s"), QStringLiteral("--tlsv1.2"),
                     QStringLiteral("--tls-max"), QStringLiteral("1.2"), QStringLiteral("-w"),
                     QStringLiteral("\n%{http_code}"),
                     QStringLiteral("https://127.0.0.1:%1/ota/files/app.js").arg(m_server->port()) });
        QVERIFY(curl.waitForFinished(15000));
        QCOMPARE(curl.readAllStandardOutput(), m_script + "\n200");
    }

private:
    // Whether an openssl client with these options gets app.js.
    bool opensslGets(const QStringList &options)
    {
        // Runs s_client and looks for the status line in its output. A refused handshake and a
        // client that can't start both give false, so the callers first check that the command
        // exists. -ign_eof keeps s_client connected even if its input ends.
        QProcess client;
        client.start(QStringLiteral("openssl"),
                     QStringList { QStringLiteral("s_client"), QStringLiteral("-connect"),
                                   QStringLiteral("127.0.0.1:%1").arg(m_server->port()), QStringLiteral("-ign_eof") }
                         + options);
        if (!client.waitForStarted(5000))
            return false;
        // Asking for the close lets the server end the connection after the reply, and that in
        // turn ends s_client; on a kept connection it would sit there until the timeout.
        client.write("GET /ota/files/app.js HTTP/1.1\r\nConnection: close\r\n\r\n");
        // A client killed after the timeout still has its output judged, so a reply that did
        // arrive counts.
        if (!client.waitForFinished(15000))
            client.kill();
        return client.readAllStandardOutput().contains("HTTP/1.1 200 OK");
    }
};

// A QCoreApplication has to exist first, because the sockets, timers and qWait() need its event
// loop. The exit code is the result of qExec(), 0 when no test failed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TestFwServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_fw_server.moc"
