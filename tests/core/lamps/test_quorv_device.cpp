/*
 * Checks the common device class: its record of fields, its states and texts, the merging of
 * incoming records, and its lifetime and information fetchers. Small subclasses stand in for real
 * lamps, so nothing here talks to a network. Most tests build a TestLamp through makeLamp, put it
 * in a state and read it back. The fetcher tests use FetchingLamp held by a DevicePtr and run its
 * fetcher on a second thread; what the fetcher reports reaches the device only when the test's
 * event loop turns, which the QTRY macros do.
 */
#include "core/exceptions.h"
#include "core/lamps/generic_info_fetcher.h"
#include "core/lamps/quorv_device.h"
#include "stdout_capture.h"

#include <QDateTime>
#include <QPointer>
#include <QtTest>
#include <chrono>
#include <thread>

// A device of no lamp family: enough for the record, states and texts.
class TestLamp final : public QuorvDevice {
    Q_OBJECT

public:
    using QuorvDevice::QuorvDevice;

protected:
    // No fetcher is made, so tests that call get_info use FetchingLamp instead.
    GenericInfoFetcher *createInfoFetcher(ResponseQueue *, QObject *) override { return nullptr; }
};

// A fetcher that reads nothing: it reports that it is working and ends.
class FakeFetcher final : public GenericInfoFetcher {
    Q_OBJECT

public:
    using GenericInfoFetcher::GenericInfoFetcher;

protected:
    // This one signal is enough to move the device to SEEN, as getInfo shows.
    void send_query() override { Q_EMIT working(true); }
};

// Its createInfoFetcher calls shared_from_this, so an object of this class must already be held by
// a shared pointer when get_info is called. The tests therefore create it through makeDevicePtr.
class FetchingLamp final : public QuorvDevice {
    Q_OBJECT

public:
    using QuorvDevice::QuorvDevice;

protected:
    GenericInfoFetcher *createInfoFetcher(ResponseQueue *responseQueue, QObject *parent) override
    {
        return new FakeFetcher(shared_from_this(), responseQueue, parent);
    }
};

namespace {

// One MAC address and a firmware version are the least that the constructor accepts; creation_data
// has the rows for it.
const Record kMinimal = { { "mac_eth_disco", "00:11:22:33:44:55" }, { "fw_ver", "1.2.3" } };

// Stores the extra fields one at a time with setValue and not with set_device_info, because that
// merge applies the address rules and may clear the status. The default id 123 appears in the text
// expected by textForm.
std::unique_ptr<TestLamp> makeLamp(const Record &stored = {}, int id = 123)
{
    auto lamp = std::make_unique<TestLamp>(id, kMinimal);
    for (const auto &[key, value] : stored)
        lamp->setValue(key, value);
    return lamp;
}

} // namespace

class TestDevice : public QObject {
    Q_OBJECT

private slots:
    void creation_data();
    void creation();
    void initialBookkeeping();
    void unknownKeyInInitialRecord();
    void fieldNames();

    void statusText_data();
    void statusText();
    void stateNames_data();
    void stateNames();
    void setSeen_data();
    void setSeen();
    void readyForUpdate_data();
    void readyForUpdate();

    void addressRules_data();
    void addressRules();
    void mergeStopsAtBadKey_data();
    void mergeStopsAtBadKey();
    void missingVersusAbsent();
    void statusClearedUnlessCurrent_data();
    void statusClearedUnlessCurrent();

    void prefixFollowsIp();
    void logWhileHoldingRecord();
    void textForm();
    void destruction();
    void sharedPointerDeletesOnOwnThread();
    void recordTravelsThroughQueuedSignals();
    void getInfo();
    void finishedFetcherLeavesNewerOne();
};

// A valid record needs a non-empty firmware version and at least one non-empty discovery MAC,
// wired or wireless. The form of the MAC is not checked: 00:11 will do.
void TestDevice::creation_data()
{
    QTest::addColumn<Record>("initial");
    QTest::addColumn<bool>("valid");

    QTest::newRow("wired MAC and firmware") << kMinimal << true;
    QTest::newRow("wireless MAC only") << Record { { "mac_wifi_disco", "aa:bb:cc:dd:ee:ff" }, { "fw_ver", "2.0" } }
                                       << true;
    QTest::newRow("both MACs") << Record {
        { "mac_eth_disco", "00:11" }, { "mac_wifi_disco", "aa:bb" }, { "fw_ver", "2.0" }
    } << true;
    QTest::newRow("empty record") << Record {} << false;
    QTest::newRow("empty firmware") << Record {
        { "mac_eth_disco", "00:11" }, { "mac_wifi_disco", "aa:bb" }, { "fw_ver", "" }
    } << false;
    QTest::newRow("no firmware") << Record { { "mac_eth_disco", "00:11" } } << false;
    // A key with an invalid QVariant counts the same as a key that is not there.
    QTest::newRow("absent firmware") << Record { { "mac_eth_disco", "00:11" }, { "fw_ver", QVariant() } } << false;
    // mac_enet is a known field but does not stand in for the discovery MACs.
    QTest::newRow("no MAC") << Record { { "fw_ver", "2.0" }, { "mac_enet", "00:11" } } << false;
    QTest::newRow("empty MACs") << Record { { "mac_eth_disco", "" }, { "mac_wifi_disco", "" }, { "fw_ver", "2.0" } }
                                << false;
    QTest::newRow("absent MAC") << Record { { "mac_wifi_disco", QVariant() }, { "fw_ver", "2.0" } } << false;
}

void TestDevice::creation()
{
    QFETCH(Record, initial);
    QFETCH(bool, valid);

    if (valid) {
        TestLamp lamp(7, initial);
        for (const auto &[key, value] : initial)
            QCOMPARE(lamp.value(key), value);
        return;
    }
    try {
        TestLamp lamp(7, initial);
        // Reached only if the constructor did not throw.
        QFAIL("an invalid record made a device");
    } catch (const InvalidDeviceException &e) {
        // The whole message is compared, so any change to its wording fails here.
        QCOMPARE(e.message(),
                 QStringLiteral("This is not a valid device, it does not contain necessary information "
                                "such as MAC adress and firmware version."));
    }
}

// A new device counts as missing until something reports it seen, and it has no time of last
// update, which is what makes it ready for a first fetch.
void TestDevice::initialBookkeeping()
{
    TestLamp lamp(42, kMinimal);
    QCOMPARE(lamp.id(), 42);
    QCOMPARE(lamp.state(), DeviceStates::MISSING);
    QCOMPARE(lamp.retries(), 0);
    QCOMPARE(lamp.was_rebooting(), false);
    QVERIFY(!lamp.last_update().has_value());
    QCOMPARE(lamp.currentFetcher(), nullptr);
    // The record points back to its device. That pointer is kept apart from the named fields, as
    // fieldNames and mergeStopsAtBadKey show.
    QCOMPARE(lamp.withData([](const Data &data) { return data.device(); }), &lamp);
    QVERIFY(!lamp.value("ip").isValid());
    // A QObject parent would be a second owner beside a DevicePtr and would delete the device too.
    QVERIFY(lamp.parent() == nullptr);
}

// An unknown key raises std::invalid_argument, not the InvalidDeviceException used for a record
// that lacks its MAC or firmware.
void TestDevice::unknownKeyInInitialRecord()
{
    Record initial = kMinimal;
    initial.set("colour", "red");
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, TestLamp(1, initial));
}

// Pins the number of fields and three positions, so adding, removing or moving a field shows up
// here.
void TestDevice::fieldNames()
{
    const QStringList &names = Data::fieldNames();
    QCOMPARE(names.size(), 34);
    QCOMPARE(names.first(), QStringLiteral("mac_wifi_disco"));
    QCOMPARE(names.indexOf("ip"), 7);
    QCOMPARE(names.last(), QStringLiteral("assembly_number"));
    QVERIFY(!names.contains("device"));
    // Field names are matched exactly, case included.
    QVERIFY(names.contains("multicastIP"));
    QCOMPARE(Data::indexOf("multicastIP"), names.indexOf("multicastIP"));
    // An unknown name gives -1 and does not throw, unlike reading or writing through a bad key in
    // a merge.
    QCOMPARE(Data::indexOf("multicastip"), -1);

    const auto lamp = makeLamp({ { "name", "Row 4" } });
    const Record record = lamp->record();
    // The record lists every field in the fixed order, also those never set; these hold an invalid
    // QVariant.
    QCOMPARE(record.keys(), names);
    QCOMPARE(record.value("name"), QVariant("Row 4"));
    QVERIFY(record.contains("status"));
    QVERIFY(!record.value("status").isValid());
}

// The state decides first. Only MISSING looks at the retries and only SEEN shows the stored
// status, with a dash when it is empty or absent. SEEN is also the only state in which the device
// is enabled.
void TestDevice::statusText_data()
{
    QTest::addColumn<DeviceStates>("state");
    QTest::addColumn<int>("retries");
    QTest::addColumn<QVariant>("status");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("enabled");

    // The same state gives two texts: 2 retries give Retries left: 2, and 0 gives Missing.
    QTest::newRow("missing, retries left") << DeviceStates::MISSING << 2 << QVariant() << "Retries left: 2" << false;
    QTest::newRow("missing, no retries") << DeviceStates::MISSING << 0 << QVariant() << "Missing" << false;
    QTest::newRow("seen with status") << DeviceStates::SEEN << 0 << QVariant("OK") << "OK" << true;
    QTest::newRow("seen without status") << DeviceStates::SEEN << 0 << QVariant() << "-" << true;
    QTest::newRow("seen, empty status") << DeviceStates::SEEN << 0 << QVariant("") << "-" << true;
    QTest::newRow("seen ignores retries") << DeviceStates::SEEN << 3 << QVariant("OK") << "OK" << true;
    QTest::newRow("rebooting") << DeviceStates::REBOOTING << 0 << QVariant("OK") << "Rebooting" << false;
    // The 2 retries are there to be ignored, since only MISSING shows them.
    QTest::newRow("scanning with retries") << DeviceStates::SCANNING << 2 << QVariant() << "Scanning" << false;
    QTest::newRow("busy") << DeviceStates::BUSY << 0 << QVariant() << "Busy" << false;
    QTest::newRow("updating hides status") << DeviceStates::UPDATING << 0 << QVariant("OK") << "Updating" << false;
}

void TestDevice::statusText()
{
    QFETCH(DeviceStates, state);
    QFETCH(int, retries);
    QFETCH(QVariant, status);
    QFETCH(QString, expected);
    QFETCH(bool, enabled);

    const auto lamp = makeLamp({ { "status", status } });
    lamp->setStateAndRetries(state, retries);
    QCOMPARE(lamp->get_status_text(), expected);
    QCOMPARE(lamp->get_enabled(), enabled);
}

// Pins the numeric values along with the names, so reordering the enumerators fails here.
void TestDevice::stateNames_data()
{
    QTest::addColumn<DeviceStates>("state");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << DeviceStates::SCANNING << 0 << "SCANNING";
    QTest::newRow("1") << DeviceStates::SEEN << 1 << "SEEN";
    QTest::newRow("2") << DeviceStates::BUSY << 2 << "BUSY";
    QTest::newRow("3") << DeviceStates::UPDATING << 3 << "UPDATING";
    QTest::newRow("4") << DeviceStates::REBOOTING << 4 << "REBOOTING";
    QTest::newRow("5") << DeviceStates::MISSING << 5 << "MISSING";
}

void TestDevice::stateNames()
{
    QFETCH(DeviceStates, state);
    QFETCH(int, value);
    QFETCH(QString, name);
    QCOMPARE(int(state), value);
    QCOMPARE(state_name(state), name);
    const auto lamp = makeLamp();
    lamp->setState(state);
    QCOMPARE(lamp->state_string(), name);
}

// Whether the device was rebooting is taken from the state it leaves, so only REBOOTING gives
// true.
void TestDevice::setSeen_data()
{
    QTest::addColumn<DeviceStates>("before");
    QTest::addColumn<bool>("wasRebooting");
    QTest::newRow("after reboot") << DeviceStates::REBOOTING << true;
    QTest::newRow("after missing") << DeviceStates::MISSING << false;
    QTest::newRow("after update") << DeviceStates::UPDATING << false;
}

void TestDevice::setSeen()
{
    QFETCH(DeviceStates, before);
    QFETCH(bool, wasRebooting);
    const auto lamp = makeLamp();
    // Starts from the opposite of the expected value, so a set_seen that left the flag alone would
    // fail.
    lamp->set_was_rebooting(!wasRebooting);
    // The retries start at 3 so that the reset to 0 is visible.
    lamp->setStateAndRetries(before, 3);
    lamp->set_seen();
    QCOMPARE(lamp->state(), DeviceStates::SEEN);
    QCOMPARE(lamp->retries(), 0);
    QCOMPARE(lamp->was_rebooting(), wasRebooting);
}

void TestDevice::readyForUpdate_data()
{
    QTest::addColumn<qint64>("secondsAgo");
    QTest::addColumn<bool>("ready");
    // -1 marks the row in which no update time is set at all.
    QTest::newRow("never fetched") << qint64(-1) << true;
    QTest::newRow("just now") << qint64(0) << false;
    QTest::newRow("5 s ago") << qint64(5) << false;
    // Together with the row above, this puts the limit somewhere between 5 and 11 seconds.
    QTest::newRow("11 s ago") << qint64(11) << true;
    QTest::newRow("an hour ago") << qint64(3600) << true;
}

void TestDevice::readyForUpdate()
{
    QFETCH(qint64, secondsAgo);
    QFETCH(bool, ready);
    const auto lamp = makeLamp();
    if (secondsAgo >= 0)
        lamp->set_last_update(QuorvDevice::monotonicMsecs() - secondsAgo * 1000);
    QCOMPARE(lamp->ready_for_update(), ready);
}

// Each row gives what the device has stored, the record that comes in, and that record after
// ip_adjust. Fields absent from the adjusted record are left alone by the merge. The last part of
// each address tells the paths apart: in most rows .5 is the wired address and .9 the wireless
// one.
void TestDevice::addressRules_data()
{
    QTest::addColumn<Record>("stored");
    QTest::addColumn<Record>("incoming");
    QTest::addColumn<Record>("adjusted");

    // An invalid QVariant: the key is present, but its value is absent.
    const QVariant none;

    // Wireless discovery address takes over.
    QTest::newRow("wireless reply address becomes ip")
        << Record { { "ip", "10.0.0.5" }, { "ip_wifi_disco", "10.0.0.9" } }
        << Record { { "ip", "10.0.0.5" }, { "ip_wifi", "10.0.0.9" } }
        << Record { { "ip", "10.0.0.9" }, { "ip_wifi", "10.0.0.9" } };
    // The takeover compares the incoming ip_wifi with the stored ip_wifi_disco; a stored ip is not
    // required.
    QTest::newRow("wireless takes over without a stored ip")
        << Record { { "ip_wifi_disco", "10.0.0.9" } } << Record { { "ip", "10.0.0.5" }, { "ip_wifi", "10.0.0.9" } }
        << Record { { "ip", "10.0.0.9" }, { "ip_wifi", "10.0.0.9" } };
    QTest::newRow("wireless address not the reply address")
        << Record { { "ip_wifi_disco", "10.0.0.8" } } << Record { { "ip", "10.0.0.5" }, { "ip_wifi", "10.0.0.9" } }
        << Record { { "ip", "10.0.0.5" }, { "ip_wifi", "10.0.0.9" } };
    // For the takeover only the stored reply address counts. Here it comes in with the same
    // record, so ip stays .5.
    QTest::newRow("incoming reply address does not count")
        << Record {} << Record { { "ip", "10.0.0.5" }, { "ip_wifi", "10.0.0.9" }, { "ip_wifi_disco", "10.0.0.9" } }
        << Record { { "ip", "10.0.0.5" }, { "ip_wifi", "10.0.0.9" }, { "ip_wifi_disco", "10.0.0.9" } };
    // The wireless rule replaces an incoming ip but does not add one; the wired rule further down
    // does add it.
    QTest::newRow("no ip key, none added")
        << Record { { "ip_wifi_disco", "10.0.0.9" } } << Record { { "ip_wifi", "10.0.0.9" } }
        << Record { { "ip_wifi", "10.0.0.9" } };
    // Incoming ip_enet equals incoming ip, so the lamp is being reached by wire and the wireless
    // address does not take over.
    QTest::newRow("wired address is the incoming ip")
        << Record { { "ip_wifi_disco", "10.0.0.9" } }
        << Record { { "ip_enet", "10.0.0.5" }, { "ip", "10.0.0.5" }, { "ip_wifi", "10.0.0.9" } }
        << Record { { "ip_enet", "10.0.0.5" }, { "ip", "10.0.0.5" }, { "ip_wifi", "10.0.0.9" } };
    // The stored ip_enet and ip are both .5, which marks the wire as in use. The incoming ip of .7
    // is therefore kept, although the wireless addresses match.
    QTest::newRow("stored wired address is the working address")
        << Record { { "ip_enet", "10.0.0.5" }, { "ip", "10.0.0.5" }, { "ip_wifi_disco", "10.0.0.9" } }
        << Record { { "ip", "10.0.0.7" }, { "ip_wifi", "10.0.0.9" } }
        << Record { { "ip", "10.0.0.7" }, { "ip_wifi", "10.0.0.9" } };
    // The stored ip_enet .4 differs from the stored ip .5, so the wire is not in use and .9 takes
    // over.
    QTest::newRow("stored wired address elsewhere")
        << Record { { "ip_enet", "10.0.0.4" }, { "ip", "10.0.0.5" }, { "ip_wifi_disco", "10.0.0.9" } }
        << Record { { "ip", "10.0.0.5" }, { "ip_wifi", "10.0.0.9" } }
        << Record { { "ip", "10.0.0.9" }, { "ip_wifi", "10.0.0.9" } };

    // A wireless address of 0.0.0.0.
    QTest::newRow("zero wireless, stored reply address")
        << Record { { "ip_wifi_disco", "10.0.0.9" } } << Record { { "ip_wifi", "0.0.0.0" } }
        << Record { { "ip_wifi", "10.0.0.9" } };
    // With no stored reply address, the one in the same record fills in for 0.0.0.0.
    QTest::newRow("zero wireless, incoming reply address")
        << Record {} << Record { { "ip_wifi", "0.0.0.0" }, { "ip_wifi_disco", "10.0.0.8" } }
        << Record { { "ip_wifi", "10.0.0.8" }, { "ip_wifi_disco", "10.0.0.8" } };
    // When both exist, the stored .9 is preferred to the incoming .8.
    QTest::newRow("zero wireless, stored reply address first")
        << Record { { "ip_wifi_disco", "10.0.0.9" } }
        << Record { { "ip_wifi", "0.0.0.0" }, { "ip_wifi_disco", "10.0.0.8" } }
        << Record { { "ip_wifi", "10.0.0.9" }, { "ip_wifi_disco", "10.0.0.8" } };
    // The incoming key is present with no value, and that absent value is copied, so the merge
    // clears ip_wifi.
    QTest::newRow("zero wireless, incoming reply address absent")
        << Record {} << Record { { "ip_wifi", "0.0.0.0" }, { "ip_wifi_disco", none } }
        << Record { { "ip_wifi", none }, { "ip_wifi_disco", none } };
    // With nothing to put in its place, ip_wifi is dropped from the record, and the merge then
    // keeps the stored .3 instead of overwriting it with zeros.
    QTest::newRow("zero wireless, no reply address")
        << Record { { "ip_wifi", "10.0.0.3" } } << Record { { "ip_wifi", "0.0.0.0" }, { "name", "Row 4" } }
        << Record { { "name", "Row 4" } };
    // The zero address is replaced by .9, which would match the stored reply address, yet ip stays
    // .5: an address filled in this way does not trigger the takeover.
    QTest::newRow("zero wireless never becomes ip")
        << Record { { "ip_wifi_disco", "10.0.0.9" } } << Record { { "ip", "10.0.0.5" }, { "ip_wifi", "0.0.0.0" } }
        << Record { { "ip", "10.0.0.5" }, { "ip_wifi", "10.0.0.9" } };
    QTest::newRow("empty wireless") << Record { { "ip_wifi_disco", "10.0.0.9" } }
                                    << Record { { "ip", "10.0.0.5" }, { "ip_wifi", "" } }
                                    << Record { { "ip", "10.0.0.5" }, { "ip_wifi", "" } };

    // The wired discovery address.
    QTest::newRow("wired reply address becomes ip")
        << Record { { "ip_eth_disco", "10.0.0.5" } } << Record { { "ip_enet", "10.0.0.5" }, { "ip", "10.0.0.7" } }
        << Record { { "ip_enet", "10.0.0.5" }, { "ip", "10.0.0.5" } };
    // The .6 differs from the reply address .5, so no ip is added.
    QTest::newRow("wired address not the reply address")
        << Record { { "ip_eth_disco", "10.0.0.5" }, { "ip", "10.0.0.7" } } << Record { { "ip_enet", "10.0.0.6" } }
        << Record { { "ip_enet", "10.0.0.6" } };
    QTest::newRow("ip key added") << Record { { "ip_eth_disco", "10.0.0.5" } } << Record { { "ip_enet", "10.0.0.5" } }
                                  << Record { { "ip_enet", "10.0.0.5" }, { "ip", "10.0.0.5" } };
    // When ip_enet does not come in, the stored one is used, so even a record that carries only a
    // name gains an ip.
    QTest::newRow("stored wired address")
        << Record { { "ip_enet", "10.0.0.5" }, { "ip_eth_disco", "10.0.0.5" } } << Record { { "name", "Row 4" } }
        << Record { { "name", "Row 4" }, { "ip", "10.0.0.5" } };
    QTest::newRow("incoming wired reply address")
        << Record {} << Record { { "ip_enet", "10.0.0.5" }, { "ip_eth_disco", "10.0.0.5" } }
        << Record { { "ip_enet", "10.0.0.5" }, { "ip_eth_disco", "10.0.0.5" }, { "ip", "10.0.0.5" } };
    // The stored reply address .6 is compared, not the incoming .5, so there is no match and no ip
    // is added.
    QTest::newRow("stored wired reply address first")
        << Record { { "ip_eth_disco", "10.0.0.6" } }
        << Record { { "ip_enet", "10.0.0.5" }, { "ip_eth_disco", "10.0.0.5" } }
        << Record { { "ip_enet", "10.0.0.5" }, { "ip_eth_disco", "10.0.0.5" } };
    // An incoming key hides the stored value even when it is empty, so the stored pair of .5 does
    // not count.
    QTest::newRow("incoming empty wired address wins")
        << Record { { "ip_enet", "10.0.0.5" }, { "ip_eth_disco", "10.0.0.5" } } << Record { { "ip_enet", "" } }
        << Record { { "ip_enet", "" } };
    // The presence of the key decides here too, not whether it holds a value.
    QTest::newRow("incoming absent wired address wins")
        << Record { { "ip_enet", "10.0.0.5" }, { "ip_eth_disco", "10.0.0.5" } } << Record { { "ip_enet", none } }
        << Record { { "ip_enet", none } };
    // Both rules match. The wireless one would leave ip at .9, but the wired one prevails and ip
    // ends as .5.
    QTest::newRow("wired beats wireless")
        << Record { { "ip_wifi_disco", "10.0.0.9" }, { "ip_eth_disco", "10.0.0.5" } }
        << Record { { "ip_enet", "10.0.0.5" }, { "ip", "10.0.0.9" }, { "ip_wifi", "10.0.0.9" } }
        << Record { { "ip_enet", "10.0.0.5" }, { "ip", "10.0.0.5" }, { "ip_wifi", "10.0.0.9" } };
    QTest::newRow("unrelated record untouched")
        << Record { { "ip", "10.0.0.5" } } << Record { { "name", "Row 4" }, { "fw_ver", "2.0" } }
        << Record { { "name", "Row 4" }, { "fw_ver", "2.0" } };
}

// Tests the rules twice, first on the returned record alone and then through set_device_info,
// which has to store the same result.
void TestDevice::addressRules()
{
    QFETCH(Record, stored);
    QFETCH(Record, incoming);
    QFETCH(Record, adjusted);

    const auto lamp = makeLamp(stored);
    const Record result = lamp->withData([&](const Data &data) { return data.ip_adjust(incoming); });
    QCOMPARE(result.toString(), adjusted.toString());
    QCOMPARE(result, adjusted);

    // The merge stores the adjusted record; fields it leaves out keep their values.
    const Record before = lamp->record();
    // A new lamp is MISSING, so this merge also clears its status. No row stores one, and the
    // comparison with the earlier record still holds.
    lamp->set_device_info(incoming);
    for (const QString &field : Data::fieldNames()) {
        // In the row that drops a zero wireless address, for example, name becomes Row 4 while
        // ip_wifi must still be the stored 10.0.0.3.
        const QVariant expected = adjusted.contains(field) ? adjusted.value(field) : before.value(field);
        QCOMPARE(lamp->value(field), expected);
    }
}

// The bad key sits between two good ones, so the test can tell how far the merge got before it
// threw.
void TestDevice::mergeStopsAtBadKey_data()
{
    QTest::addColumn<Record>("incoming");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown key") << Record { { "name", "Row 4" }, { "colour", "red" }, { "model", "M7" } }
                                 << "Data has no attribute colour";
    QTest::newRow("device key") << Record { { "name", "Row 4" }, { "device", 1 }, { "model", "M7" } }
                                << "Can not change device attribute on data";
}

void TestDevice::mergeStopsAtBadKey()
{
    QFETCH(Record, incoming);
    QFETCH(QString, error);

    TestLamp lamp(5, kMinimal);
    try {
        lamp.set_device_info(incoming);
        QFAIL("the merge accepted a bad key");
    } catch (const std::invalid_argument &e) {
        QCOMPARE(QString::fromUtf8(e.what()), error);
    }
    // A failed merge is not rolled back: name came before the bad key and stays stored, while
    // model came after it and was never reached.
    QCOMPARE(lamp.value("name"), QVariant("Row 4"));
    QVERIFY(!lamp.value("model").isValid());
    QCOMPARE(lamp.withData([](const Data &data) { return data.device(); }), &lamp);
    // Setting a single field refuses the same two keys as the merge.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, lamp.setValue("device", 1));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, lamp.setValue("colour", 1));
}

// A key that is missing from the incoming record leaves the stored value alone, while a key with
// an invalid QVariant erases it.
void TestDevice::missingVersusAbsent()
{
    const auto lamp = makeLamp({ { "name", "Row 4" }, { "mode", "master" } });
    lamp->set_device_info({ { "mode", "slave" } });
    QCOMPARE(lamp->value("name"), QVariant("Row 4"));
    QCOMPARE(lamp->value("mode"), QVariant("slave"));

    lamp->set_device_info({ { "name", QVariant() } });
    QVERIFY(!lamp->value("name").isValid());
    QCOMPARE(lamp->value("mode"), QVariant("slave"));
    // Erasing clears the value only; the record goes on listing the field.
    QVERIFY(lamp->record().contains("name"));
}

// A stored status survives a merge only in SEEN and UPDATING; in the other four states it is
// treated as out of date.
void TestDevice::statusClearedUnlessCurrent_data()
{
    QTest::addColumn<DeviceStates>("state");
    QTest::addColumn<bool>("kept");
    QTest::newRow("seen") << DeviceStates::SEEN << true;
    QTest::newRow("updating") << DeviceStates::UPDATING << true;
    QTest::newRow("missing") << DeviceStates::MISSING << false;
    QTest::newRow("rebooting") << DeviceStates::REBOOTING << false;
    QTest::newRow("busy") << DeviceStates::BUSY << false;
    QTest::newRow("scanning") << DeviceStates::SCANNING << false;
}

void TestDevice::statusClearedUnlessCurrent()
{
    QFETCH(DeviceStates, state);
    QFETCH(bool, kept);
    const auto lamp = makeLamp({ { "status", "OK" } });
    lamp->setState(state);
    // The incoming record has no status, so any change to it comes from the state.
    lamp->set_device_info({ { "name", "Row 4" } });
    QCOMPARE(lamp->value("status"), kept ? QVariant("OK") : QVariant());

    // A status in the record itself is stored whatever the state.
    lamp->set_device_info({ { "status", "Overheated" } });
    QCOMPARE(lamp->value("status"), QVariant("Overheated"));
}

// The prefix is built for each line from the current ip and not once at creation, so the second
// line already shows .8.
void TestDevice::prefixFollowsIp()
{
    const auto lamp = makeLamp({ { "ip", "10.0.0.7" } });
    StdoutCapture capture;
    lamp->log("Reboot");
    lamp->set_device_info({ { "ip", "10.0.0.8" } });
    lamp->log("Reboot");
    QCOMPARE(capture.lines(), (QStringList { "[dev 10.0.0.7] Reboot", "[dev 10.0.0.8] Reboot" }));
}

void TestDevice::logWhileHoldingRecord()
{
    const auto lamp = makeLamp({ { "ip", "10.0.0.7" } });
    StdoutCapture capture;
    // The prefix reads the record; a caller already holding the lock must not hang.
    lamp->withData([&](const Data &) {
        // Runs inside withData, so the same thread takes the lock a second time; a lock that is
        // not recursive would block here for good.
        lamp->log("inside");
        return lamp->get_status_text();
    });
    QCOMPARE(capture.lines(), QStringList { "[dev 10.0.0.7] inside" });
}

// The text holds the name of the concrete class, the ip, the id and the status text, so it changes
// with state and retries just as get_status_text does.
void TestDevice::textForm()
{
    const auto lamp = makeLamp({ { "ip", "10.0.0.5" } });
    lamp->setState(DeviceStates::SCANNING);
    QCOMPARE(lamp->toString(), QStringLiteral("<TestLamp 10.0.0.5 [123] \"Scanning\">"));
    lamp->setStateAndRetries(DeviceStates::MISSING, 2);
    QCOMPARE(lamp->toString(), QStringLiteral("<TestLamp 10.0.0.5 [123] \"Retries left: 2\">"));
}

void TestDevice::destruction()
{
    // Outlives the inner block so that it still collects the line printed by the destructor.
    StdoutCapture capture;
    {
        TestLamp lamp(321, kMinimal);
        lamp.setValue("ip", "10.0.0.5");
    }
    // The prefix shows that the record can still be read while the device is being destroyed.
    QCOMPARE(capture.lines(), QStringList { "[dev 10.0.0.5] Destroyed device: 321" });
}

void TestDevice::sharedPointerDeletesOnOwnThread()
{
    // Last owner on the device's thread: deleted at once.
    {
        DevicePtr ptr = makeDevicePtr(new TestLamp(1, kMinimal));
        // A QPointer becomes null when its object is destroyed and does not keep it alive.
        QPointer<QuorvDevice> watch(ptr.get());
        ptr.reset();
        QVERIFY(watch.isNull());
    }
    // Last owner on a worker thread: deleted later, on the device's thread.
    {
        DevicePtr ptr = makeDevicePtr(new TestLamp(2, kMinimal));
        QPointer<QuorvDevice> watch(ptr.get());
        const QThread *owner = ptr->thread();
        const QThread *deletedOn = nullptr;
        // The direct connection runs the lambda on whichever thread does the deleting. With the
        // default kind, a deletion on the worker would be queued to this thread and the check
        // would pass wrongly.
        connect(
            ptr.get(), &QObject::destroyed, this, [&] { deletedOn = QThread::currentThread(); }, Qt::DirectConnection);
        // The pointer is moved in, which leaves the worker as the last owner. The lambda is
        // mutable because reset changes its captured copy.
        std::thread worker([p = std::move(ptr)]() mutable { p.reset(); });
        worker.join();
        // No events have been processed since the worker let go, so the deletion is still waiting.
        QVERIFY(!watch.isNull());
        QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), 5000);
        QCOMPARE(deletedOn, owner);
    }
}

// Queued connections copy their arguments through the meta-type system, so both types must be
// known there by these names.
void TestDevice::recordTravelsThroughQueuedSignals()
{
    QVERIFY(QMetaType::fromName("DevicePtr").isValid());
    QVERIFY(QMetaType::fromName("Record").isValid());
    DevicePtr ptr = makeDevicePtr(new TestLamp(3, kMinimal));
    const QVariant carried = QVariant::fromValue(ptr);
    // The copy in the QVariant shares ownership and points to the same device.
    QCOMPARE(carried.value<DevicePtr>().get(), ptr.get());
}

void TestDevice::getInfo()
{
    Record initial = kMinimal;
    initial.set("ip", "10.0.0.5");
    DevicePtr lamp = makeDevicePtr(new FetchingLamp(9, initial));
    // Chosen to differ from SEEN and 0, so that both later values can only come from the fetcher's
    // report.
    lamp->setStateAndRetries(DeviceStates::UPDATING, 2);
    // Declared after the lamp and so destroyed before it, taking any fetchers that are still its
    // children along.
    QObject parent;

    StdoutCapture capture;
    // On the monotonic clock (CLOCK_MONOTONIC, as steady_clock here): a wall
    // clock set back would otherwise hold every later fetch back.
    const auto steadyMsecs = [] {
        return qint64(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    const qint64 before = steadyMsecs();
    GenericInfoFetcher *fetcher = lamp->get_info(nullptr, &parent);
    const qint64 after = steadyMsecs();
    QVERIFY(fetcher);
    QCOMPARE(fetcher->parent(), &parent);
    QCOMPARE(lamp->currentFetcher(), fetcher);
    QVERIFY(lamp->last_update().has_value());
    // The update time is set when the fetch is requested, not when it ends. The 1 ms on either
    // side allows for rounding.
    QVERIFY2(*lamp->last_update() >= before - 1 && *lamp->last_update() <= after + 1,
             qPrintable(QStringLiteral("%1 not in %2..%3").arg(*lamp->last_update()).arg(before).arg(after)));
    QVERIFY(!lamp->ready_for_update());
    // Returned unstarted: nothing has reached the device yet.
    QCOMPARE(lamp->state(), DeviceStates::UPDATING);

    // Calls run directly on a second thread, so that the fetcher's signals cross threads on their
    // way to the device.
    std::thread worker([fetcher] { fetcher->run(); });
    worker.join();
    // The fetcher's news arrives on the device's thread, through its event queue.
    QCOMPARE(lamp->state(), DeviceStates::UPDATING);
    QTRY_COMPARE_WITH_TIMEOUT(lamp->state(), DeviceStates::SEEN, 5000);
    QCOMPARE(lamp->retries(), 0);
    // The device forgets its fetcher once it has ended, so the next get_info starts without an old
    // one.
    QTRY_VERIFY_WITH_TIMEOUT(lamp->currentFetcher() == nullptr, 5000);
    QVERIFY(capture.lines().contains("[dev 10.0.0.5] Infogathering thread is dead, remove it."));
}

// A fetcher that ends late must not clear the record of a newer one: first is replaced before it
// has even run.
void TestDevice::finishedFetcherLeavesNewerOne()
{
    Record initial = kMinimal;
    initial.set("ip", "10.0.0.5");
    DevicePtr lamp = makeDevicePtr(new FetchingLamp(9, initial));
    QObject parent;

    GenericInfoFetcher *first = lamp->get_info(nullptr, &parent);
    GenericInfoFetcher *second = lamp->get_info(nullptr, &parent);
    QCOMPARE(lamp->currentFetcher(), second);
    StdoutCapture capture;
    std::thread worker([first] { first->run(); });
    worker.join();
    // Waits until the device has handled the end of the first fetcher. Without this, the next
    // check would pass simply because nothing had happened yet.
    QTRY_VERIFY_WITH_TIMEOUT(capture.contains("Infogathering thread is dead, remove it."), 5000);
    QCOMPARE(lamp->currentFetcher(), second);

    // The second fetcher has not been run. With false it stays registered, and with true it is
    // dropped.
    lamp->stop_info_thread(false);
    QCOMPARE(lamp->currentFetcher(), second);
    lamp->stop_info_thread(true);
    QCOMPARE(lamp->currentFetcher(), nullptr);
}

// The QCoreApplication made here is needed for the queued signals and the deferred deletion that
// several tests wait for.
QTEST_GUILESS_MAIN(TestDevice)
#include "test_quorv_device.moc"
