// With DHCP off a lamp must get whole addresses: what the address field lets
// through while typing (192.168.) is refused at Save.
#include "core/lamps/network_input.h"

#include <QtTest>

using namespace Qt::StringLiterals;

// Covers the check of a single address and the check of the whole wired form, which reports the
// first field at fault by its label.
class TestNetworkInput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void address_data();
    void address();
    void wired_data();
    void wired();
};

void TestNetworkInput::address_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("complete");
    QTest::newRow("whole") << u"192.168.1.10"_s << true;
    QTest::newRow("zeros") << u"0.0.0.0"_s << true;
    QTest::newRow("255") << u"255.255.255.255"_s << true;
    QTest::newRow("trailing dot") << u"192.168."_s << false;
    QTest::newRow("empty part") << u"10..5.1"_s << false;
    QTest::newRow("three parts") << u"10.0.5"_s << false;
    QTest::newRow("five parts") << u"1.2.3.4.5"_s << false;
    QTest::newRow("256") << u"10.0.0.256"_s << false;
    // A plain number conversion would read both +1 and a 1 with a leading blank as 1, so these two
    // rows demand digits only.
    QTest::newRow("sign") << u"10.0.0.+1"_s << false;
    QTest::newRow("blank") << u"10.0.0. 1"_s << false;
    QTest::newRow("empty") << QString() << false;
}

void TestNetworkInput::address()
{
    QFETCH(QString, text);
    QFETCH(bool, complete);
    QCOMPARE(NetworkInput::isCompleteAddress(text), complete);
}

void TestNetworkInput::wired_data()
{
    QTest::addColumn<bool>("dhcp");
    QTest::addColumn<QStringList>("fields"); // ip, mask, gateway, dns1, dns2
    // The label that the message must begin with; empty means that the form is accepted.
    QTest::addColumn<QString>("problem");

    QTest::newRow("static, complete") << false
                                      << QStringList { u"10.77.1.50"_s, u"255.255.0.0"_s, u"10.77.0.2"_s,
                                                       u"10.77.0.2"_s, u"0.0.0.0"_s }
                                      << QString();
    // Empty name servers are allowed, whereas an empty mask, two rows below, is a problem.
    QTest::newRow("static, no name servers")
        << false << QStringList { u"10.77.1.50"_s, u"255.255.0.0"_s, u"10.77.0.2"_s, QString(), QString() }
        << QString();
    QTest::newRow("partial address") << false
                                     << QStringList { u"10.77."_s, u"255.255.0.0"_s, u"10.77.0.2"_s, QString(),
                                                      QString() }
                                     << u"IP"_s;
    QTest::newRow("no mask") << false
                             << QStringList { u"10.77.1.50"_s, QString(), u"10.77.0.2"_s, QString(), QString() }
                             << u"Net mask"_s;
    QTest::newRow("partial gateway") << false
                                     << QStringList { u"10.77.1.50"_s, u"255.255.0.0"_s, u"10..0.2"_s, QString(),
                                                      QString() }
                                     << u"Gateway"_s;
    // The first name server is empty and passes, so the message has to name the second one.
    QTest::newRow("partial name server") << false
                                         << QStringList { u"10.77.1.50"_s, u"255.255.0.0"_s, u"10.77.0.2"_s, QString(),
                                                          u"8.8."_s }
                                         << u"DNS 2"_s;
    QTest::newRow("DHCP ignores the addresses")
        << true << QStringList { u"10.77."_s, QString(), QString(), QString(), QString() } << QString();
}

void TestNetworkInput::wired()
{
    QFETCH(bool, dhcp);
    QFETCH(QStringList, fields);
    QFETCH(QString, problem);
    // Every row must supply exactly these five fields in this order, as they are taken by index.
    const std::optional<QString> found =
        NetworkInput::wiredProblem(dhcp, fields[0], fields[1], fields[2], fields[3], fields[4]);
    // Checked first, so an accepted form and a message can't be confused; the text is looked at
    // only when there is one.
    QCOMPARE(found.has_value(), !problem.isEmpty());
    if (found)
        QVERIFY2(found->startsWith(problem + u' '), qPrintable(*found));
}

// The checks need no window, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestNetworkInput)
#include "test_network_input.moc"
