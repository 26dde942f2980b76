// The pre-flight of a commissioning plan against a small registry: every class
// a row can get, each check a cell goes through, conflicts and duplicates
// between rows, and the plans that are refused whole.
#include "core/commissioning/commissioning_plan.h"
#include "core/commissioning/csv_codec.h"
#include "core/commissioning/plan_preflight.h"
#include "core/lamps/device_groups.h"
#include "core/lamps/m7_utils.h"
#include "core/record_fields.h"
#include "tree_test_device.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The group address that lamps 2 and 3 share. init() and fleet() both derive the group id from it,
// which ties the stored name "Row 1" to those two lamps.
const QString ROW1 = u"239.1.0.1"_s;

// Puts the values into a QVariantList as text, the form in which the lamps built here hold their
// wavelengths and intensities.
QVariantList channels(const QStringList &values)
{
    QVariantList list;
    for (const QString &v : values)
        list << v;
    return list;
}

// A wired lamp with four channels; `extra` overrides or adds fields.
DevicePtr wiredLamp(int n, const QString &name, std::initializer_list<Record::Entry> extra = {})
{
    // The number n fills the serial, the last part of the address and the last pair of the MAC.
    // The MAC is padded to two digits, so 5 gives 05; n should stay between 1 and 99, since 100
    // would make three digits.
    const QString ip = u"10.0.1.%1"_s.arg(n);
    DevicePtr lamp = makeLamp(n,
                              { { Field::hardware_id, u"SN-%1"_s.arg(n) },
                                { Field::serial_nr, u"SN-%1"_s.arg(n) },
                                { Field::name, name },
                                { Field::mac_eth_disco, u"64:1A:22:00:00:%1"_s.arg(n, 2, 10, QChar(u'0')) },
                                { Field::mac_enet, u"64:1a:22:00:00:%1"_s.arg(n, 2, 10, QChar(u'0')) },
                                { Field::ip, ip },
                                { Field::ip_enet, ip },
                                { Field::ip_eth_disco, ip },
                                { Field::use_dhcp, false },
                                { Field::netmask, u"255.255.0.0"_s },
                                { Field::gateway, u"10.0.0.2"_s },
                                { Field::dns, QStringList { u"10.0.0.2"_s, u"0.0.0.0"_s } },
                                { Field::mode, u"independent"_s },
                                { Field::wavelengths, channels({ u"450"_s, u"660"_s, u"735"_s, u"5700"_s }) },
                                { Field::intensities, channels({ u"100"_s, u"200"_s, u"300"_s, u"400"_s }) } });
    // Applied after the defaults, so an extra entry wins: lamp 2 starts as independent and ends as
    // slave.
    for (const auto &[key, value] : extra)
        lamp->setValue(key, value);
    return lamp;
}

QList<DevicePtr> fleet()
{
    // The records of lamps 2 and 3 carry this id and no group name, so their group can be named
    // only through the store that init() fills.
    const qint64 row1 = group_ip_to_id(ROW1);
    return {
        wiredLamp(1, u"North 1"_s),
        // A follower and the leader of "Row 1".
        wiredLamp(2, u"Row 1 B"_s,
                  { { Field::mode, u"slave"_s }, { Field::master_ip, ROW1 }, { Field::group_id, row1 } }),
        wiredLamp(3, u"Row 1 A"_s,
                  { { Field::mode, u"master"_s }, { Field::multicastIP, ROW1 }, { Field::group_id, row1 } }),
        // Seen over Wi-Fi only: no wired MAC for a network datagram.
        makeLamp(4,
                 { { Field::hardware_id, u"SN-4"_s },
                   { Field::serial_nr, u"SN-4"_s },
                   { Field::name, u"Cart"_s },
                   { Field::mac_eth_disco, QVariant() },
                   { Field::mac_wifi_disco, u"64:1A:22:00:01:04"_s },
                   { Field::ip, u"10.0.2.4"_s },
                   { Field::ip_wifi, u"10.0.2.4"_s },
                   { Field::mode, u"independent"_s } }),
        // On DHCP, reporting a mask a fixed address could not use.
        wiredLamp(5, u"Bench A"_s, { { Field::use_dhcp, true }, { Field::netmask, u"255.255.255"_s } }),
    };
}

// The common path of the table-driven slots: the first list is the header, the others are plan
// rows. Slots that look at the plan itself build it directly.
PlanPreflight preflight(const QList<QStringList> &rows, const QList<DevicePtr> &lamps)
{
    const CommissioningPlan plan = CommissioningPlan::fromRows(rows);
    return PlanPreflight(plan, lamps);
}

// What a test compares: the changes of a change row, the reason of the others.
QString detail(const PlanRow &row)
{
    // The reason is empty for an unchanged row, so such a row compares equal to an empty string.
    if (row.kind != PlanRowClass::Change)
        return row.reason;
    QStringList changes;
    for (const PlanChange &c : row.changes)
        changes << u"%1: %2 → %3"_s.arg(c.column, c.before, c.after);
    return changes.join(u"; "_s);
}

} // namespace

// Each case builds a CommissioningPlan from rows or CSV bytes, most then run PlanPreflight against
// m_lamps, and the resulting kinds, changes and reasons are compared. The tables depend on the
// names, addresses and modes set in fleet(), so a change there must be carried through to the
// expected texts.
class TestPlanPreflight : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before every table row. The lamps are rebuilt each time because
    // written_names_read_back() renames one of them, and the group store is shared state that
    // outlives a slot.
    void init()
    {
        deviceGroups().reset();
        deviceGroups().store(group_ip_to_id(ROW1), u"Row 1"_s);
        m_lamps = fleet();
    }

    void one_row_data();
    void one_row();
    void between_rows_data();
    void between_rows();
    void refused_whole_data();
    void refused_whole();
    void unknown_columns_are_read_past();
    void csv_file_data();
    void csv_file();
    void written_names_read_back_data();
    void written_names_read_back();

private:
    // In the order of fleet(): the first entry is SN-1, which written_names_read_back() relies on.
    QList<DevicePtr> m_lamps;
};

void TestPlanPreflight::one_row_data()
{
    QTest::addColumn<QStringList>("header");
    QTest::addColumn<QStringList>("cells");
    QTest::addColumn<PlanRowClass>("kind");
    // The changes of a change row ("column: old → new; …"), else the start of the reason.
    QTest::addColumn<QString>("expected");

    const QStringList nameHeader { u"serial"_s, u"name"_s };
    QTest::newRow("same name") << nameHeader << QStringList { u"SN-1"_s, u"North 1"_s } << PlanRowClass::Unchanged
                               << QString();
    QTest::newRow("rename") << nameHeader << QStringList { u"SN-1"_s, u"Bay 7"_s } << PlanRowClass::Change
                            << u"name: North 1 → Bay 7"_s;
    // Keys are matched without regard to case, so sn-1 finds SN-1.
    QTest::newRow("key in other case") << nameHeader << QStringList { u"sn-1"_s, u"Bay 7"_s } << PlanRowClass::Change
                                       << u"name: North 1 → Bay 7"_s;
    // The equals sign, the quotes and the line break are accepted and reach the change untouched,
    // while the angle brackets two rows further down are refused.
    QTest::newRow("hostile name kept as written") << nameHeader << QStringList { u"SN-1"_s, u"=cmd; \"x\"\n2"_s }
                                                  << PlanRowClass::Change << u"name: North 1 → =cmd; \"x\"\n2"_s;
    // An empty cell means leave it as it is; a plan cannot clear a name this way.
    QTest::newRow("empty name cell keeps the name")
        << nameHeader << QStringList { u"SN-1"_s, QString() } << PlanRowClass::Unchanged << QString();
    QTest::newRow("name the lamp cannot hold")
        << nameHeader << QStringList { u"SN-1"_s, u"Bay <7>"_s } << PlanRowClass::Invalid << u"name: "_s;
    QTest::newRow("unknown serial") << nameHeader << QStringList { u"SN-99"_s, u"X"_s } << PlanRowClass::UnknownLamp
                                    << u"no lamp with serial SN-99"_s;
    // An empty key is an invalid row and not an unknown lamp, because there was nothing to look
    // up.
    QTest::newRow("empty key") << nameHeader << QStringList { QString(), u"X"_s } << PlanRowClass::Invalid
                               << u"serial: empty"_s;
    // Cells missing at the end of a row count as empty ones, so the name is left alone.
    QTest::newRow("row shorter than header")
        << nameHeader << QStringList { u"SN-1"_s } << PlanRowClass::Unchanged << QString();

    const QStringList macHeader { u"mac"_s, u"name"_s };
    // The key is compared without its separator style or case: 64-1a-22-00-00-01 finds the lamp
    // that reports 64:1A:22:00:00:01.
    QTest::newRow("mac key, dashes and case") << macHeader << QStringList { u"64-1a-22-00-00-01"_s, u"Bay 7"_s }
                                              << PlanRowClass::Change << u"name: North 1 → Bay 7"_s;
    // Lamp 4 has no wired MAC, so the lookup must also go through the Wi-Fi address.
    QTest::newRow("wifi mac key") << macHeader << QStringList { u"64:1A:22:00:01:04"_s, u"Cart 2"_s }
                                  << PlanRowClass::Change << u"name: Cart → Cart 2"_s;
    QTest::newRow("unknown mac") << macHeader << QStringList { u"64:1A:22:00:09:09"_s, u"X"_s }
                                 << PlanRowClass::UnknownLamp << u"no lamp with mac"_s;

    const QStringList groupHeader { u"serial"_s, u"group"_s };
    // "Independent lamps" is the text a change shows for a lamp without a group.
    QTest::newRow("join a group") << groupHeader << QStringList { u"SN-1"_s, u"Row 1"_s } << PlanRowClass::Change
                                  << u"group: Independent lamps → Row 1"_s;
    // Row 9 is not in the group store. An unknown name is accepted as a group to be made, so a
    // misspelt one is not reported as an error.
    QTest::newRow("new group") << groupHeader << QStringList { u"SN-1"_s, u"Row 9"_s } << PlanRowClass::Change
                               << u"group: Independent lamps → Row 9"_s;
    QTest::newRow("leave a group") << groupHeader << QStringList { u"SN-2"_s, u"independent"_s } << PlanRowClass::Change
                                   << u"group: Row 1 → Independent lamps"_s;
    QTest::newRow("already in the group")
        << groupHeader << QStringList { u"SN-2"_s, u"Row 1"_s } << PlanRowClass::Unchanged << QString();
    // Both "independent" and the displayed text "Independent lamps" mean no group, so neither can
    // serve as the name of a group.
    QTest::newRow("independent stays") << groupHeader << QStringList { u"SN-1"_s, u"Independent lamps"_s }
                                       << PlanRowClass::Unchanged << QString();
    // The cell is not empty, yet nothing in it counts as part of a name. It is reported as blank
    // instead of being passed over like an empty name cell.
    QTest::newRow("blank group name") << groupHeader << QStringList { u"SN-1"_s, u"<|>"_s } << PlanRowClass::Invalid
                                      << u"group: the group name is blank"_s;
    QTest::newRow("group name the tag cannot hold")
        << groupHeader << QStringList { u"SN-1"_s, u"Row <2>"_s } << PlanRowClass::Invalid << u"group: "_s;

    const QStringList intsHeader { u"serial"_s, u"intensities"_s };
    QTest::newRow("same intensities") << intsHeader << QStringList { u"SN-1"_s, u"100:200:300:400"_s }
                                      << PlanRowClass::Unchanged << QString();
    // Both ends of the range are allowed, 0 and 1000; the row "above 1000" shows that 1001 is the
    // first value refused.
    QTest::newRow("new intensities") << intsHeader << QStringList { u"SN-1"_s, u"0:500:1000:0"_s }
                                     << PlanRowClass::Change << u"intensities: 100:200:300:400 → 0:500:1000:0"_s;
    // One value is needed for each channel of the lamp, and a short list is not filled up: 3
    // values against 4 channels is an error.
    QTest::newRow("too few channels") << intsHeader << QStringList { u"SN-1"_s, u"1:2:3"_s } << PlanRowClass::Invalid
                                      << u"intensities: 3 values for a lamp with 4 channels"_s;
    QTest::newRow("above 1000") << intsHeader << QStringList { u"SN-1"_s, u"1:1001:3:4"_s } << PlanRowClass::Invalid
                                << u"intensities: \"1001\" is not a whole number"_s;
    QTest::newRow("not a number") << intsHeader << QStringList { u"SN-1"_s, u"1:2:x:4"_s } << PlanRowClass::Invalid
                                  << u"intensities: \"x\" is not a whole number"_s;
    QTest::newRow("negative") << intsHeader << QStringList { u"SN-1"_s, u"-1:2:3:4"_s } << PlanRowClass::Invalid
                              << u"intensities: \"-1\""_s;
    // An empty place between two colons is a wrong value. It does not mean that the channel keeps
    // its level, as an empty cell would for the whole column.
    QTest::newRow("empty channel") << intsHeader << QStringList { u"SN-1"_s, u"1::3:4"_s } << PlanRowClass::Invalid
                                   << u"intensities: \"\""_s;
    QTest::newRow("lamp without channels")
        << intsHeader << QStringList { u"SN-4"_s, u"1"_s } << PlanRowClass::Invalid << u"intensities: the lamp"_s;
    // A follower's own light is refused while the leader's, in the next row, is accepted, although
    // both are in the same group.
    QTest::newRow("follower's light") << intsHeader << QStringList { u"SN-2"_s, u"0:0:0:0"_s } << PlanRowClass::Invalid
                                      << u"intensities: a lamp in a group"_s;
    QTest::newRow("leader's light") << intsHeader << QStringList { u"SN-3"_s, u"0:0:0:0"_s } << PlanRowClass::Change
                                    << u"intensities: 100:200:300:400 → 0:0:0:0"_s;
    // The light is judged by the group the row leads to and not by the present one: SN-1 is
    // independent now but refused because it joins Row 1. The next row is the reverse, where SN-2
    // leaves its group and may then have its own light.
    QTest::newRow("light of a lamp that joins a group") << QStringList { u"serial"_s, u"group"_s, u"intensities"_s }
                                                        << QStringList { u"SN-1"_s, u"Row 1"_s, u"0:0:0:0"_s }
                                                        << PlanRowClass::Invalid << u"intensities: a lamp in a group"_s;
    QTest::newRow("follower leaves, then its light")
        << QStringList { u"serial"_s, u"group"_s, u"intensities"_s }
        << QStringList { u"SN-2"_s, u"independent"_s, u"0:0:0:0"_s } << PlanRowClass::Change
        << u"group: Row 1 → Independent lamps; intensities: 100:200:300:400 → 0:0:0:0"_s;

    const QStringList netHeader { u"serial"_s, u"dhcp"_s, u"ip"_s, u"netmask"_s, u"gateway"_s, u"dns1"_s, u"dns2"_s };
    QTest::newRow("same network") << netHeader
                                  << QStringList { u"SN-1"_s,     u"false"_s,    u"10.0.1.1"_s, u"255.255.0.0"_s,
                                                   u"10.0.0.2"_s, u"10.0.0.2"_s, u"0.0.0.0"_s }
                                  << PlanRowClass::Unchanged << QString();
    // The empty cells stay out of the changes; only the address differs, and its old value comes
    // from the lamp.
    QTest::newRow("static address") << netHeader << QStringList { u"SN-1"_s, QString(), u"10.0.1.50"_s, QString(),
                                                                  QString(), QString(), QString() }
                                    << PlanRowClass::Change << u"ip: 10.0.1.1 → 10.0.1.50"_s;
    QTest::newRow("to dhcp leaves the addresses")
        << netHeader << QStringList { u"SN-1"_s, u"yes"_s, u"10.0.1.77"_s, QString(), QString(), QString(), QString() }
        << PlanRowClass::Change << u"dhcp: false → true"_s;
    QTest::newRow("dhcp neither") << netHeader << QStringList { u"SN-1"_s, u"maybe"_s, QString(), QString(),
                                                                QString(), QString(),  QString() }
                                  << PlanRowClass::Invalid << u"dhcp: \"maybe\""_s;
    QTest::newRow("part above 255") << netHeader << QStringList { u"SN-1"_s, QString(), u"10.0.1.300"_s, QString(),
                                                                  QString(), QString(), QString() }
                                    << PlanRowClass::Invalid << u"ip: \"10.0.1.300\""_s;
    QTest::newRow("half a mask") << netHeader << QStringList { u"SN-1"_s, QString(), QString(), u"255.255."_s,
                                                               QString(), QString(), QString() }
                                 << PlanRowClass::Invalid << u"netmask: \"255.255.\""_s;
    QTest::newRow("gateway with letters")
        << netHeader << QStringList { u"SN-1"_s, QString(), QString(), QString(), u"10.0.0.x"_s, QString(), QString() }
        << PlanRowClass::Invalid << u"gateway: "_s;
    QTest::newRow("bad name server") << netHeader << QStringList { u"SN-1"_s, QString(), QString(), QString(),
                                                                   QString(), QString(), u"8.8.8"_s }
                                     << PlanRowClass::Invalid << u"dns2: "_s;
    // SN-5 holds the mask 255.255.255, which does no harm while DHCP is on. Turning DHCP off would
    // put it to use, so the check must cover the settings that result and not just the cells
    // given.
    QTest::newRow("from DHCP to a fixed address, but the mask is half")
        << netHeader << QStringList { u"SN-5"_s, u"false"_s, QString(), QString(), QString(), QString(), QString() }
        << PlanRowClass::Invalid << u"network: Net mask needs a complete address"_s;
    // SN-4 has no wired MAC, but nothing would change, so the row passes. The MAC is asked for
    // only once there is something to send, as the row "no wired MAC" shows.
    QTest::newRow("a Wi-Fi lamp's empty wired settings repeated")
        << netHeader << QStringList { u"SN-4"_s, u"false"_s, QString(), QString(), QString(), QString(), QString() }
        << PlanRowClass::Unchanged << QString();
    // The comparison with the lamp's own value comes before the format check. The incomplete mask
    // 255.255.255 would be refused as a new value but passes as the present one, so an exported
    // inventory can be read back without errors.
    QTest::newRow("a bad cell equal to what the lamp holds")
        << netHeader
        << QStringList { u"SN-5"_s, QString(), QString(), u"255.255.255"_s, QString(), QString(), QString() }
        << PlanRowClass::Unchanged << QString();
    QTest::newRow("no wired MAC") << netHeader
                                  << QStringList { u"SN-4"_s,     u"false"_s, u"10.0.2.40"_s, u"255.255.0.0"_s,
                                                   u"10.0.0.2"_s, QString(),  QString() }
                                  << PlanRowClass::Invalid << u"network: no wired MAC"_s;
    QTest::newRow("address another lamp holds")
        << netHeader << QStringList { u"SN-1"_s, QString(), u"10.0.1.3"_s, QString(), QString(), QString(), QString() }
        << PlanRowClass::Conflict << u"ip 10.0.1.3 is held by Row 1 A"_s;
    // Addresses held over Wi-Fi count as taken too, not just the wired ones.
    QTest::newRow("Wi-Fi address another lamp holds")
        << netHeader << QStringList { u"SN-1"_s, QString(), u"10.0.2.4"_s, QString(), QString(), QString(), QString() }
        << PlanRowClass::Conflict << u"ip 10.0.2.4 is held by Cart"_s;
    // Checking goes on after the first wrong cell, and the reasons are joined with a semicolon in
    // column order.
    QTest::newRow("two cells wrong, both named")
        << netHeader << QStringList { u"SN-1"_s, QString(), u"10.0.1"_s, QString(), u"x"_s, QString(), QString() }
        << PlanRowClass::Invalid << u"ip: \"10.0.1\" is not a complete address such as 192.168.1.10; gateway: "_s;
}

void TestPlanPreflight::one_row()
{
    QFETCH(QStringList, header);
    QFETCH(QStringList, cells);
    QFETCH(PlanRowClass, kind);
    QFETCH(QString, expected);

    const PlanPreflight result = preflight({ header, cells }, m_lamps);
    QCOMPARE(result.rows().size(), 1);
    const PlanRow &row = result.rows().first();
    // Compares the names of the classes and not the enum values, so that a failure prints words.
    QCOMPARE(planRowClassText(row.kind), planRowClassText(kind));
    // Changes must match in full. For the other classes only the start of the reason is fixed,
    // which leaves the rest of the wording free to change.
    if (kind == PlanRowClass::Change || kind == PlanRowClass::Unchanged)
        QCOMPARE(detail(row), expected);
    else
        QVERIFY2(row.reason.startsWith(expected), qPrintable(row.reason));
    // The lamp is known for invalid and conflicting rows as well. It is null when the key is empty
    // or finds nothing.
    QCOMPARE(row.lamp != nullptr, kind != PlanRowClass::UnknownLamp && !row.key.isEmpty());
    QCOMPARE(result.count(kind), 1);
}

void TestPlanPreflight::between_rows_data()
{
    QTest::addColumn<QList<QStringList>>("plan");
    QTest::addColumn<QStringList>("kinds");
    // The start of each row's reason; empty for change and unchanged rows.
    QTest::addColumn<QStringList>("reasons");

    const QStringList header { u"serial"_s, u"name"_s, u"ip"_s };
    QTest::newRow("one lamp in two rows")
        << QList<QStringList> { header,
                                { u"SN-1"_s, u"A"_s, QString() },
                                { u"SN-3"_s, u"C"_s, QString() },
                                { u"sn-1"_s, u"B"_s, QString() } }
        << QStringList { u"duplicate key"_s, u"change"_s, u"duplicate key"_s }
        << QStringList { u"serial SN-1 is also on line 4"_s, QString(), u"serial sn-1 is also on line 2"_s };
    QTest::newRow("two rows, one address") << QList<QStringList> { header,
                                                                   { u"SN-1"_s, QString(), u"10.0.1.60"_s },
                                                                   { u"SN-3"_s, QString(), u"10.0.1.60"_s },
                                                                   { u"SN-2"_s, QString(), u"10.0.1.61"_s } }
                                           << QStringList { u"conflict"_s, u"conflict"_s, u"change"_s }
                                           << QStringList { u"ip 10.0.1.60 is also given on line 3"_s,
                                                            u"ip 10.0.1.60 is also given on line 2"_s, QString() };
    // SN-1 already has this address and its row changes nothing, so it is not drawn into the
    // conflict. Only SN-3 is stopped, and the reason names the holder instead of a line.
    QTest::newRow("an unchanged row keeps its address")
        << QList<QStringList> { header,
                                { u"SN-1"_s, QString(), u"10.0.1.1"_s },
                                { u"SN-3"_s, QString(), u"10.0.1.1"_s } }
        << QStringList { u"unchanged"_s, u"conflict"_s }
        << QStringList { QString(), u"ip 10.0.1.1 is held by North 1"_s };
    // A row with a single empty cell and a row with no cells are both dropped; neither becomes an
    // invalid row with an empty key.
    QTest::newRow("blank lines are no rows")
        << QList<QStringList> { header,
                                { u"SN-1"_s, u"A"_s, QString() },
                                { QString() },
                                {},
                                { u"SN-2"_s, u"B"_s, QString() } }
        << QStringList { u"change"_s, u"change"_s } << QStringList { QString(), QString() };
}

void TestPlanPreflight::between_rows()
{
    QFETCH(QList<QStringList>, plan);
    QFETCH(QStringList, kinds);
    QFETCH(QStringList, reasons);

    const PlanPreflight result = preflight(plan, m_lamps);
    QStringList got;
    for (const PlanRow &row : result.rows())
        got << planRowClassText(row.kind);
    // Also settles the number of rows, which makes at(i) below valid as long as the table gives as
    // many reasons as kinds.
    QCOMPARE(got, kinds);
    for (int i = 0; i < reasons.size(); ++i) {
        const QString &reason = result.rows().at(i).reason;
        // Every text starts with an empty string, so the second condition is what catches a reason
        // where none is expected.
        QVERIFY2(reason.startsWith(reasons.at(i)) && reason.isEmpty() == reasons.at(i).isEmpty(), qPrintable(reason));
    }
}

void TestPlanPreflight::refused_whole_data()
{
    QTest::addColumn<QList<QStringList>>("plan");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("nothing") << QList<QStringList> {} << u"the plan is empty"_s;
    QTest::newRow("no key column") << QList<QStringList> { { u"name"_s, u"ip"_s }, { u"A"_s, u"10.0.0.1"_s } }
                                   << u"the plan has no key column"_s;
    // Only the first row is searched for the key column; a cell that reads "serial" further down
    // is data.
    QTest::newRow("key column only in a row")
        << QList<QStringList> { { u"name"_s }, { u"serial"_s } } << u"the plan has no key column"_s;
    // Headings are compared without regard to case, so name and Name are the same column, and the
    // message gives the lower-case form.
    QTest::newRow("a column twice") << QList<QStringList> { { u"serial"_s, u"name"_s, u"Name"_s } }
                                    << u"the column name appears twice"_s;
    QList<QStringList> tooLong { { u"serial"_s } };
    // The loop runs from 0 up to and including MAX_ROWS, which makes 100001 rows, one over the
    // limit. The header is not counted.
    for (int i = 0; i <= CommissioningPlan::MAX_ROWS; ++i)
        tooLong << QStringList { u"SN-%1"_s.arg(i) };
    QTest::newRow("one row too many") << tooLong << u"the plan has 100001 rows; at most 100000"_s;
}

void TestPlanPreflight::refused_whole()
{
    QFETCH(QList<QStringList>, plan);
    QFETCH(QString, refusal);

    const CommissioningPlan read = CommissioningPlan::fromRows(plan);
    QVERIFY(read.refused());
    QVERIFY2(read.refusal().startsWith(refusal), qPrintable(read.refusal()));
    // The refusal must fit on one line, and a refused plan keeps no rows, so a caller cannot go on
    // with half a plan.
    QVERIFY(!read.refusal().contains(u'\n'));
    QVERIFY(read.rows().isEmpty());
}

void TestPlanPreflight::unknown_columns_are_read_past()
{
    // An exported inventory has columns a plan does not set.
    const CommissioningPlan plan = CommissioningPlan::fromRows(
        { { u"Family"_s, u"serial"_s, u"firmware"_s, u" NAME "_s }, { u"M7"_s, u"SN-1"_s, u"3.4.12"_s, u"Bay 7"_s } });
    // Unknown headings do not refuse the plan, so an inventory can be edited and used as a plan
    // without deleting columns.
    QVERIFY(!plan.refused());
    QCOMPARE(plan.keyColumn(), u"serial"_s);
    // The heading " NAME " is trimmed and put in lower case. The key column is reported by
    // keyColumn() and left out of columns().
    QCOMPARE(plan.columns(), QStringList { u"name"_s });
    // The order is that of the header, in lower case, so Family comes back as family.
    QCOMPARE(plan.ignoredColumns(), (QStringList { u"family"_s, u"firmware"_s }));
    const PlanPreflight result(plan, m_lamps);
    QCOMPARE(detail(result.rows().first()), u"name: North 1 → Bay 7"_s);
}

void TestPlanPreflight::csv_file_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // The start of the refusal; empty when the file is read.
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<int>("rows");

    QByteArray big = "serial,name\r\nSN-1,";
    // The text so far is 18 bytes long; the filler makes up the difference, so the total is
    // MAX_BYTES exactly and one more byte goes over.
    big += QByteArray(CommissioningPlan::MAX_BYTES - big.size(), 'x');
    QTest::newRow("10 MiB exactly") << big << QString() << 1;
    QTest::newRow("one byte over 10 MiB") << big + "x" << u"the plan has more than 10 MiB"_s << 0;

    // The same serial in every row is enough here, because duplicate keys are found by
    // PlanPreflight and not while the file is read.
    QByteArray longest = "serial\n";
    for (int i = 0; i < CommissioningPlan::MAX_ROWS; ++i)
        longest += "SN-1\n";
    QTest::newRow("100,000 rows") << longest << QString() << CommissioningPlan::MAX_ROWS;
    // The limit counts plan rows without the header: 100,000 are read and one more is refused. The
    // wording differs from the refusal in refused_whole_data(), which gives the exact number.
    QTest::newRow("100,001 rows") << longest + "SN-2\n" << u"the plan has more than 100000 rows"_s << 0;
    QTest::newRow("no key column") << QByteArray("name,ip\r\nA,10.0.0.1\r\n") << u"the plan has no key column"_s << 0;
    QTest::newRow("not UTF-8") << QByteArray("serial,name\nSN-1,\xff\xfe\n") << u"the plan cannot be read"_s << 0;
    // The parser's own message, with its line number, follows the general words, so the user can
    // find the place.
    QTest::newRow("unclosed quote") << QByteArray("serial,name\nSN-1,\"North\n") << u"the plan cannot be read: line 2"_s
                                    << 0;
    QTest::newRow("semicolons, as some spreadsheets save")
        << QByteArray("serial;name\r\nSN-1;Bay 7\r\n") << QString() << 1;
    // The mark must be gone before the headings are compared; otherwise the first one would not
    // equal "serial" and the plan would have no key column.
    QTest::newRow("byte-order mark and LF") << QByteArray("\xef\xbb\xbfserial,name\nSN-1,Bay 7\n") << QString() << 1;
}

void TestPlanPreflight::csv_file()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, refusal);
    QFETCH(int, rows);

    const CommissioningPlan plan = CommissioningPlan::fromCsv(bytes);
    // An empty expected refusal matches the start of every text, so refused() is compared as well;
    // that catches a plan refused unexpectedly.
    QVERIFY2(plan.refusal().startsWith(refusal) && plan.refused() == !refusal.isEmpty(), qPrintable(plan.refusal()));
    QVERIFY(!plan.refusal().contains(u'\n'));
    QCOMPARE(plan.rows().size(), rows);
    if (rows == 1 && plan.columns().contains(PlanColumn::name))
        QCOMPARE(plan.rows().first().key, u"SN-1"_s);
}

// Most of these names are altered when written: they get a guard, a doubled apostrophe or quotes.
// The last one is plain Unicode, which has to come through the UTF-8 bytes unchanged.
void TestPlanPreflight::written_names_read_back_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("formula") << u"=HYPERLINK(\"x\")"_s;
    QTest::newRow("plus") << u"+1 row"_s;
    QTest::newRow("minus") << u"-North"_s;
    QTest::newRow("at") << u"@SUM(A1)"_s;
    QTest::newRow("own apostrophe") << u"'quoted"_s;
    QTest::newRow("semicolon and quotes") << u"a;b \"c\""_s;
    QTest::newRow("line break") << u"North\r\n2"_s;
    QTest::newRow("unicode") << u"Växthus 2 🌱"_s;
}

void TestPlanPreflight::written_names_read_back()
{
    // What the inventory writes is what a plan reads: the guard comes off again.
    QFETCH(QString, name);

    // SN-1 gets the very name its row will carry, so the row is unchanged only if the text
    // survives exactly. An apostrophe left over from the guard would turn it into a change.
    m_lamps.first()->setValue(Field::name, name);
    QString text;
    CsvCodec::appendRow(text, { u"serial"_s, u"name"_s });
    CsvCodec::appendRow(text, { u"SN-2"_s, u"Bay 7"_s });
    CsvCodec::appendRow(text, { u"SN-1"_s, name });
    CsvCodec::appendRow(text, { u"SN-3"_s, name });
    const CommissioningPlan plan = CommissioningPlan::fromCsv(text.toUtf8());
    QVERIFY2(!plan.refused(), qPrintable(plan.refusal()));
    const PlanPreflight result(plan, m_lamps);
    QCOMPARE(result.rows().size(), 3);
    QCOMPARE(planRowClassText(result.rows().at(1).kind), u"unchanged"_s);
    // SN-3 holds another name, so its row must show the text as a change, free of guard and
    // quotes.
    QCOMPARE(detail(result.rows().at(2)), u"name: Row 1 A → "_s + name);
    // Rows are numbered by the line they start on, quoted line breaks counted.
    QCOMPARE(result.rows().at(2).number, name.contains(u'\n') ? 5 : 4);
}

QTEST_GUILESS_MAIN(TestPlanPreflight)
#include "test_plan_preflight.moc"
