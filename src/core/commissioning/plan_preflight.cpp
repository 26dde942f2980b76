/*
 * Decides for each plan row which lamp it means and what it would change, or why it cannot be
 * sent. The constructor takes one record per lamp, indexes the lamps by the plan's key column, and
 * sorts out rows with an empty, repeated or unknown key. The others go through classify(), which
 * compares cells with the record and fills in the changes and the network settings.
 * findConflicts() then looks across all rows for addresses claimed twice, and the classes are
 * counted last. The static text helpers give a record's settings the form in which plan cells are
 * compared.
 */
#include "core/commissioning/plan_preflight.h"

#include "core/discovery/abc321_protocol.h"
#include "core/lamp_input.h"
#include "core/lamps/device_groups.h"
#include "core/lamps/m7_utils.h"
#include "core/lamps/network_input.h"
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/utils.h"

using namespace Qt::StringLiterals;

namespace {

// A lamp is indexed under each of these it reports, so a plan may name it by its wired or its
// Wi-Fi address.
const QString *const MAC_FIELDS[] = { &Field::mac_eth_disco, &Field::mac_enet, &Field::mac_wifi,
                                      &Field::mac_wifi_disco };

// A missing or unreadable id, 0 and -1 all mean that the lamp is in no group.
GroupId groupIdOf(const Record &record)
{
    const QVariant id = record.value(Field::group_id);
    bool ok = false;
    const qint64 value = id.toLongLong(&ok);
    if (!id.isValid() || !ok || value == 0 || value == -1)
        return std::nullopt;
    return value;
}

bool isFollower(const Record &record)
{
    return record.value(Field::mode).toString().toLower() == u"slave"_s;
}

// Only a list of exactly two servers is used; with any other length both read as empty.
QString dnsAt(const Record &record, int index)
{
    const QStringList dns = record.value(Field::dns).toStringList();
    return dns.size() == 2 ? dns.at(index) : QString();
}

// A cell left empty keeps the lamp's setting.
QString given(const PlanRow &row, const QString &column)
{
    return row.cells.value(column).trimmed();
}

} // namespace

// Tries the shared group names first, then the name in the lamp's own record, then a text made
// from the id. A plan cell has to equal this result to count as unchanged.
QString PlanPreflight::groupText(const Record &record)
{
    const GroupId id = groupIdOf(record);
    if (!id)
        return INDEPENDENT;
    const DeviceGroups::Name name = deviceGroups().get(*id);
    if (name && !name->isEmpty())
        return *name;
    const QString tag = record.value(Field::group_name).toString();
    return tag.isEmpty() ? u"Group "_s + group_id_to_ip(*id) : tag;
}

QString PlanPreflight::intensitiesText(const Record &record)
{
    QStringList values;
    for (const QVariant &value : record.value(Field::intensities).toList())
        values << value.toString();
    return values.join(u':');
}

// Brings both notations together: "aa-bb-cc-00-11-22" becomes "AA:BB:CC:00:11:22". Nothing is
// validated, and digits without separators stay that way.
QString PlanPreflight::normalMac(const QString &mac)
{
    QString normal = mac.trimmed().toUpper();
    normal.replace(u'-', u':');
    return normal;
}

// An empty cell gives nothing as well, so callers test for "keep the setting" first.
std::optional<bool> PlanPreflight::parseSwitch(const QString &text)
{
    const QString word = text.trimmed().toLower();
    if (word == u"true"_s || word == u"yes"_s || word == u"on"_s || word == u"1"_s)
        return true;
    if (word == u"false"_s || word == u"no"_s || word == u"off"_s || word == u"0"_s)
        return false;
    return std::nullopt;
}

// The inventory's own text must match exactly; the short word "independent" is taken in any case.
bool PlanPreflight::meansIndependent(const QString &group)
{
    return group == INDEPENDENT || group.compare(u"independent"_s, Qt::CaseInsensitive) == 0;
}

PlanPreflight::PlanPreflight(const CommissioningPlan &plan, const QList<DevicePtr> &lamps)
    : m_rows(plan.rows())
    , m_keyColumn(plan.keyColumn())
{
    // One snapshot of every record, indexed by the key the plan uses.
    QHash<QString, int> byKey;
    QHash<int, Record> records;
    records.reserve(lamps.size());
    for (const DevicePtr &lamp : lamps) {
        const Record record = lamp->record();
        records.insert(lamp->id(), record);
        m_lampById.insert(lamp->id(), lamp);
        if (m_keyColumn == PlanColumn::serial) {
            // Either number finds the lamp. Both are lowercased, as the row keys are below, so
            // case makes no difference.
            for (const QString *field : { &Field::serial_nr, &Field::hardware_id }) {
                const QString serial = record.value(*field).toString().trimmed().toLower();
                if (!serial.isEmpty())
                    byKey.insert(serial, lamp->id());
            }
        } else {
            for (const QString *field : MAC_FIELDS) {
                const QString mac = normalMac(record.value(*field).toString());
                if (!mac.isEmpty())
                    byKey.insert(mac, lamp->id());
            }
        }
        // Addresses are collected for every lamp, also those the plan does not name, since
        // findConflicts() must see them too.
        for (const QString &address : DeviceManager::addressesOf(record))
            m_holders[address].append(lamp->id());
    }

    // Keys are normalised as for the lookup, so two spellings of one MAC address count as the same
    // key.
    QHash<QString, QList<int>> rowsByKey;
    for (int i = 0; i < m_rows.size(); ++i) {
        const QString &key = m_rows.at(i).key;
        if (!key.isEmpty())
            rowsByKey[m_keyColumn == PlanColumn::serial ? key.toLower() : normalMac(key)].append(i);
    }

    for (PlanRow &row : m_rows) {
        if (row.key.isEmpty()) {
            row.kind = PlanRowClass::Invalid;
            row.reason = u"%1: empty, the row names no lamp"_s.arg(m_keyColumn);
            continue;
        }
        const QString key = m_keyColumn == PlanColumn::serial ? row.key.toLower() : normalMac(row.key);
        // Checked before the lookup, so a repeated key is reported as such even when no lamp has
        // it. All rows sharing the key are left out, not just the later ones: nothing tells which
        // is meant.
        const QList<int> &same = rowsByKey[key];
        if (same.size() > 1) {
            QStringList others;
            for (const int i : same) {
                if (m_rows.at(i).number != row.number)
                    others << QString::number(m_rows.at(i).number);
            }
            row.kind = PlanRowClass::DuplicateKey;
            row.reason = u"%1 %2 is also on line %3"_s.arg(m_keyColumn, row.key, others.join(u", "_s));
            continue;
        }
        const auto found = byKey.constFind(key);
        if (found == byKey.cend()) {
            row.kind = PlanRowClass::UnknownLamp;
            row.reason = u"no lamp with %1 %2 answered"_s.arg(m_keyColumn, row.key);
            continue;
        }
        row.lamp = m_lampById.value(*found);
        classify(row, records.value(*found));
    }
    // Needs the class and changes of every row, so it cannot be part of the loop above.
    findConflicts();
    // Counted after the conflicts, which turn Change rows into Conflict; each row is counted once,
    // under its final class.
    for (const PlanRow &row : std::as_const(m_rows))
        ++m_counts[int(row.kind)];
}

// Collects the problems of all cells so that the user sees them together. One problem is enough to
// make the whole row Invalid.
void PlanPreflight::classify(PlanRow &row, const Record &record)
{
    QStringList problems;
    // Records real differences only; a row whose cells all repeat the lamp's settings ends as
    // Unchanged.
    const auto change = [&row](const QString &column, const QString &before, const QString &after) {
        if (before != after)
            row.changes.append({ column, before, after });
    };

    if (row.cells.contains(PlanColumn::name)) {
        // A name is taken as written, blanks included; an empty cell keeps the lamp's.
        const QString name = row.cells.value(PlanColumn::name);
        if (const std::optional<QString> problem = LampInput::nameProblem(name))
            problems << u"name: "_s + *problem;
        else if (!name.isEmpty())
            change(PlanColumn::name, record.value(Field::name).toString(), name);
    }

    bool joinsGroup = false;
    bool leavesGroup = false;
    const QString rawGroup = given(row, PlanColumn::group);
    if (!rawGroup.isEmpty()) {
        const QString group = LampInput::cleanGroupName(rawGroup);
        const QString before = groupText(record);
        if (group.isEmpty()) {
            // Cleaning took something out of the name. The row is refused, since a silently
            // altered name would put the lamp in a group the plan does not name.
            problems << u"group: the group name is blank"_s;
        } else if (group != rawGroup) {
            problems << u"group: '<', '>' and '|' cannot be part of a group name"_s;
        } else if (meansIndependent(group)) {
            if (before != INDEPENDENT) {
                change(PlanColumn::group, before, INDEPENDENT);
                // Group moves are sent before intensities, so a follower that leaves its group can
                // be given its own light in the same row.
                leavesGroup = true;
            }
        } else if (group != before) {
            change(PlanColumn::group, before, group);
            joinsGroup = true;
        }
    }

    const QString ints = given(row, PlanColumn::intensities);
    if (!ints.isEmpty()) {
        // The number of wavelengths is the number of channels: a lamp with three needs three
        // values, such as "10:20:0".
        const int channels = int(record.value(Field::wavelengths).toList().size());
        QStringList values;
        QString problem;
        const QStringList parts = ints.split(u':');
        for (const QString &part : parts) {
            const std::optional<int> value = LampInput::intensity(part);
            if (!value) {
                problem = u"intensities: \"%1\" is not a whole number from 0 to %2"_s.arg(part.trimmed())
                              .arg(LampInput::INTENSITY_MAX);
                break;
            }
            // Written back from the number, so that the comparison below does not depend on how
            // the plan spelled it.
            values << QString::number(*value);
        }
        // An unreadable value keeps its own message; the channel count is only judged when every
        // part was read.
        if (problem.isEmpty() && channels == 0)
            problem = u"intensities: the lamp reports no light channels"_s;
        else if (problem.isEmpty() && values.size() != channels)
            problem = u"intensities: %1 values for a lamp with %2 channels"_s.arg(values.size()).arg(channels);
        // Values equal to the record's pass even for a follower, so an inventory can be read back
        // as a plan.
        const QString before = intensitiesText(record);
        const QString after = values.join(u':');
        if (!problem.isEmpty()) {
            problems << problem;
        } else if (after != before) {
            // A follower shows its leader's light; where a lamp ends up in a
            // group is only known once the move is done.
            if (joinsGroup || (isFollower(record) && !leavesGroup))
                problems << u"intensities: a lamp in a group takes its light from the group's leader"_s;
            else
                change(PlanColumn::intensities, before, after);
        }
    }

    bool networkGiven = false;
    // The network cells are judged together, as one set. If all are empty, the lamp's settings are
    // not looked at.
    for (const QString &column : PlanColumn::NETWORK)
        networkGiven = networkGiven || !given(row, column).isEmpty();
    if (networkGiven) {
        const bool dhcpBefore = parse_bool(record.value(Field::use_dhcp));
        bool dhcp = dhcpBefore;
        bool usable = true;
        if (const QString cell = given(row, PlanColumn::dhcp); !cell.isEmpty()) {
            if (const std::optional<bool> value = parseSwitch(cell)) {
                dhcp = *value;
            } else {
                problems << u"dhcp: \"%1\" is neither true nor false"_s.arg(cell);
                usable = false;
            }
        }
        // These three arrays share one index: 0 address, 1 netmask, 2 gateway, 3 and 4 the DNS
        // servers.
        const QString before[] = { record.value(Field::ip_enet).toString(), record.value(Field::netmask).toString(),
                                   record.value(Field::gateway).toString(), dnsAt(record, 0), dnsAt(record, 1) };
        const QString *columns[] = { &PlanColumn::ip, &PlanColumn::netmask, &PlanColumn::gateway, &PlanColumn::dns1,
                                     &PlanColumn::dns2 };
        QString after[5];
        for (int i = 0; i < 5; ++i) {
            const QString cell = given(row, *columns[i]);
            // An empty cell is filled from the record, so a row giving only a gateway is still
            // checked and sent with a full set.
            after[i] = cell.isEmpty() ? before[i] : cell;
            // What the lamp holds already is no change, whatever it is (an inventory of a
            // lamp seen over Wi-Fi only repeats its empty wired settings).
            if (!cell.isEmpty() && cell != before[i] && !NetworkInput::isCompleteAddress(cell)) {
                problems << u"%1: \"%2\" is not a complete address such as 192.168.1.10"_s.arg(*columns[i], cell);
                usable = false;
            }
        }
        // With DHCP on the loop does not run: address cells alone make no change then.
        bool changes = dhcp != dhcpBefore;
        for (int i = 0; i < 5 && !dhcp; ++i)
            changes = changes || after[i] != before[i];
        // The combination is judged only if something changes, so that a lamp's present settings,
        // however odd, do not spoil a row that leaves them alone.
        if (usable && changes) {
            if (const std::optional<QString> problem =
                    NetworkInput::wiredProblem(dhcp, after[0], after[1], after[2], after[3], after[4])) {
                problems << u"network: "_s + *problem;
                usable = false;
            }
        }
        if (usable && changes) {
            // Marks where the network changes begin. With a name and a group change already listed
            // it is 2, and whatever is added from there on can be removed again without touching
            // those two.
            const int first = int(row.changes.size());
            change(PlanColumn::dhcp, dhcpBefore ? u"true"_s : u"false"_s, dhcp ? u"true"_s : u"false"_s);
            // With DHCP on the lamp takes its addresses from the network.
            if (!dhcp) {
                for (int i = 0; i < 5; ++i)
                    change(*columns[i], before[i], after[i]);
            }
            // The datagram is addressed by MAC; without the lamp's own it would reach every lamp.
            const bool addressable = Abc321Protocol::is_lamp_mac(record.value(Field::mac_eth_disco).toString())
                || Abc321Protocol::is_lamp_mac(record.value(Field::mac_enet).toString());
            if (row.changes.size() > first && !addressable) {
                row.changes.remove(first, row.changes.size() - first);
                problems << u"network: no wired MAC address is known for this lamp"_s;
            } else if (row.changes.size() > first) {
                // PlanApplier::network() reads these six by position, so the order must stay.
                // Unchanged values are included because the settings are sent as a whole.
                row.network = { dhcp ? u"true"_s : u"false"_s, after[0], after[1], after[2], after[3], after[4] };
                if (dhcp) {
                    // The lamp takes its address from DHCP; a half-known one is not sent along.
                    for (int i = 1; i < row.network.size(); ++i) {
                        if (!NetworkInput::isCompleteAddress(row.network.at(i)))
                            row.network[i].clear();
                    }
                }
            }
        }
    }

    // A row is taken completely or not at all: a good name next to a bad address is not sent
    // either.
    if (!problems.isEmpty()) {
        row.kind = PlanRowClass::Invalid;
        row.reason = problems.join(u"; "_s);
        row.changes.clear();
        row.network.clear();
        return;
    }
    row.kind = row.changes.isEmpty() ? PlanRowClass::Unchanged : PlanRowClass::Change;
}

void PlanPreflight::findConflicts()
{
    // The static address each changing row gives its lamp.
    QHash<QString, QList<int>> given;
    for (int i = 0; i < m_rows.size(); ++i) {
        const PlanRow &row = m_rows.at(i);
        // Only rows that give a new static address take part; one that switches DHCP on lists no
        // ip change.
        if (row.kind == PlanRowClass::Change && row.changes_column(PlanColumn::ip))
            given[row.changeAfter(PlanColumn::ip)].append(i);
    }
    for (auto it = given.cbegin(); it != given.cend(); ++it) {
        const QString &address = it.key();
        const QList<int> &rows = it.value();
        for (const int i : rows) {
            // Every row of a shared address gets its reasons from the collected list, not from the
            // classes, so marking the first row does not hide the clash from the second. The
            // changes stay in the row, but PlanApplier sends only rows of class Change.
            PlanRow &row = m_rows[i];
            QStringList reasons;
            if (rows.size() > 1) {
                QStringList others;
                for (const int j : rows) {
                    if (j != i)
                        others << QString::number(m_rows.at(j).number);
                }
                reasons << u"ip %1 is also given on line %2"_s.arg(address, others.join(u", "_s));
            }
            for (const int holder : m_holders.value(address)) {
                // A lamp may be given an address it already holds itself.
                if (holder == row.lamp->id())
                    continue;
                const DevicePtr other = m_lampById.value(holder);
                const QString name = other->value(Field::name).toString();
                reasons << u"ip %1 is held by %2"_s.arg(
                    address, name.isEmpty() ? other->value(Field::serial_nr).toString() : name);
                // One other holder is enough to refuse the row.
                break;
            }
            if (!reasons.isEmpty()) {
                row.kind = PlanRowClass::Conflict;
                row.reason = reasons.join(u"; "_s);
            }
        }
    }
}

// The counts date from the constructor: a class altered later through the non-const rows() is not
// counted again. An empty plan gives "0 rows".
QString PlanPreflight::summary() const
{
    QStringList parts;
    for (const PlanRowClass kind : { PlanRowClass::Change, PlanRowClass::Unchanged, PlanRowClass::UnknownLamp,
                                     PlanRowClass::DuplicateKey, PlanRowClass::Invalid, PlanRowClass::Conflict }) {
        if (const int n = count(kind))
            parts << u"%1 %2"_s.arg(n).arg(planRowClassText(kind));
    }
    const QString rows = m_rows.size() == 1 ? u"1 row"_s : u"%1 rows"_s.arg(m_rows.size());
    return parts.isEmpty() ? rows : rows + u": "_s + parts.join(u", "_s);
}
