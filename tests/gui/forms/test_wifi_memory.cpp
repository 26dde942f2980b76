// The run's memory of Wi-Fi networks, and the checks a join must pass before
// a lamp is told anything.
#include "core/lamps/network_input.h"
#include "core/lamps/wifi_memory.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// The default signal is a real one, -60, so that a test can see the memory replace it.
Record network(const QString &ssid, const QString &password, const QString &rssi = u"-60"_s)
{
    return Record {
        { u"ssid"_s, ssid }, { u"rssi"_s, rssi }, { u"security"_s, u"WPA2"_s }, { u"password"_s, password }
    };
}

// Keeps the order of the list, which makes the position of a network part of the comparison.
QStringList ssids(const QList<Record> &networks)
{
    QStringList names;
    for (const Record &n : networks)
        names << n.value(u"ssid"_s).toString();
    return names;
}

} // namespace

class TestWifiMemory : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The memory is a single object for the whole process, so each test has to start by emptying
    // it.
    void init() { WiFiMemory::instance().clear(); }
    void oneMemory();
    void rememberAndReplace();
    void passwordFallback();
    void wifiInput_data();
    void wifiInput();
};

// The network is added through one call of instance() and counted through another, which works
// only if both return the same object.
void TestWifiMemory::oneMemory()
{
    WiFiMemory::instance().addNetwork(network(u"North"_s, u"secret-1"_s));
    QCOMPARE(&WiFiMemory::instance(), &WiFiMemory::instance());
    QCOMPARE(WiFiMemory::instance().getNetworks().size(), 1);
}

// Adds two networks, then updates the one added first, which separates the order of the list from
// the order of use.
void TestWifiMemory::rememberAndReplace()
{
    WiFiMemory &memory = WiFiMemory::instance();
    // An empty memory has no recent network, and says so with an empty optional rather than an
    // empty name.
    QVERIFY(!memory.getRecentWiFi());
    memory.addNetwork(network(u"X"_s, u"first-pass"_s));
    memory.addNetwork(network(u"Y"_s, u"other-pass"_s));
    // Adding Y last had made it the recent one. The update moves that mark to X, while the list
    // stays X, Y with two entries rather than three.
    memory.updateNetwork(network(u"X"_s, u"second-pass"_s));

    // X keeps its place, gets the new password and is the recent one.
    QCOMPARE(ssids(memory.getNetworks()), QStringList({ u"X"_s, u"Y"_s }));
    QCOMPARE(memory.getPassword(u"X"_s), u"second-pass"_s);
    QCOMPARE(memory.getRecentWiFi(), std::optional<QString>(u"X"_s));
    // Remembered networks are not in range of anything: their signal is "new".
    for (const Record &n : memory.getNetworks())
        QCOMPARE(n.value(u"rssi"_s).toString(), WiFiMemory::NOT_IN_RANGE_RSSI);
}

void TestWifiMemory::passwordFallback()
{
    WiFiMemory &memory = WiFiMemory::instance();
    // The record has no password field, as for an open network. getPassword() then returns the
    // caller's second argument, and an empty string if none was given.
    memory.addNetwork(Record { { u"ssid"_s, u"Open"_s }, { u"security"_s, u"None"_s } });
    QCOMPARE(memory.getPassword(u"Open"_s, u"none given"_s), u"none given"_s);
    QCOMPARE(memory.getPassword(u"Unknown"_s), QString());
}

void TestWifiMemory::wifiInput_data()
{
    QTest::addColumn<QString>("ssid");
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("WPA2") << u"Greenhouse"_s << u"WPA2"_s << u"12345678"_s << true;
    QTest::newRow("empty SSID") << QString() << u"WPA2"_s << u"12345678"_s << false;
    QTest::newRow("32 bytes") << QString(32, u'a') << u"WPA2"_s << u"12345678"_s << true;
    QTest::newRow("33 bytes") << QString(33, u'a') << u"WPA2"_s << u"12345678"_s << false;
    // 16 characters, 32 bytes in UTF-8: fits; one more does not.
    QTest::newRow("32 UTF-8 bytes") << QString(16, QChar(0xe4)) << u"None"_s << QString() << true;
    QTest::newRow("34 UTF-8 bytes") << QString(17, QChar(0xe4)) << u"None"_s << QString() << false;
    QTest::newRow("WPA password of 7") << u"Greenhouse"_s << u"WPA"_s << u"1234567"_s << false;
    // 63 characters is the longest WPA password accepted; the next row, with 64, is just over.
    QTest::newRow("WPA password of 63") << u"Greenhouse"_s << u"WPA"_s << QString(63, u'x') << true;
    QTest::newRow("WPA password of 64") << u"Greenhouse"_s << u"WPA2"_s << QString(64, u'x') << false;
    // Five characters are too few for WPA but would not matter for an open network, so the refusal
    // shows which rule an empty security value falls under.
    QTest::newRow("no security value is WPA2") << u"Greenhouse"_s << QString() << u"short"_s << false;
    QTest::newRow("open network, no password") << u"Greenhouse"_s << u"None"_s << QString() << true;
    // Five characters pass here, so the minimum of eight does not apply to WEP.
    QTest::newRow("WEP") << u"Greenhouse"_s << u"WEP"_s << u"abcde"_s << true;
}

void TestWifiMemory::wifiInput()
{
    QFETCH(QString, ssid);
    QFETCH(QString, security);
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    // An empty optional means the input is accepted; otherwise it holds the reason. An empty
    // password is left out of the last check because every string contains the empty string, which
    // would make it fail without cause.
    const std::optional<QString> problem = NetworkInput::wifiProblem(ssid, security, password);
    QCOMPARE(!problem.has_value(), accepted);
    // The reason never quotes the password.
    if (problem && !password.isEmpty())
        QVERIFY(!problem->contains(password));
}

// No widget is used here, so the tests run without a GUI application.
QTEST_GUILESS_MAIN(TestWifiMemory)
#include "test_wifi_memory.moc"
