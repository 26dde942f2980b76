/*
 * Checks the helpers that derive a device id from a record, read a boolean from a loose value and
 * open UDP and TCP sockets. The id and boolean tests are plain tables of input and result. The
 * socket tests stay on this machine, let the system pick free ports and expect failures to arrive
 * as SocketError.
 */
#include "core/exceptions.h"
#include "core/utils.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

class TestUtils : public QObject {
    Q_OBJECT

private slots:
    void deviceIdIgnoresLetterCase();
    void deviceIdRange();
    void deviceIdAbsentHardwareId();
    void deviceIdFromMac_data();
    void deviceIdFromMac();
    void parseBool_data();
    void parseBool();
    void udpReadSocket();
    void udpReadSocketErrors();
    void connectToDevice();
    void connectToClosedPort();
};

void TestUtils::deviceIdIgnoresLetterCase()
{
    const int lower = make_device_id({ { "hardware_id", "qv-m7-00a1b2" } });
    QCOMPARE(make_device_id({ { "hardware_id", "QV-M7-00A1B2" } }), lower);
    // With both keys present the hardware id decides: the MAC, which alone would give 5, changes
    // nothing.
    QCOMPARE(make_device_id({ { "hardware_id", "Qv-M7-00a1B2" }, { "mac_disco", "00:00:00:00:00:05" } }), lower);
    QVERIFY(make_device_id({ { "hardware_id", "qv-m7-00a1b3" } }) != lower);
}

void TestUtils::deviceIdRange()
{
    // Samples many serials. The bound is 0xFFFFFF, and an id is a remainder of it, so 16777214 is
    // the highest allowed.
    for (int i = 0; i < 2000; ++i) {
        const int id = make_device_id({ { "hardware_id", QStringLiteral("serial-%1").arg(i) } });
        QVERIFY2(id >= 0 && id < 16777215, qPrintable(QString::number(id)));
    }
}

void TestUtils::deviceIdAbsentHardwareId()
{
    // A key that is present without a value is an error, unlike a missing key, for which the MAC
    // is used or 0 returned.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, make_device_id({ { "hardware_id", QVariant() } }));
}

void TestUtils::deviceIdFromMac_data()
{
    QTest::addColumn<Record>("record");
    QTest::addColumn<int>("id");
    QTest::newRow("no keys") << Record {} << 0;
    QTest::newRow("only other keys") << Record { { "mac_eth_disco", "00:11:22:33:44:55" } } << 0;
    // The MAC is read as one hexadecimal number: 0x000000000100 is 256.
    QTest::newRow("small MAC") << Record { { "mac_disco", "00:00:00:00:01:00" } } << 256;
    // 0xFFFFFF divided by itself leaves 0, so this MAC shares its id with a record without keys.
    QTest::newRow("modulo") << Record { { "mac_disco", "00:00:00:ff:ff:ff" } } << 0;
    // The 48 bits do not fit an int, hence the ull; the cast comes after the remainder, which is 0
    // here, as 2^48 - 1 is a multiple of 2^24 - 1.
    QTest::newRow("full MAC") << Record { { "mac_disco", "ff:ff:ff:ff:ff:ff" } } << int(0xFFFFFFFFFFFFull % 0xFFFFFF);
}

void TestUtils::deviceIdFromMac()
{
    QFETCH(Record, record);
    QFETCH(int, id);
    QCOMPARE(make_device_id(record), id);
}

void TestUtils::parseBool_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("expected");
    QTest::newRow("TRUE") << QVariant("TRUE") << true;
    QTest::newRow("true") << QVariant("true") << true;
    QTest::newRow("On") << QVariant("On") << true;
    QTest::newRow("1") << QVariant("1") << true;
    QTest::newRow("number 1") << QVariant(1) << true;
    QTest::newRow("boolean true") << QVariant(true) << true;
    // Only "true", "on" and "1" count as true in this table, whatever their letter case; other
    // words are false, not an error.
    QTest::newRow("yes") << QVariant("yes") << false;
    QTest::newRow("0") << QVariant("0") << false;
    QTest::newRow("false") << QVariant("false") << false;
    QTest::newRow("off") << QVariant("off") << false;
    QTest::newRow("empty") << QVariant("") << false;
    // Blanks are not trimmed, so a padded word is not recognised.
    QTest::newRow("padded") << QVariant(" true") << false;
    QTest::newRow("absent") << QVariant() << false;
}

void TestUtils::parseBool()
{
    QFETCH(QVariant, value);
    QFETCH(bool, expected);
    QCOMPARE(parse_bool(value), expected);
}

void TestUtils::udpReadSocket()
{
    // Port 0 lets the system choose a free port, which is read back below.
    const std::unique_ptr<QUdpSocket> first = get_udp_read_socket(QStringLiteral("127.0.0.1"), 0);
    QCOMPARE(first->state(), QAbstractSocket::BoundState);
    QCOMPARE(first->localAddress(), QHostAddress(QHostAddress::LocalHost));
    const quint16 port = first->localPort();
    QVERIFY(port != 0);

    // Address reuse: a second reader on the same port binds too.
    const std::unique_ptr<QUdpSocket> second = get_udp_read_socket(QStringLiteral("127.0.0.1"), port);
    QCOMPARE(second->localPort(), port);

    QUdpSocket sender;
    QCOMPARE(sender.writeDatagram("hello", QHostAddress::LocalHost, port), qint64(5));
    // Which of two sockets on the same port gets a datagram sent to one address is up to the
    // system, so either will do.
    QTRY_VERIFY_WITH_TIMEOUT(first->hasPendingDatagrams() || second->hasPendingDatagrams(), 5000);
    QUdpSocket *reader = first->hasPendingDatagrams() ? first.get() : second.get();
    QCOMPARE(reader->receiveDatagram().data(), QByteArray("hello"));
}

void TestUtils::udpReadSocketErrors()
{
    // Text that is no address must fail with the same exception as an address that cannot be
    // bound.
    QVERIFY_THROWS_EXCEPTION(SocketError, get_udp_read_socket(QStringLiteral("not-an-address"), 0));
    // A documentation address this machine does not have: binding fails, nothing is sent.
    QVERIFY_THROWS_EXCEPTION(SocketError, get_udp_read_socket(QStringLiteral("192.0.2.1"), 0));
}

void TestUtils::connectToDevice()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const std::unique_ptr<QTcpSocket> socket =
        simple_connect_to_device(QStringLiteral("127.0.0.1"), server.serverPort());
    // The connection is already made when the function returns; the caller need not wait for it.
    QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(socket->peerPort(), server.serverPort());

    // The caller talks to it with blocking waits.
    QVERIFY(server.waitForNewConnection(5000));
    // The server owns this socket and deletes it along with itself, so the test does not.
    QTcpSocket *peer = server.nextPendingConnection();
    QVERIFY(peer);
    peer->write("ready");
    QVERIFY(peer->waitForBytesWritten(5000));
    QVERIFY(socket->waitForReadyRead(5000));
    QCOMPARE(socket->readAll(), QByteArray("ready"));
}

void TestUtils::connectToClosedPort()
{
    // A port that was free a moment ago: the server takes one from the system and closes at the
    // end of the block, after which nobody listens there and the connection is refused.
    quint16 port = 0;
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        port = server.serverPort();
    }
    QVERIFY_THROWS_EXCEPTION(SocketError, simple_connect_to_device(QStringLiteral("127.0.0.1"), port));
}

QTEST_GUILESS_MAIN(TestUtils)
#include "test_utils.moc"
