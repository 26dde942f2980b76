/*
 * Checks the conversions between group addresses, wavelengths and their numbers, and the helpers
 * that connect to a lamp and read its reply. The conversions run as tables, each row with the
 * expected result. The reading tests use real loopback sockets: a ScriptedPeer plays the lamp on a
 * second thread, and readFrom connects, sends the byte that starts the script and times readall.
 * Since the script and the timer start at nearly the same moment, the elapsed time shows which
 * rule ended the read: silence, the overall timeout or the peer's close.
 */
#include "core/exceptions.h"
#include "core/lamps/m7_utils.h"
#include "stdout_capture.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QtTest>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A one-connection loopback peer on a thread of its own. It waits for the
// client's first byte, then plays its script: pieces sent after delays, then
// a silence, then it closes.
class ScriptedPeer {
public:
    // The delay runs before the bytes are sent, so delays add up: steps of 0 and 100 ms send at
    // about 0 and 100 ms after the go byte.
    struct Step {
        int delayMsecs;
        QByteArray bytes;
    };

    // With reset set, the connection ends in an error for the client instead of an ordinary end of
    // stream.
    ScriptedPeer(std::vector<Step> steps, int silenceMsecs, bool reset = false)
        : m_reset(reset)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        // The port stays 0 from the initializer, so the kernel picks a free one and parallel runs
        // do not collide.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        // The length goes in as the buffer size and comes back as the size used; the call fills in
        // the port that bind chose.
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, when the listener and the port are set, because the thread uses the
        // listener at once. The socket is already listening, so a client may connect before the
        // thread reaches accept.
        m_thread = std::thread([this, steps = std::move(steps), silenceMsecs] { play(steps, silenceMsecs); });
    }

    // Blocks until the script has run out, including its final silence, so a test lasts at least
    // as long as its peer even when readall returned early. The listener is closed only after the
    // join, as the thread may still be polling it.
    ~ScriptedPeer()
    {
        m_thread.join();
        ::close(m_listener);
    }

    quint16 port() const { return m_port; }

private:
    void play(const std::vector<Step> &steps, int silenceMsecs)
    {
        pollfd waitAccept { m_listener, POLLIN, 0 };
        // Bounded wait: if no client ever connects, the thread ends after 5 s and the join in the
        // destructor returns.
        if (::poll(&waitAccept, 1, 5000) != 1)
            return;
        const int peer = ::accept(m_listener, nullptr, nullptr);
        if (peer < 0)
            return;
        pollfd waitGo { peer, POLLIN, 0 };
        char go = 0;
        // Waiting for the go byte makes the delays count from the client's request and not from
        // the connection. Without that byte the script is skipped and the connection just closes.
        if (::poll(&waitGo, 1, 5000) == 1 && ::recv(peer, &go, 1, 0) == 1) {
            for (const Step &step : steps) {
                std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMsecs));
                ::send(peer, step.bytes.constData(), size_t(step.bytes.size()), MSG_NOSIGNAL);
            }
            // Keeps the connection open and quiet, so that a read ending within this time was
            // ended by a timeout and not by the close.
            std::this_thread::sleep_for(std::chrono::milliseconds(silenceMsecs));
        }
        if (m_reset) {
            // Closing with a zero linger time sends RST instead of FIN.
            const linger abortive { 1, 0 };
            ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
        }
        ::close(peer);
    }

    bool m_reset = false;
    int m_listener = -1;
    quint16 m_port = 0;
    // Must be joined before destruction, since destroying a joinable std::thread ends the program.
    std::thread m_thread;
};

struct ReadResult {
    QString text;
    qint64 elapsedMsecs = 0;
};

// Sends the go byte, then measures only the readall call. If the connection fails, the result is
// an empty text with 0 ms, which the lower time bounds of the tests reject even where an empty
// text is expected.
ReadResult readFrom(ScriptedPeer &peer, int chunksize, double timeout, double internalTimeout)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, peer.port());
    if (!socket.waitForConnected(5000))
        return {};
    socket.write("g");
    // No event loop runs here, so the byte has to be pushed out by this wait; otherwise the peer
    // would not start its script.
    socket.waitForBytesWritten(5000);
    QElapsedTimer timer;
    timer.start();
    ReadResult result;
    result.text = readall(socket, chunksize, timeout, internalTimeout);
    result.elapsedMsecs = timer.elapsed();
    return result;
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot with the suffix _data first, to supply
// the rows for the test of the same name.
class TestM7Utils : public QObject {
    Q_OBJECT

private slots:
    void groupIds_data();
    void groupIds();
    void groupIdRoundTrip();
    void groupIdToIpEdges_data();
    void groupIdToIpEdges();
    void badGroupAddresses_data();
    void badGroupAddresses();
    void wavelengthToInt_data();
    void wavelengthToInt();
    void wavelengthToStr_data();
    void wavelengthToStr();

    void readallTwoPieces();
    void readallSilentPeer();
    void readallPeerCloses();
    void readallSmallChunks();
    void readallReset_data();
    void readallReset();
    void connectWaitsForALateAnswer();
};

void TestM7Utils::groupIds_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<qint64>("id");
    QTest::newRow("239.1.2.3") << "239.1.2.3" << qint64(4009820675);
    QTest::newRow("230.130.200.5") << "230.130.200.5" << qint64(3867330565);
    QTest::newRow("224.5.0.0") << "224.5.0.0" << qint64(3758424064);
    QTest::newRow("239.255.255.255") << "239.255.255.255" << qint64(4026531839);
    QTest::newRow("224.0.0.0") << "224.0.0.0" << qint64(0xE0000000);
    QTest::newRow("0.0.0.0") << "0.0.0.0" << qint64(0);
    // The parts' range is not checked.
    QTest::newRow("part above a byte") << "0.0.1.256" << qint64(512);
}

void TestM7Utils::groupIds()
{
    QFETCH(QString, ip);
    QFETCH(qint64, id);
    QCOMPARE(group_ip_to_id(ip), id);
    if (!ip.contains("256")) {
        QCOMPARE(group_id_to_ip(id), ip);
        // The reverse conversion takes the number as decimal text too.
        QCOMPARE(group_id_to_ip(QString::number(id)), ip);
    }
}

// The steps 15, 51 and 85 all divide 255, so each part takes both 0 and 255 as well as values
// between. The third part runs against the first: a = 15, b = 51, d = 85 gives 15.51.240.85.
void TestM7Utils::groupIdRoundTrip()
{
    for (int a = 0; a < 256; a += 15) {
        for (int b = 0; b < 256; b += 51) {
            for (int d = 0; d < 256; d += 85) {
                const QString ip = QStringLiteral("%1.%2.%3.%4").arg(a).arg(b).arg(255 - a).arg(d);
                QCOMPARE(group_id_to_ip(group_ip_to_id(ip)), ip);
            }
        }
    }
}

void TestM7Utils::groupIdToIpEdges_data()
{
    QTest::addColumn<QVariant>("id");
    QTest::addColumn<QString>("ip");
    QTest::newRow("0") << QVariant(0) << "0.0.0.0";
    // The address comes from the low 32 bits, which are all set for -1.
    QTest::newRow("-1") << QVariant(-1) << "255.255.255.255";
    QTest::newRow("-1 as text") << QVariant("-1") << "255.255.255.255";
    QTest::newRow("text with blanks") << QVariant(" 4009820675 ") << "239.1.2.3";
    QTest::newRow("64-bit number") << QVariant(qint64(4009820675)) << "239.1.2.3";
    QTest::newRow("unsigned") << QVariant(4009820675u) << "239.1.2.3";
}

void TestM7Utils::groupIdToIpEdges()
{
    QFETCH(QVariant, id);
    QFETCH(QString, ip);
    QCOMPARE(group_id_to_ip(id), ip);
}

void TestM7Utils::badGroupAddresses_data()
{
    QTest::addColumn<QString>("ip");
    QTest::newRow("three parts") << "239.1.2";
    QTest::newRow("five parts") << "239.1.2.3.4";
    QTest::newRow("letters") << "239.a.2.3";
    QTest::newRow("empty part") << "239..2.3";
    QTest::newRow("empty") << "";
}

// Both directions refuse these texts with the same exception type: they are neither four numeric
// parts nor a whole number.
void TestM7Utils::badGroupAddresses()
{
    QFETCH(QString, ip);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, group_ip_to_id(ip));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, group_id_to_ip(ip));
}

void TestM7Utils::wavelengthToInt_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("number");
    // The line expected on standard output; empty means that nothing may be printed.
    QTest::addColumn<QString>("line");

    QTest::newRow("450nm with blanks") << QVariant("  450nm ") << 450 << "";
    QTest::newRow("450NM") << QVariant("450NM") << 450 << "";
    QTest::newRow("blank before unit") << QVariant("450 nm") << 450 << "";
    QTest::newRow("#3") << QVariant("#3") << 3 << "";
    QTest::newRow("5700K") << QVariant("5700K") << 5700 << "";
    QTest::newRow("5700k") << QVariant("5700k") << 5700 << "";
    QTest::newRow("ALL") << QVariant("ALL") << 0 << "";
    // The word unknown is an accepted input, so it gives -1 without a complaint, unlike blue
    // below.
    QTest::newRow("unknown") << QVariant("unknown") << -1 << "";
    QTest::newRow("bare number") << QVariant("660") << 660 << "";
    QTest::newRow("signed") << QVariant("-4") << -4 << "";
    QTest::newRow("number 660") << QVariant(660) << 660 << "";
    QTest::newRow("negative number") << QVariant(-7) << -7 << "";
    QTest::newRow("blue") << QVariant("blue") << -1 << "Bad wavelength blue";
    // The message shows the text after trimming and lowering its case.
    QTest::newRow("Blue padded") << QVariant(" Blue ") << -1 << "Bad wavelength blue";
    QTest::newRow("bad nm") << QVariant("xnm") << -1 << "Bad wavelength xnm";
    QTest::newRow("bare k") << QVariant("k") << -1 << "Bad wavelength k";
    // The printed line still has its prefix and trailing blank, so it differs from the empty
    // column that stands for no output.
    QTest::newRow("empty") << QVariant("") << -1 << "Bad wavelength ";
    QTest::newRow("fraction text") << QVariant("4.5") << -1 << "Bad wavelength 4.5";
    // A fractional number is refused silently, while the same kind of value as text, 4.5 above,
    // prints a line.
    QTest::newRow("fraction") << QVariant(450.5) << -1 << "";
    QTest::newRow("absent") << QVariant() << -1 << "";
}

void TestM7Utils::wavelengthToInt()
{
    QFETCH(QVariant, value);
    QFETCH(int, number);
    QFETCH(QString, line);
    // Must exist before the call, so that the complaint lands in the capture.
    StdoutCapture capture;
    QCOMPARE(wavelength_to_int(value), number);
    QCOMPARE(capture.lines(), line.isEmpty() ? QStringList() : QStringList { line });
}

// The number's size selects the unit: from 1000 up it is K, from 100 to 999 nm, from 1 to 99 a #
// number, 0 is all and anything negative is unknown. The rows 999, 1000, 99 and 100 pin the
// borders.
void TestM7Utils::wavelengthToStr_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("5700") << QVariant(5700) << "5700K";
    QTest::newRow("1000") << QVariant(1000) << "1000K";
    QTest::newRow("999") << QVariant(999) << "999nm";
    QTest::newRow("450") << QVariant(450) << "450nm";
    QTest::newRow("100") << QVariant(100) << "100nm";
    QTest::newRow("99") << QVariant(99) << "#99";
    QTest::newRow("3") << QVariant(3) << "#3";
    QTest::newRow("0") << QVariant(0) << "all";
    QTest::newRow("-4") << QVariant(-4) << "unknown";
    QTest::newRow("text 450NM") << QVariant(" 450NM ") << "450nm";
    QTest::newRow("text ALL") << QVariant("ALL") << "all";
    QTest::newRow("text 5700k") << QVariant("5700k") << "5700K";
    // Text passes through the number, so the leading zero is lost: #03 becomes 3 and then #3.
    QTest::newRow("text #03") << QVariant("#03") << "#3";
    QTest::newRow("unreadable text") << QVariant("blue") << "unknown";
    QTest::newRow("fraction") << QVariant(4.5) << "unknown";
    QTest::newRow("absent") << QVariant() << "unknown";
}

void TestM7Utils::wavelengthToStr()
{
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    QCOMPARE(wavelength_to_str(value), text);
}

void TestM7Utils::readallTwoPieces()
{
    // The 1500 ms of silence puts the close at about 1.6 s, beyond the upper bound of 1200 ms.
    ScriptedPeer peer({ { 0, "first " }, { 100, "second" } }, 1500);
    const ReadResult result = readFrom(peer, 1024, 2.0, 0.2);
    QCOMPARE(result.text, QStringLiteral("first second"));
    // The second piece comes at about 0.1 s; the reply ends about 0.2 s later,
    // long before the peer gives up.
    QVERIFY2(result.elapsedMsecs >= 250 && result.elapsedMsecs < 1200,
             qPrintable(QString::number(result.elapsedMsecs)));
}

// With no byte received, the overall timeout of 1.0 s applies and not the 0.2 s silence limit, so
// a slow lamp has time to begin its answer.
void TestM7Utils::readallSilentPeer()
{
    ScriptedPeer peer({}, 2500);
    const ReadResult result = readFrom(peer, 1024, 1.0, 0.2);
    QCOMPARE(result.text, QString());
    QVERIFY2(result.elapsedMsecs >= 950 && result.elapsedMsecs < 2300,
             qPrintable(QString::number(result.elapsedMsecs)));
}

void TestM7Utils::readallPeerCloses()
{
    ScriptedPeer peer({ { 0, "bye" } }, 0);
    const ReadResult result = readFrom(peer, 1024, 2.0, 1.5);
    QCOMPARE(result.text, QStringLiteral("bye"));
    // Ends on the close, not on the 1.5 s silence.
    QVERIFY2(result.elapsedMsecs < 1200, qPrintable(QString::number(result.elapsedMsecs)));
}

// The chunk size limits one read and not the reply: ten bytes at 3 a time need at least four
// reads. The second piece comes 50 ms later, well within the 0.5 s silence limit.
void TestM7Utils::readallSmallChunks()
{
    ScriptedPeer peer({ { 0, "0123456789" }, { 50, "abc" } }, 0);
    const ReadResult result = readFrom(peer, 3, 2.0, 0.5);
    QCOMPARE(result.text, QStringLiteral("0123456789abc"));
}

void TestM7Utils::readallReset_data()
{
    QTest::addColumn<int>("delayMsecs");
    QTest::newRow("reset after a piece") << 0;
    QTest::newRow("reset during the first wait") << 200;
}

void TestM7Utils::readallReset()
{
    // A reset is no end of reply: the caller hears of it.
    QFETCH(int, delayMsecs);
    // The reset follows 100 ms after the piece, so at about 100 or 300 ms, while readall still
    // waits out its 1.0 s of silence.
    ScriptedPeer peer({ { delayMsecs, "partial" } }, 100, true);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, peer.port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write("g");
    socket.waitForBytesWritten(5000);
    try {
        readall(socket, 1024, 2.0, 1.0);
        QFAIL("the reset was taken for the end of the reply");
    } catch (const SocketError &error) {
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("Connection reset by peer"));
    }
}

// A lamp whose answer to the connection comes late (here its first SYN is
// dropped by a full listen queue and sent again a second later) is still
// reached within the connection's bound, not given up after the first wait.
void TestM7Utils::connectWaitsForALateAnswer()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // With a backlog of 0, Linux still queues one finished connection, the one that holder takes.
    QCOMPARE(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    const quint16 port = ntohs(address.sin_port);
    // The queue's one place is taken until the peer accepts it.
    QTcpSocket holder;
    holder.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(holder.waitForConnected(2000));
    std::thread peer([listener] {
        // Accepting holder's connection after 300 ms frees the place before the lamp's SYN is
        // repeated.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int first = ::accept(listener, nullptr, nullptr);
        pollfd next { listener, POLLIN, 0 };
        // If no second connection comes within 5 s, late is -1 and closing it merely returns an
        // error.
        const int late = ::poll(&next, 1, 5000) == 1 ? ::accept(listener, nullptr, nullptr) : -1;
        ::close(first);
        ::close(late);
    });
    QElapsedTimer clock;
    clock.start();
    QString error;
    std::unique_ptr<QTcpSocket> socket;
    try {
        socket = connect_to_device(QStringLiteral("127.0.0.1"), port, 5000);
    } catch (const DeviceTCPConnectionException &e) {
        // Only noted here: failing at once would return past the join below.
        error = e.message();
    }
    const qint64 tookMs = clock.elapsed();
    // Comes before the checks, since a failing one returns from the test and would destroy a
    // thread that is still joinable.
    peer.join();
    ::close(listener);
    QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("after %1 ms: %2").arg(tookMs).arg(error)));
    QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    // The answer was late indeed.
    QVERIFY2(tookMs >= 250, qPrintable(QString::number(tookMs)));
}

// Provides main with a QCoreApplication and no GUI. The moc file is included below because the
// Q_OBJECT class lives in this source file.
QTEST_GUILESS_MAIN(TestM7Utils)
#include "test_m7_utils.moc"
