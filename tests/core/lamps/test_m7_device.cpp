/*
 * Drives M7Device through its public calls and checks what leaves it and what it remembers: HTTP
 * requests recorded by a loopback server, the broadcast configuration datagram, the device state,
 * record values, log lines and the group registry. Most tests are table-driven, a _data method
 * supplying rows that the method of the same name fetches. The group registry is shared by the
 * whole process, so it is reset before each row. The network configuration tests broadcast, and
 * run only when main has managed to enter a private network namespace; otherwise they are skipped
 * and the rest still runs.
 */
#include "core/discovery/abc321_protocol.h"
#include "core/lamps/device_groups.h"
#include "core/lamps/info_fetcher.h"
#include "core/lamps/m7_device.h"
#include "core/lamps/response_queue.h"
#include "lamp_http_server.h"
#include "netns.h"
#include "stdout_capture.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>
#include <optional>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

// The id is the IPv4 address read as a big-endian number: 239*16777216 + 1*65536 + 2*256 + 3 =
// 4009820675. That exceeds a signed 32-bit int, hence qint64.
const qint64 GROUP_239_1_2_3 = 4009820675LL;
const qint64 GROUP_239_1_2_4 = 4009820676LL;

using Registry = QList<std::pair<qint64, std::optional<QString>>>;

// A group without a name becomes an invalid QVariant, which differs from a valid one holding an
// empty string, so the comparison can tell the two apart.
QVariant groupName(const std::optional<QString> &name)
{
    return name ? QVariant(*name) : QVariant();
}

// A lamp whose commands reach `fixture`.
std::unique_ptr<M7Device> makeLamp(const LampHttpServer &fixture, const Record &extra = {})
{
    // Values in extra have to win over these defaults: a networkConfig row passes a null
    // mac_eth_disco to take the wired discovery MAC away. The lamp only gets the fixture's
    // address, so the fixture must outlive the calls made on the lamp.
    Record initial { { u"mac_eth_disco"_s, u"00:11:22:33:44:55"_s },
                     { u"fw_ver"_s, u"1.0"_s },
                     { u"model"_s, u"M7"_s },
                     { u"ip"_s, fixture.hostAndPort() } };
    initial.merge(extra);
    return std::make_unique<M7Device>(77, initial);
}

// Lets a commands() row name the call to make; the switch there turns it into the call with its
// fixed arguments, so a new value needs both a row and a case.
enum class Operation {
    Intensities,
    Dependency,
    DependencyWithoutAddress,
    DeleteTag,
    DeleteSchedule,
    ScheduleEntry,
    RunSchedule,
    FactorySettings,
};

} // namespace

// QtTest carries column values in QVariant, which needs these types declared. The macro
// specialises a Qt template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Registry)
Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(LampHttpServer::Reply)
Q_DECLARE_METATYPE(LampOutcome)

class TestM7Device : public QObject {
    Q_OBJECT

public:
    explicit TestM7Device(bool isolated)
        : m_isolated(isolated)
    {
    }

private slots:
    void init();

    void mergeGroups_data();
    void mergeGroups();
    void mergeClearsStatus_data();
    void mergeClearsStatus();

    void reboot_data();
    void reboot();
    void setTag_data();
    void setTag();
    void wifiConfig_data();
    void wifiConfig();
    void factorySettings_data();
    void factorySettings();
    void commands_data();
    void commands();
    void fetcherType();

    void networkConfig_data();
    void networkConfig();
    void networkConfigWithoutLampMac_data();
    void networkConfigWithoutLampMac();
    void networkConfigBadMac();

private:
    // Set once from main; the network configuration tests skip themselves when it is false.
    bool m_isolated = false;
};

void TestM7Device::init()
{
    // QtTest calls init before every data row, so a group stored by one row can't count as known
    // in the next.
    deviceGroups().reset();
}

// A row gives the registry before the merge and the incoming record, then the expected group id
// and name on the lamp, the registry's name and the log line. An empty log line means that no
// rename may be logged.
void TestM7Device::mergeGroups_data()
{
    QTest::addColumn<Registry>("registry");
    QTest::addColumn<Record>("incoming");
    QTest::addColumn<QVariant>("groupId");
    QTest::addColumn<QVariant>("recordName");
    // The registry's entry for the group id afterwards; "missing" when it has none.
    QTest::addColumn<QVariant>("registryName");
    QTest::addColumn<QString>("logLine");

    // A string marker is needed because an invalid QVariant already stands for a group that is
    // known but has no name.
    const QVariant missing = u"missing"_s;
    const QString placeholder = u"[dev 127.0.0.1] Update group name: [4009820675] Group 239.1.2.3"_s;

    // The placeholder goes to the registry only; the lamp's own group_name stays null, so it isn't
    // mistaken for a tag read from the lamp.
    QTest::newRow("master of an unknown group gets the placeholder")
        << Registry {}
        << Record { { u"mode"_s, u"master"_s }, { u"multicastIP"_s, u"239.1.2.3"_s }, { u"group_name"_s, QVariant() } }
        << QVariant(GROUP_239_1_2_3) << QVariant() << QVariant(u"Group 239.1.2.3"_s) << placeholder;
    // The upper-case mode also checks that the comparison ignores case. A master's tag replaces
    // the stored "Old".
    QTest::newRow("master's tag renames a known group")
        << Registry { { GROUP_239_1_2_3, u"Old"_s } }
        << Record { { u"mode"_s, u"MASTER"_s }, { u"multicastIP"_s, u"239.1.2.3"_s }, { u"group_name"_s, u"North"_s } }
        << QVariant(GROUP_239_1_2_3) << QVariant(u"North"_s) << QVariant(u"North"_s)
        << u"[dev 127.0.0.1] Update group name: [4009820675] North"_s;
    QTest::newRow("master's group comes from its own multicast address")
        << Registry {}
        << Record { { u"mode"_s, u"master"_s },
                    { u"master_ip"_s, u"239.1.2.4"_s },
                    { u"group_id"_s, GROUP_239_1_2_4 },
                    { u"multicastIP"_s, u"239.1.2.3"_s },
                    { u"group_name"_s, u"North"_s } }
        << QVariant(GROUP_239_1_2_3) << QVariant(u"North"_s) << QVariant(u"North"_s)
        << u"[dev 127.0.0.1] Update group name: [4009820675] North"_s;
    // Record and registry may differ: the follower keeps its own "South" while the group stays
    // "North", and nothing is logged.
    QTest::newRow("follower's tag keeps the registry's name")
        << Registry { { GROUP_239_1_2_3, u"North"_s } }
        << Record { { u"mode"_s, u"slave"_s },
                    { u"master_ip"_s, u"239.1.2.3"_s },
                    { u"group_id"_s, GROUP_239_1_2_3 },
                    { u"group_name"_s, u"South"_s } }
        << QVariant(GROUP_239_1_2_3) << QVariant(u"South"_s) << QVariant(u"North"_s) << QString();
    // With no entry to protect, a follower's tag is good enough to name the group.
    QTest::newRow("follower's tag names an unknown group")
        << Registry {}
        << Record { { u"mode"_s, u"slave"_s }, { u"group_id"_s, GROUP_239_1_2_3 }, { u"group_name"_s, u"South"_s } }
        << QVariant(GROUP_239_1_2_3) << QVariant(u"South"_s) << QVariant(u"South"_s)
        << u"[dev 127.0.0.1] Update group name: [4009820675] South"_s;
    QTest::newRow("follower without tag takes the registry's name")
        << Registry { { GROUP_239_1_2_3, u"North"_s } }
        << Record { { u"mode"_s, u"slave"_s }, { u"group_id"_s, GROUP_239_1_2_3 }, { u"group_name"_s, QVariant() } }
        << QVariant(GROUP_239_1_2_3) << QVariant(u"North"_s) << QVariant(u"North"_s) << QString();
    // The entry exists with no name, so neither the placeholder nor a log line is due. The empty
    // tag ends up as null in the record, not as an empty string.
    QTest::newRow("a group without a name yet counts as known")
        << Registry { { GROUP_239_1_2_3, std::nullopt } }
        << Record { { u"mode"_s, u"slave"_s }, { u"group_id"_s, GROUP_239_1_2_3 }, { u"group_name"_s, u""_s } }
        << QVariant(GROUP_239_1_2_3) << QVariant() << QVariant() << QString();
    // Here group_name is absent rather than null, and the result is the same as for a master
    // without a tag.
    QTest::newRow("follower of an unknown group without tag")
        << Registry {} << Record { { u"mode"_s, u"slave"_s }, { u"group_id"_s, GROUP_239_1_2_3 } }
        << QVariant(GROUP_239_1_2_3) << QVariant() << QVariant(u"Group 239.1.2.3"_s) << placeholder;
    // The id -1 must end as null, and no registry entry may appear for it.
    QTest::newRow("Independent clears the group id")
        << Registry {} << Record { { u"mode"_s, u"Independent"_s }, { u"group_id"_s, qint64(-1) } } << QVariant()
        << QVariant() << missing << QString();
    // Without multicastIP there is nothing to derive an id from, so the incoming group_id stands
    // and the record takes "East". The marker selects the key comparison in mergeGroups: the
    // registry must hold the same ids as before.
    QTest::newRow("master without multicast address keeps the merged id")
        << Registry { { GROUP_239_1_2_4, u"East"_s } }
        << Record { { u"mode"_s, u"master"_s }, { u"group_id"_s, GROUP_239_1_2_4 } } << QVariant(GROUP_239_1_2_4)
        << QVariant(u"East"_s) << missing << QString();
    QTest::newRow("no group id, no bookkeeping")
        << Registry {} << Record { { u"mode"_s, u"master"_s }, { u"group_name"_s, u"North"_s } } << QVariant()
        << QVariant(u"North"_s) << missing << QString();
}

void TestM7Device::mergeGroups()
{
    QFETCH(Registry, registry);
    QFETCH(Record, incoming);
    QFETCH(QVariant, groupId);
    QFETCH(QVariant, recordName);
    QFETCH(QVariant, registryName);
    QFETCH(QString, logLine);

    // A nullopt name still registers the id, which the row with a nameless group relies on.
    for (const auto &[id, name] : registry)
        deviceGroups().store(id, name);
    // Taken before the merge, for the rows in which the set of known groups must not change.
    const std::vector<GroupId> keysBefore = deviceGroups().keys();
    // No lamp is contacted by a merge; the address only names the device in its log lines.
    const std::unique_ptr<M7Device> lamp = std::make_unique<M7Device>(
        77, Record { { u"mac_wifi_disco"_s, u"aa"_s }, { u"fw_ver"_s, u"1"_s }, { u"ip"_s, u"127.0.0.1"_s } });
    // Started after the registry is filled and the lamp is built, so that only lines written by
    // the merge are captured.
    StdoutCapture capture;
    lamp->set_device_info(incoming);

    QCOMPARE(lamp->value(u"group_id"_s), groupId);
    QCOMPARE(lamp->value(u"group_name"_s), recordName);
    // Without a valid id there is no entry to look up, so those rows check that no group was added
    // or removed.
    if (groupId.isValid() && registryName != QVariant(u"missing"_s)) {
        QVERIFY(deviceGroups().contains(groupId.toLongLong()));
        QCOMPARE(groupName(deviceGroups().get(groupId.toLongLong())), registryName);
    } else {
        QCOMPARE(deviceGroups().keys(), keysBefore);
    }
    // Other log lines are ignored, but the whole filtered list is compared: a rename logged twice
    // fails as well.
    const QStringList updates = capture.lines().filter(u"Update group name"_s);
    QCOMPARE(updates, logLine.isEmpty() ? QStringList() : QStringList { logLine });
}

// A status describes a lamp that is reachable, so it survives a merge while the lamp is seen or
// updating and is dropped while it is missing or rebooting.
void TestM7Device::mergeClearsStatus_data()
{
    QTest::addColumn<DeviceStates>("state");
    QTest::addColumn<QVariant>("status");
    QTest::newRow("seen") << DeviceStates::SEEN << QVariant(u"OK"_s);
    QTest::newRow("updating") << DeviceStates::UPDATING << QVariant(u"OK"_s);
    QTest::newRow("missing") << DeviceStates::MISSING << QVariant();
    QTest::newRow("rebooting") << DeviceStates::REBOOTING << QVariant();
}

void TestM7Device::mergeClearsStatus()
{
    QFETCH(DeviceStates, state);
    QFETCH(QVariant, status);
    M7Device lamp(77, Record { { u"mac_wifi_disco"_s, u"aa"_s }, { u"fw_ver"_s, u"1"_s }, { u"status"_s, u"OK"_s } });
    lamp.setState(state);
    // The incoming record has no status, so the device state alone decides whether the old "OK"
    // stays; uptime shows that the merge itself takes place in each state.
    lamp.set_device_info(Record { { u"uptime"_s, u"5"_s } });
    QCOMPARE(lamp.value(u"status"_s), status);
    QCOMPARE(lamp.value(u"uptime"_s), QVariant(u"5"_s));
}

// The number picks the argument list in reboot(). The second argument wins: with it set the type
// is "safe" whatever the first one is; otherwise true, the default, gives "new" and false gives
// "same".
void TestM7Device::reboot_data()
{
    QTest::addColumn<int>("call");
    QTest::addColumn<QString>("type");
    QTest::newRow("defaults") << 0 << u"new"_s;
    QTest::newRow("safe") << 1 << u"safe"_s;
    QTest::newRow("without command") << 2 << u"same"_s;
    QTest::newRow("safe without command") << 3 << u"safe"_s;
}

void TestM7Device::reboot()
{
    QFETCH(int, call);
    QFETCH(QString, type);
    LampHttpServer fixture;
    QVERIFY(fixture.listening());
    fixture.serve(u"config.cgi"_s, LampHttpServer::ok("OK"));
    const auto lamp = makeLamp(fixture);
    StdoutCapture capture;
    switch (call) {
    case 0:
        lamp->reboot();
        break;
    case 1:
        lamp->reboot(true, true);
        break;
    case 2:
        lamp->reboot(false);
        break;
    default:
        lamp->reboot(false, true);
        break;
    }
    // Comparing the whole list also rules out a second request, such as a repeated reboot.
    QCOMPARE(fixture.requests(), QStringList { u"/config.cgi?action=reboot&type="_s + type });
    QCOMPARE(lamp->state(), DeviceStates::REBOOTING);
    QVERIFY(capture.lines().contains(u"[dev "_s + fixture.hostAndPort() + u"] Reboot"_s));
}

// A tag the lamp already has must be changed with edittag and oldkey, a new one created with
// addtag. The record decides which: group_id for the key Group, name for the key Name.
void TestM7Device::setTag_data()
{
    QTest::addColumn<Record>("record");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("query");

    QTest::newRow("group of a grouped lamp") << Record { { u"group_id"_s, GROUP_239_1_2_3 } } << u"Group"_s
                                             << u"action=edittag&key=Group&value=N%201&oldkey=Group"_s;
    QTest::newRow("group of an independent lamp")
        << Record {} << u"Group"_s << u"action=addtag&key=Group&value=N%201"_s;
    // Id 0 counts as no group, just like a missing id, so the tag is added.
    QTest::newRow("group id 0") << Record { { u"group_id"_s, qint64(0) } } << u"Group"_s
                                << u"action=addtag&key=Group&value=N%201"_s;
    QTest::newRow("name of a named lamp")
        << Record { { u"name"_s, u"Bench"_s } } << u"Name"_s << u"action=edittag&key=Name&value=N%201&oldkey=Name"_s;
    QTest::newRow("name of a lamp with empty name")
        << Record { { u"name"_s, u""_s } } << u"Name"_s << u"action=addtag&key=Name&value=N%201"_s;
    // For other keys the record can't tell whether the tag exists, so addtag is sent even though
    // name and group are both set.
    QTest::newRow("other key") << Record { { u"name"_s, u"Bench"_s }, { u"group_id"_s, GROUP_239_1_2_3 } } << u"Row"_s
                               << u"action=addtag&key=Row&value=N%201"_s;
}

void TestM7Device::setTag()
{
    QFETCH(Record, record);
    QFETCH(QString, key);
    QFETCH(QString, query);
    LampHttpServer fixture;
    QVERIFY(fixture.listening());
    const auto lamp = makeLamp(fixture, record);
    QList<M7Device *> called;
    QList<long> statuses;
    // The lamp does not take it (404): the callback runs all the same, given the failed reply.
    lamp->set_tag(key, u"N 1"_s, [&called, &statuses](M7Device *device, const LampReply<> &reply) {
        called << device;
        if (reply.failed())
            statuses << reply.status;
    });
    // No event loop runs between the call and these checks, so the request and the callback must
    // be finished when set_tag returns.
    QCOMPARE(fixture.requests(), QStringList { u"/config.cgi?"_s + query });
    QCOMPARE(called, QList<M7Device *> { lamp.get() });
    QCOMPARE(statuses, QList<long> { 404 });
}

void TestM7Device::wifiConfig_data()
{
    QTest::addColumn<bool>("answers");
    QTest::newRow("answered") << true;
    QTest::newRow("unanswered") << false;
}

void TestM7Device::wifiConfig()
{
    QFETCH(bool, answers);
    LampHttpServer fixture;
    QVERIFY(fixture.listening());
    fixture.serve(u"config.cgi"_s, answers ? LampHttpServer::ok("OK") : LampHttpServer::dropped());
    // The old network values are there to show, in either branch, whether the command replaced
    // them.
    const auto lamp = makeLamp(fixture, Record { { u"wifi_ssid"_s, u"Old"_s }, { u"wifi_status"_s, u"Connected"_s } });
    lamp->setState(DeviceStates::SEEN);
    lamp->set_wifi_config(u"Barn & Co"_s, u"secret"_s, u"WPA2"_s);

    // The name is escaped for markup first and percent-encoded second: "&" becomes "&amp;" and
    // then "%26amp%3B". The reverse order would give a different query. The encryption name is
    // sent in lower case.
    QCOMPARE(fixture.requests(),
             QStringList { u"/config.cgi?action=wifi&ssid=Barn%20%26amp%3B%20Co&enc=wpa2&pass=secret"_s });
    // An answer leaves the state and the record alone. No answer is taken as the lamp changing
    // networks: it counts as missing with 3 retries, and the record already shows the new name and
    // "connecting".
    if (answers) {
        QCOMPARE(lamp->state(), DeviceStates::SEEN);
        QCOMPARE(lamp->retries(), 0);
        QCOMPARE(lamp->value(u"wifi_ssid"_s), QVariant(u"Old"_s));
        QCOMPARE(lamp->value(u"wifi_status"_s), QVariant(u"Connected"_s));
    } else {
        QCOMPARE(lamp->state(), DeviceStates::MISSING);
        QCOMPARE(lamp->retries(), 3);
        QCOMPARE(lamp->value(u"wifi_ssid"_s), QVariant(u"Barn & Co"_s));
        QCOMPARE(lamp->value(u"wifi_status"_s), QVariant(u"connecting"_s));
        QCOMPARE(lamp->get_status_text(), u"Retries left: 3"_s);
    }
}

// The HTTP status decides, not the body: an empty 200 reply is as good as "OK", while a 500 is a
// refusal and a closed connection is no answer at all.
void TestM7Device::factorySettings_data()
{
    QTest::addColumn<LampHttpServer::Reply>("reply");
    QTest::addColumn<LampOutcome>("outcome");
    QTest::newRow("OK") << LampHttpServer::ok("OK") << LampOutcome::Answered;
    QTest::newRow("empty body") << LampHttpServer::ok("") << LampOutcome::Answered;
    QTest::newRow("error status") << LampHttpServer::status(500, "ERROR") << LampOutcome::Failed;
    QTest::newRow("closed unanswered") << LampHttpServer::dropped() << LampOutcome::Unanswered;
}

// Only a lamp that took the command restarts and is waited for; the window
// tells a lamp that refused from one that did not answer by the reply.
void TestM7Device::factorySettings()
{
    QFETCH(LampHttpServer::Reply, reply);
    QFETCH(LampOutcome, outcome);
    const bool taken = outcome == LampOutcome::Answered;
    LampHttpServer fixture;
    QVERIFY(fixture.listening());
    fixture.serve(u"config.cgi"_s, reply);
    const auto lamp = makeLamp(fixture);
    // Starting from SEEN makes an unwanted change to REBOOTING visible in the rows where the
    // command isn't taken.
    lamp->setState(DeviceStates::SEEN);
    QCOMPARE(lamp->set_factory_settings().outcome, outcome);
    QCOMPARE(fixture.requests(), QStringList { u"/config.cgi?action=factoryreset"_s });
    QCOMPARE(lamp->state(), taken ? DeviceStates::REBOOTING : DeviceStates::SEEN);
}

// The callback column says whether the call is given a callback, which must then run exactly once.
// Only the factory reset may change the state.
void TestM7Device::commands_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("target");
    QTest::addColumn<DeviceStates>("state");
    QTest::addColumn<bool>("callback");

    QTest::newRow("intensities") << Operation::Intensities << u"/intensity.cgi?int=0:500:1000"_s << DeviceStates::SEEN
                                 << true;
    QTest::newRow("follower") << Operation::Dependency << u"/config.cgi?action=dependency&value=slave&ip=239.1.2.3"_s
                              << DeviceStates::SEEN << true;
    // With an empty address the ip parameter is left out altogether, not sent empty.
    QTest::newRow("independent") << Operation::DependencyWithoutAddress
                                 << u"/config.cgi?action=dependency&value=independent"_s << DeviceStates::SEEN << true;
    QTest::newRow("delete tag") << Operation::DeleteTag << u"/config.cgi?action=deletetag&key=Group"_s
                                << DeviceStates::SEEN << true;
    QTest::newRow("delete schedule") << Operation::DeleteSchedule << u"/schedule.cgi?action=terminate"_s
                                     << DeviceStates::SEEN << false;
    // The first list item becomes the time; the remaining ones are joined with colons as
    // intensities.
    QTest::newRow("schedule entry") << Operation::ScheduleEntry
                                    << u"/schedule.cgi?action=set&ind=-1&time=06:30:00&int=0:500:1000"_s
                                    << DeviceStates::SEEN << false;
    QTest::newRow("run schedule") << Operation::RunSchedule << u"/schedule.cgi?action=run&value=1"_s
                                  << DeviceStates::SEEN << false;
    QTest::newRow("factory settings") << Operation::FactorySettings << u"/config.cgi?action=factoryreset"_s
                                      << DeviceStates::REBOOTING << false;
}

void TestM7Device::commands()
{
    QFETCH(Operation, operation);
    QFETCH(QString, target);
    QFETCH(DeviceStates, state);
    QFETCH(bool, callback);
    LampHttpServer fixture;
    QVERIFY(fixture.listening());
    // Only config.cgi is served. The intensity and schedule requests are therefore refused, and
    // their rows check that a refusal changes no state and still runs a callback that was given.
    fixture.serve(u"config.cgi"_s, LampHttpServer::ok("OK"));
    const auto lamp = makeLamp(fixture);
    lamp->setState(DeviceStates::SEEN);
    int called = 0;
    const M7Device::Callback cb = [&called](M7Device *, const LampReply<> &) { ++called; };

    switch (operation) {
    case Operation::Intensities:
        // Numbers and numeric strings are mixed on purpose to show that both end up in the query
        // alike, as 0:500:1000.
        lamp->set_intensities(QVariantList { 0, u"500"_s, 1000 }, cb);
        break;
    case Operation::Dependency:
        lamp->set_dependency(u"slave"_s, u"239.1.2.3"_s, cb);
        break;
    case Operation::DependencyWithoutAddress:
        lamp->set_dependency(u"independent"_s, {}, cb);
        break;
    case Operation::DeleteTag:
        lamp->del_tag(u"Group"_s, cb);
        break;
    case Operation::DeleteSchedule:
        lamp->del_schedule();
        break;
    case Operation::ScheduleEntry:
        lamp->add_schedule_entry(QStringList { u"06:30:00"_s, u"0"_s, u"500"_s, u"1000"_s });
        break;
    case Operation::RunSchedule:
        lamp->runschedule(1);
        break;
    case Operation::FactorySettings:
        // The reply matters here, because only an accepted reset moves the lamp to REBOOTING, as
        // the row expects.
        QVERIFY(lamp->set_factory_settings().answered());
        break;
    }
    QCOMPARE(fixture.requests(), QStringList { target });
    QCOMPARE(lamp->state(), state);
    QCOMPARE(called, callback ? 1 : 0);
}

void TestM7Device::fetcherType()
{
    const DevicePtr lamp = makeDevicePtr(new M7Device(
        77, Record { { u"mac_wifi_disco"_s, u"aa"_s }, { u"fw_ver"_s, u"1"_s }, { u"ip"_s, u"10.9.0.20:8080"_s } }));
    ResponseQueue queue;
    // The caller owns the returned fetcher. Declared after the lamp and the queue, it is destroyed
    // before them.
    const std::unique_ptr<GenericInfoFetcher> fetcher(lamp->get_info(&queue, nullptr));
    QVERIFY(qobject_cast<InfoFetcher *>(fetcher.get()));
    QCOMPARE(fetcher->ip(), u"10.9.0.20"_s);
    QCOMPARE(fetcher->device(), lamp);
}

// macField is the MAC as six raw bytes, the form in which the datagram names the lamp it is meant
// for.
void TestM7Device::networkConfig_data()
{
    QTest::addColumn<Record>("macs");
    QTest::addColumn<bool>("dhcp");
    QTest::addColumn<QByteArray>("macField");

    // The documents' MAC ends in 99 and discovery's in 55; discovery's has to win.
    QTest::newRow("fixed address, wired MAC from discovery")
        << Record { { u"mac_enet"_s, u"00:11:22:33:44:99"_s } } << false << QByteArray::fromHex("001122334455");
    QTest::newRow("DHCP") << Record {} << true << QByteArray::fromHex("001122334455");
    // The Wi-Fi MAC ending in 56 must be passed over in favour of the documents' wired one, which
    // is also accepted without colons.
    QTest::newRow("only the documents' wired MAC") << Record { { u"mac_eth_disco"_s, QVariant() },
                                                               { u"mac_wifi_disco"_s, u"00:11:22:33:44:56"_s },
                                                               { u"mac_enet"_s, u"0011223344AA"_s } }
                                                   << false << QByteArray::fromHex("0011223344aa");
    QTest::newRow("discovery's MAC names no lamp: the documents' one")
        << Record { { u"mac_eth_disco"_s, u"ffffffffffff"_s }, { u"mac_enet"_s, u"0011223344AA"_s } } << false
        << QByteArray::fromHex("0011223344aa");
}

void TestM7Device::networkConfig()
{
    // Skipping keeps the broadcast off the real network of the machine that runs the tests.
    if (!m_isolated)
        QSKIP("needs a private network namespace (root and unshare)");
    QFETCH(Record, macs);
    QFETCH(bool, dhcp);
    QFETCH(QByteArray, macField);

    QUdpSocket listener;
    // Bound before the command is sent, since a datagram that arrives with no socket on the port
    // is lost. ShareAddress lets other sockets use the port as well.
    QVERIFY(listener.bind(QHostAddress::AnyIPv4, Abc321Protocol::UDP_PORT, QUdpSocket::ShareAddress));
    LampHttpServer fixture;
    QVERIFY(fixture.listening());
    const auto lamp = makeLamp(fixture, macs);
    const QString oldIp = fixture.hostAndPort();
    lamp->setState(DeviceStates::SEEN);
    // A second lamp server on the address being assigned, so that a request sent there too early
    // would be recorded instead of just failing.
    LampHttpServer newHome(u"10.9.0.77"_s, 80);
    QVERIFY(newHome.listening());

    lamp->set_network_config(dhcp, u"10.9.0.77"_s, u"255.255.255.0"_s, u"10.9.0.1"_s, u"10.9.0.2"_s, u"10.9.0.3"_s);

    QVERIFY(listener.hasPendingDatagrams() || listener.waitForReadyRead(2000));
    const QByteArray datagram = listener.receiveDatagram().data();
    // The fixed addresses are sent with DHCP too; only the DHCP element differs between the rows.
    const QByteArray document = "<QuorvDevice>\r\n<DHCP>" + QByteArray(dhcp ? "true" : "false")
        + "</DHCP>\r\n<IPAddress>10.9.0.77</IPAddress>\r\n<NetMask>255.255.255.0</NetMask>\r\n"
          "<Gateway>10.9.0.1</Gateway>\r\n<DNS1>10.9.0.2</DNS1>\r\n<DNS2>10.9.0.3</DNS2>\r\n</QuorvDevice>\r\n";
    // Bytes 0 to 5 hold the tag, 6 to 11 the MAC, byte 12 the value 0x04, and the document starts
    // at byte 16. Bytes 13 to 15 are not checked.
    QCOMPARE(datagram.left(6), QByteArray("ABC321"));
    QCOMPARE(datagram.mid(6, 6).toHex(), macField.toHex());
    QCOMPARE(quint8(datagram.at(12)), quint8(0x04));
    QCOMPARE(datagram.mid(16), document);

    QCOMPARE(lamp->state(), DeviceStates::REBOOTING);
    // The lamp may refuse the move (another lamp has the address): the record
    // keeps its address until the lamp's discovery reply comes from elsewhere.
    QCOMPARE(lamp->value(u"ip"_s).toString(), oldIp);
    QCOMPARE(lamp->lamp_api().ip(), oldIp);
    // A further command shows which address is really in use: it must reach the old server, and
    // the new one must see nothing.
    lamp->reboot();
    QCOMPARE(fixture.count(u"config.cgi"_s), 1);
    QCOMPARE(newHome.count(u"config.cgi"_s), 0);
}

void TestM7Device::networkConfigWithoutLampMac_data()
{
    QTest::addColumn<Record>("macs");
    QTest::newRow("none") << Record { { u"mac_enet"_s, u""_s } };
    // A document may name the all-lamps address, with or without colons.
    QTest::newRow("all-ones") << Record { { u"mac_enet"_s, u"ffffffffffff"_s } };
    QTest::newRow("all-ones with colons") << Record { { u"mac_enet"_s, u"FF:FF:FF:FF:FF:FF"_s } };
    // Zero lacks the group bit that marks multicast and broadcast addresses, so a test of that bit
    // alone would let it through.
    QTest::newRow("all-zero") << Record { { u"mac_enet"_s, u"00:00:00:00:00:00"_s } };
    // The lowest bit of the first byte marks a group address; 01 has it set, so this names no
    // single lamp.
    QTest::newRow("multicast") << Record { { u"mac_enet"_s, u"01:00:5E:00:00:01"_s } };
}

void TestM7Device::networkConfigWithoutLampMac()
{
    if (!m_isolated)
        QSKIP("needs a private network namespace (root and unshare)");
    QFETCH(Record, macs);
    QUdpSocket listener;
    QVERIFY(listener.bind(QHostAddress::AnyIPv4, Abc321Protocol::UDP_PORT, QUdpSocket::ShareAddress));
    // The Wi-Fi MAC is valid on purpose: it must not stand in for the unusable wired one.
    Record initial { { u"mac_wifi_disco"_s, u"00:11:22:33:44:56"_s },
                     { u"fw_ver"_s, u"1"_s },
                     { u"ip"_s, u"10.9.0.20"_s } };
    initial.merge(macs);
    M7Device lamp(77, initial);
    lamp.setState(DeviceStates::SEEN);
    // A datagram to no MAC or a group MAC would reconfigure every lamp: nothing may leave.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             lamp.set_network_config(false, u"10.9.0.77"_s, u"255.255.255.0"_s, u"10.9.0.1"_s,
                                                     u"10.9.0.2"_s, u"10.9.0.3"_s));
    // False after 300 ms means that no datagram arrived. The exception alone wouldn't prove it, as
    // it could be thrown after sending.
    QVERIFY(!listener.waitForReadyRead(300));
    QCOMPARE(lamp.state(), DeviceStates::SEEN);
    QCOMPARE(lamp.value(u"ip"_s), QVariant(u"10.9.0.20"_s));
}

void TestM7Device::networkConfigBadMac()
{
    if (!m_isolated)
        QSKIP("needs a private network namespace (root and unshare)");
    // Three bytes can't fill the six-byte MAC field. Unlike the all-ones address, this value comes
    // with no documents' MAC to fall back on, so the call has to throw.
    M7Device lamp(
        77, Record { { u"mac_eth_disco"_s, u"00:11:22"_s }, { u"fw_ver"_s, u"1"_s }, { u"ip"_s, u"10.9.0.20"_s } });
    lamp.setState(DeviceStates::SEEN);
    // The datagram layer's refusal reaches the caller; nothing changes.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             lamp.set_network_config(false, u"10.9.0.77"_s, u"255.255.255.0"_s, u"10.9.0.1"_s,
                                                     u"10.9.0.2"_s, u"10.9.0.3"_s));
    QCOMPARE(lamp.state(), DeviceStates::SEEN);
    QCOMPARE(lamp.value(u"ip"_s), QVariant(u"10.9.0.20"_s));
}

int main(int argc, char **argv)
{
    // The network configuration is broadcast; that only happens on a veth pair
    // of a namespace of our own. The lamp web servers are loopback fixtures.
    const bool isolated =
        TestNetns::enter(argc, argv,
                         u"ip link add v0 type veth peer name v1; "
                         "ip addr add 10.9.0.5/24 brd + dev v0; ip addr add 10.9.0.77/24 dev v0; ip link set v0 up; "
                         "ip link set v1 up; ip route add default dev v0"_s);
    // Created only after the namespace is entered, so that sockets opened by the tests belong to
    // it.
    QCoreApplication app(argc, argv);
    TestM7Device test(isolated);
    return QTest::qExec(&test, argc, argv);
}

#include "test_m7_device.moc"
