/*
 * Checks the lamp tree from single rows up to the whole model: the texts and flags of lamp and
 * group rows, then how rows come and go. appendDevice() files a lamp under the row of its group
 * id, making that row when needed, and removeDevice() takes the group row away with its last lamp.
 * Group names live in a registry shared by the process, which the rows read on demand and which is
 * therefore reset before each test. Signal spies check the announced rows, and a model tester
 * follows the longer sequences.
 */
#include "core/lamps/device_groups.h"
#include "core/tree/m7_device_item.h"
#include "core/tree/m7_group_item.h"
#include "core/tree/m7_tree_model.h"
#include "stdout_capture.h"
#include "tree_test_device.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

namespace {

const QString kKing = QStringLiteral("\u2654 ");
const QString kPawn = QStringLiteral("\u2659 ");

QList<int> insertion(const QSignalSpy &spy, int i, QModelIndex *parent = nullptr)
{
    // Row signals carry the parent, the first row and the last row in that order, so this reads
    // removal signals as well as insertions. The parent is written only when the caller asks for
    // it.
    if (parent)
        *parent = spy.at(i).at(0).value<QModelIndex>();
    return { spy.at(i).at(1).toInt(), spy.at(i).at(2).toInt() };
}

M7GroupItem *groupAt(const M7TreeModel &model, int row)
{
    // The cast gives null for a missing row or one that isn't a group. Callers use the result
    // unchecked, so they pass rows they know to exist.
    return dynamic_cast<M7GroupItem *>(model.rootItem()->child(row));
}

QList<GroupId> groupIds(const M7TreeModel &model)
{
    // Ids in row order, so comparing the list checks both which groups exist and where they stand.
    QList<GroupId> ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids << groupAt(model, row)->group_id();
    return ids;
}

} // namespace

class TestM7Treeview : public QObject {
    Q_OBJECT

private slots:
    void init() { deviceGroups().reset(); }

    void lampTexts_data();
    void lampTexts();
    void failingLampLine();
    void lampFlags_data();
    void lampFlags();
    void lampRefusesChildren();
    void groupTexts();
    void groupStatus_data();
    void groupStatus();
    void groupRegistersId();
    void getGroupByText();
    void getGroupNullAndZero();
    void appendAnnouncesRows();
    void removeLastLampRemovesGroup();
    void independentRowGoesRegistryStays();
    void removeDeviceWithoutRow();
    void removeDeviceReleasesRow();
    void cleanupDeviceGroups();
    void findDevice();
    void appendMovesLampToNewGroup();
    void getGroupID();
    void headers();
    void modelTesterThroughChanges();
};

void TestM7Treeview::lampTexts_data()
{
    QTest::addColumn<Record>("fields");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("schedule");
    QTest::addColumn<QString>("status");

    // States travel as int because the data table would need the enum registered as a metatype.
    const int seen = int(DeviceStates::SEEN);
    const QString ip = QStringLiteral("ip");
    QTest::newRow("independent with name")
        << Record { { "name", "Bench 1" }, { "mode", "independent" }, { "on_schedule", "1" }, { "status", "OK" } }
        << seen << "Bench 1"
        << "1"
        << "OK";
    // A grouped lamp with a known schedule leaves that cell blank, as its group row shows it. A
    // lamp without a status shows "-".
    QTest::newRow("master with group") << Record { { "name", "Lead" },
                                                   { "mode", "master" },
                                                   { "group_id", qint64(4009820675) },
                                                   { "on_schedule", "1" } }
                                       << seen << kKing + "Lead"
                                       << ""
                                       << "-";
    QTest::newRow("follower") << Record { { "name", "F" },
                                          { "mode", "slave" },
                                          { "group_id", qint64(4009820675) },
                                          { "on_schedule", "0" } }
                              << seen << kPawn + "F"
                              << ""
                              << "-";
    // The mode is compared without regard to case, so this one gets the king. Having no group id,
    // it shows its schedule itself.
    QTest::newRow("Master without group id")
        << Record { { "name", "M" }, { "mode", "MASTER" }, { "on_schedule", "0" } } << seen << kKing + "M"
        << "0"
        << "-";
    // An empty name counts as no name, and the serial number takes its place.
    QTest::newRow("no name, serial") << Record { { "name", "" },
                                                 { "serial_nr", "123.456.789" },
                                                 { "on_schedule", "1" } }
                                     << seen << "Lamp #123.456.789"
                                     << "1"
                                     << "-";
    // No mode is set, yet the group id alone makes this a follower with the pawn. The prefix also
    // goes before a name built from the serial.
    QTest::newRow("follower without name")
        << Record { { "serial_nr", "9" }, { "group_id", qint64(5) } } << seen << kPawn + "Lamp #9"
        << "N/A"
        << "-";
    // With neither name nor serial, the zero serial is a fixed placeholder; the ip is not shown.
    QTest::newRow("no name, no serial") << Record { { ip, "10.0.0.5" }, { "on_schedule", "1" } } << seen
                                        << "Lamp #000.000.000"
                                        << "1"
                                        << "-";
    QTest::newRow("schedule unknown, independent") << Record { { "name", "X" } } << seen << "X"
                                                   << "N/A"
                                                   << "-";
    // Only a known schedule is blanked for a grouped lamp; an unknown one still reads "N/A".
    QTest::newRow("schedule unknown, grouped")
        << Record { { "name", "X" }, { "group_id", qint64(7) } } << seen << kPawn + "X"
        << "N/A"
        << "-";
    // The state outranks the stored status: "OK" is on record, but a missing lamp reports its
    // remaining retries.
    QTest::newRow("missing with retries")
        << Record { { "name", "Y" }, { "status", "OK" } } << int(DeviceStates::MISSING) << "Y"
        << "N/A"
        << "Retries left: 2";
    QTest::newRow("rebooting") << Record { { "name", "Z" } } << int(DeviceStates::REBOOTING) << "Z"
                               << "N/A"
                               << "Rebooting";
}

void TestM7Treeview::lampTexts()
{
    QFETCH(Record, fields);
    QFETCH(int, state);
    QFETCH(QString, name);
    QFETCH(QString, schedule);
    QFETCH(QString, status);

    // The lamp is made without fields and filled one by one, the way values reach it when they
    // change later.
    DevicePtr lamp = makeLamp(1, {}, DeviceStates(state));
    for (const auto &[key, value] : fields)
        lamp->setValue(key, value);
    // The count must be set before the text is read, as it is what "Retries left: 2" is built
    // from.
    if (DeviceStates(state) == DeviceStates::MISSING)
        lamp->setRetries(2);
    const M7DeviceItem item(lamp);

    // The lamp row answers these three roles alike, so the tooltip repeats the cell text. Group
    // rows differ in this, as groupTexts() shows.
    for (int role : { int(Qt::DisplayRole), int(Qt::EditRole), int(Qt::ToolTipRole) }) {
        QCOMPARE(item.data(0, role).toString(), name);
        QCOMPARE(item.data(1, role).toString(), schedule);
        QCOMPARE(item.data(2, role).toString(), status);
    }
    // A column past the three that exist gives false, a valid value, rather than an invalid one.
    QCOMPARE(item.data(3, Qt::DisplayRole), QVariant(false));
}

void TestM7Treeview::failingLampLine()
{
    const M7DeviceItem item(makeLamp(1, { { "ip", "10.0.0.5" } }));
    // The line is printed while the name is being read, so the capture has to be in place before
    // the calls to data().
    StdoutCapture capture;
    QCOMPARE(item.data(0, Qt::DisplayRole).toString(), QStringLiteral("Lamp #000.000.000"));
    QCOMPARE(item.data(0, Qt::DisplayRole).toString(), QStringLiteral("Lamp #000.000.000"));
    // Nothing remembers that the lamp was reported: two reads give two lines.
    QCOMPARE(capture.lines().count(QStringLiteral("Failing lamp: 10.0.0.5, serial: None")), 2);

    // A serial number is enough to name the lamp, so no line is printed for it even though its
    // name is missing.
    const M7DeviceItem named(makeLamp(2, { { "ip", "10.0.0.6" }, { "serial_nr", "77" } }));
    named.data(0, Qt::DisplayRole);
    QVERIFY(!capture.contains(QStringLiteral("10.0.0.6")));
}

void TestM7Treeview::lampFlags_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("selectable");
    // SEEN is the one state in this table in which a lamp can be selected.
    QTest::newRow("seen") << int(DeviceStates::SEEN) << true;
    QTest::newRow("scanning") << int(DeviceStates::SCANNING) << false;
    QTest::newRow("busy") << int(DeviceStates::BUSY) << false;
    QTest::newRow("updating") << int(DeviceStates::UPDATING) << false;
    QTest::newRow("rebooting") << int(DeviceStates::REBOOTING) << false;
    QTest::newRow("missing") << int(DeviceStates::MISSING) << false;
}

void TestM7Treeview::lampFlags()
{
    QFETCH(int, state);
    QFETCH(bool, selectable);

    M7TreeModel model;
    model.appendDevice(makeLamp(1, { { "name", "L" }, { "group_id", qint64(7) } }, DeviceStates(state)));
    const QModelIndex group = model.index(0, 0);
    // For the other states the lamp gets no flags, not even enabled, so it can't be clicked or
    // chosen.
    const Qt::ItemFlags expected = selectable ? (Qt::ItemIsEnabled | Qt::ItemIsSelectable) : Qt::NoItemFlags;
    for (int column = 0; column < 3; ++column) {
        QCOMPARE(model.flags(model.index(0, column, group)), expected);
        // The group row stays usable whatever state its lamp is in.
        QCOMPARE(model.flags(model.index(0, column)), Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }
}

void TestM7Treeview::lampRefusesChildren()
{
    M7DeviceItem item(makeLamp(1, {}));
    // Lamps are leaves. The refusal is an exception, and the child count checked next shows that
    // nothing was attached before it was thrown.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, item.addChild(std::make_unique<M7DeviceItem>(makeLamp(2, {}))));
    QCOMPARE(item.childCount(), 0);
}

void TestM7Treeview::groupTexts()
{
    M7TreeModel model;
    deviceGroups().store(qint64(7), QStringLiteral("North"));
    // Lamp 1 has no group id and comes first, so the independent row is row 0 and North becomes
    // row 1.
    model.appendDevice(makeLamp(1, { { "name", "A" }, { "on_schedule", "1" }, { "status", "Hot" } }));
    model.appendDevice(makeLamp(2, { { "name", "B" }, { "group_id", qint64(7) }, { "on_schedule", "1" } }));
    model.appendDevice(makeLamp(3, { { "name", "C" }, { "group_id", qint64(7) }, { "on_schedule", "0" } }));
    M7GroupItem *independent = groupAt(model, 0);
    M7GroupItem *north = groupAt(model, 1);

    QCOMPARE(independent->data(0, Qt::ToolTipRole).toString(), QStringLiteral("Independent lamps"));
    QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("Independent lamps"));
    // The independent row sums up nothing: lamp A has schedule "1" and status "Hot", yet both
    // cells stay empty.
    QCOMPARE(model.data(model.index(0, 1)).toString(), QString());
    QCOMPARE(model.data(model.index(0, 2)).toString(), QString());
    // For the independent group get_group_name() is not the text the row shows, so the two can't
    // be swapped for each other.
    QCOMPARE(independent->get_group_name(), QStringLiteral("Undefined group"));

    QCOMPARE(model.data(model.index(1, 0)).toString(), QStringLiteral("North"));
    QCOMPARE(model.data(model.index(1, 0), Qt::EditRole).toString(), QStringLiteral("North"));
    // Only the independent row has a tooltip of its own among these two groups.
    QVERIFY(!north->data(0, Qt::ToolTipRole).isValid());
    // The group shows its first lamp's schedule; the lamps themselves show none.
    QCOMPARE(model.data(model.index(1, 1)).toString(), QStringLiteral("1"));
    QCOMPARE(model.data(model.index(0, 1, model.index(1, 0))).toString(), QString());
    QCOMPARE(north->get_group_name(), QStringLiteral("North"));

    // A group the registry has no name for yet, or no entry at all.
    deviceGroups().store(qint64(7), std::nullopt);
    // The name is looked up at each read, so a change in the registry shows without touching the
    // row. An entry without a name gives an empty text.
    QCOMPARE(model.data(model.index(1, 0)).toString(), QString());
    deviceGroups().remove(qint64(7));
    // A removed entry reads the same as one without a name, so the text can't tell whether the
    // group is registered.
    QCOMPARE(north->get_group_name(), QString());
}

void TestM7Treeview::groupStatus_data()
{
    QTest::addColumn<QVariantList>("statuses");
    QTest::addColumn<QString>("shown");
    // The first status that isn't "ok", in any case, is shown. If there is none, the last status
    // that isn't empty is shown.
    QTest::newRow("second of three not ok") << QVariantList { "OK", "Overheat", "OK" } << "Overheat";
    QTest::newRow("first not ok wins") << QVariantList { "Fan", "ok", "Overheat" } << "Fan";
    // Both count as ok, so the last one is shown with its own spelling, "ok" and not "OK".
    QTest::newRow("all ok: last one's case") << QVariantList { "OK", "ok" } << "ok";
    QTest::newRow("not ok in any case") << QVariantList { "oK", "NOT OK" } << "NOT OK";
    // Null and empty statuses are skipped, so the trailing empty one doesn't replace "OK".
    QTest::newRow("no status yet is passed over") << QVariantList { QVariant(), "OK", "" } << "OK";
    QTest::newRow("no status before a problem") << QVariantList { QVariant(), "Fan" } << "Fan";
    // With nothing to show the cell is empty, not the "-" that a lamp row would have.
    QTest::newRow("no lamp has a status") << QVariantList { QVariant(), QVariant() } << "";
}

void TestM7Treeview::groupStatus()
{
    QFETCH(QVariantList, statuses);
    QFETCH(QString, shown);

    M7TreeModel model;
    int id = 1;
    for (const QVariant &status : statuses)
        model.appendDevice(makeLamp(id++, { { "group_id", qint64(9) }, { "status", status } }));
    // All the lamps share group 9, so the model has one top-level row, and column 2 is its status.
    QCOMPARE(model.data(model.index(0, 2)).toString(), shown);
}

void TestM7Treeview::groupRegistersId()
{
    deviceGroups().store(qint64(7), QStringLiteral("North"));
    // Building an item registers its id when the registry lacks it, but must leave a name that is
    // already stored alone.
    const M7GroupItem known(qint64(7));
    const M7GroupItem fresh(qint64(8));
    const M7GroupItem zero(qint64(0));
    QCOMPARE(deviceGroups().get(qint64(7)), DeviceGroups::Name(QStringLiteral("North")));
    QVERIFY(deviceGroups().contains(qint64(8)));
    // The fallback is for ids without an entry. Group 8 has one, though without a name, so the
    // empty name comes back.
    QCOMPARE(deviceGroups().get(qint64(8), QStringLiteral("fallback")), DeviceGroups::Name());
    // Zero is turned into the null id, so no group 0 comes into being, in the row or in the
    // registry.
    QCOMPARE(zero.group_id(), GroupId());
    QVERIFY(!deviceGroups().contains(qint64(0)));
    // The keys are the null id, 7 and 8.
    QCOMPARE(int(deviceGroups().keys().size()), 3);
}

void TestM7Treeview::getGroupByText()
{
    M7TreeModel model;
    // Puts the independent row at row 0 before the spies start, so group 5 is expected at row 1.
    model.getGroup(QVariant());
    QSignalSpy about(&model, &QAbstractItemModel::rowsAboutToBeInserted);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

    M7GroupItem *five = model.getGroup(QVariant(5));
    QCOMPARE(about.count(), 1);
    QModelIndex parent;
    QCOMPARE(insertion(about, 0, &parent), (QList<int> { 1, 1 }));
    QVERIFY(!parent.isValid());
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(insertion(inserted, 0), (QList<int> { 1, 1 }));

    // The id is compared by value, whatever type it comes in: text, GroupId and qint64 all find
    // the row made from an int, and no second row is announced.
    QCOMPARE(model.getGroup(QVariant(QStringLiteral("5"))), five);
    QCOMPARE(model.getGroup(GroupId(5)), five);
    QCOMPARE(model.getGroup(QVariant(qint64(5))), five);
    QCOMPARE(about.count(), 1);

    // A new group is always the last row.
    M7GroupItem *big = model.getGroup(QVariant(QStringLiteral("4009820675")));
    // This id is above 2147483647, the largest signed 32-bit value, so it would be spoiled if it
    // passed through an int on the way from text.
    QCOMPARE(insertion(about, 1), (QList<int> { 2, 2 }));
    QCOMPARE(model.getItem(model.index(2, 0)), big);
    QCOMPARE(big->group_id(), GroupId(4009820675));
    QCOMPARE(model.getGroupIndex(big), model.index(2, 0));
    QCOMPARE(model.getGroupIndex(five), model.index(1, 0));
}

void TestM7Treeview::getGroupNullAndZero()
{
    M7TreeModel model;
    M7GroupItem *independent = model.getGroup(GroupId());
    QCOMPARE(independent->group_id(), GroupId());
    QCOMPARE(model.getGroup(QVariant()), independent);
    // Zero is stored as no group, so it must not make a second independent row.
    QCOMPARE(model.getGroup(QVariant(0)), independent);
    QCOMPARE(model.getGroup(GroupId(0)), independent);
    // A null string has no number in it and also means no group.
    QCOMPARE(model.getGroup(QVariant(QString())), independent);
    QCOMPARE(model.rowCount(), 1);
}

void TestM7Treeview::appendAnnouncesRows()
{
    M7TreeModel model;
    // Creates group 7 before the spies are attached, so the next lamp should cause one insertion
    // only.
    model.appendDevice(makeLamp(1, { { "group_id", qint64(7) } }));
    QSignalSpy about(&model, &QAbstractItemModel::rowsAboutToBeInserted);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

    // The id is text here and a number on the first lamp, yet both belong in the same row.
    DevicePtr second = makeLamp(2, { { "name", "Second" }, { "group_id", QStringLiteral("7") } });
    model.appendDevice(second);
    QCOMPARE(about.count(), 1);
    QModelIndex parent;
    QCOMPARE(insertion(about, 0, &parent), (QList<int> { 1, 1 }));
    QCOMPARE(parent, model.index(0, 0));
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(model.getItem(model.index(1, 0, model.index(0, 0)))->device(), second);

    // A lamp of a new group: the group row first, then the lamp at row 0.
    model.appendDevice(makeLamp(3, {}));
    // One insertion from before and two now. The group row must exist before the lamp can be
    // announced under it.
    QCOMPARE(about.count(), 3);
    QCOMPARE(insertion(about, 1, &parent), (QList<int> { 1, 1 }));
    QVERIFY(!parent.isValid());
    QCOMPARE(insertion(about, 2, &parent), (QList<int> { 0, 0 }));
    QCOMPARE(parent, model.index(1, 0));
    QCOMPARE(groupIds(model), (QList<GroupId> { GroupId(7), GroupId() }));
}

void TestM7Treeview::removeLastLampRemovesGroup()
{
    M7TreeModel model;
    DevicePtr a = makeLamp(1, { { "group_id", qint64(7) } });
    DevicePtr b = makeLamp(2, { { "group_id", qint64(7) } });
    DevicePtr c = makeLamp(3, { { "group_id", qint64(8) } });
    model.appendDevice(a);
    model.appendDevice(b);
    model.appendDevice(c);
    deviceGroups().store(qint64(7), QStringLiteral("North"));

    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    // Group 7 still holds lamp b, so one row goes and the registry entry stays.
    QVERIFY(model.removeDevice(a));
    QCOMPARE(removed.count(), 1);
    QVERIFY(deviceGroups().contains(qint64(7)));
    QVERIFY(model.removeDevice(b));
    // Removing b adds two signals, the lamp row and then its empty group row, which makes three in
    // all.
    QCOMPARE(removed.count(), 3);
    QModelIndex parent;
    // The last signal is the group row itself: row 0 at the top level, where group 7 stood before
    // group 8.
    QCOMPARE(insertion(removed, 2, &parent), (QList<int> { 0, 0 }));
    QVERIFY(!parent.isValid());
    QCOMPARE(groupIds(model), QList<GroupId> { GroupId(8) });
    // The registry entry goes together with the row, including the name stored for it; group 8
    // keeps its own.
    QVERIFY(!deviceGroups().contains(qint64(7)));
    QVERIFY(deviceGroups().contains(qint64(8)));
}

void TestM7Treeview::independentRowGoesRegistryStays()
{
    M7TreeModel model;
    DevicePtr lamp = makeLamp(1, {});
    model.appendDevice(lamp);
    model.appendDevice(makeLamp(2, { { "group_id", qint64(7) } }));
    QVERIFY(model.removeDevice(lamp));
    QCOMPARE(groupIds(model), QList<GroupId> { GroupId(7) });
    // Unlike a numbered group, the independent one keeps its entry and name when its row goes.
    QCOMPARE(deviceGroups().get(GroupId()), DeviceGroups::Name(QStringLiteral("Independent lamps")));

    // It comes back when a lamp needs it, as the last row.
    model.appendDevice(makeLamp(3, {}));
    QCOMPARE(groupIds(model), (QList<GroupId> { GroupId(7), GroupId() }));
}

void TestM7Treeview::removeDeviceWithoutRow()
{
    M7TreeModel model;
    model.appendDevice(makeLamp(1, { { "group_id", qint64(7) } }));
    model.getGroup(QVariant(9)); // empty, as the forms may leave it
    QSignalSpy removing(&model, &QAbstractItemModel::rowsAboutToBeRemoved);

    // Group 7 has a row, but this lamp was never added to it; a matching group id isn't enough.
    QVERIFY(!model.removeDevice(makeLamp(2, { { "group_id", qint64(7) } })));
    QVERIFY(!model.removeDevice(nullptr));
    QCOMPARE(removing.count(), 0);
    // A failed removal has no side effects, so even the empty group 9 is left standing.
    QCOMPARE(groupIds(model), (QList<GroupId> { GroupId(7), GroupId(9) }));
}

void TestM7Treeview::removeDeviceReleasesRow()
{
    M7TreeModel model;
    DevicePtr lamp = makeLamp(1, { { "group_id", qint64(7) } });
    // Watches the device without owning it, so the row is the only owner once the local pointer is
    // reset.
    const std::weak_ptr<QuorvDevice> watch = lamp;
    model.appendDevice(lamp);
    lamp.reset();
    // The row keeps its device alive while it exists.
    QVERIFY(!watch.expired());
    // The temporary pointer from lock() is gone by the next statement, so a device still alive
    // there would have to be held by the model.
    QVERIFY(model.removeDevice(watch.lock()));
    QVERIFY(watch.expired());
}

void TestM7Treeview::cleanupDeviceGroups()
{
    M7TreeModel model;
    model.appendDevice(makeLamp(1, { { "group_id", qint64(7) } }));
    deviceGroups().store(qint64(7), QStringLiteral("North"));
    // Groups 9 and 11 have registry entries but no row, one with a name and one without; both are
    // to be dropped.
    deviceGroups().store(qint64(9), QStringLiteral("Gone"));
    deviceGroups().store(qint64(11), std::nullopt);

    model.cleanupDeviceGroups();
    // The null id stays even though no independent row exists, and it sorts before the numbers.
    QCOMPARE(deviceGroups().keys(), (std::vector<GroupId> { GroupId(), GroupId(7) }));
    QCOMPARE(model.rowCount(), 1);
}

void TestM7Treeview::findDevice()
{
    M7TreeModel model;
    model.appendDevice(makeLamp(1, {}));
    model.appendDevice(makeLamp(2, { { "group_id", qint64(7) } }));
    DevicePtr target = makeLamp(3, { { "group_id", qint64(7) } });
    model.appendDevice(target);

    // Group 7 is the second top-level row and the lamp is its second child, hence row 1 under row
    // 1.
    const QModelIndex hit = model.findDevice(3);
    QVERIFY(hit.isValid());
    QCOMPARE(hit.row(), 1);
    QCOMPARE(hit.column(), 0);
    QCOMPARE(hit.parent(), model.index(1, 0));
    QCOMPARE(model.getItem(hit)->device(), target);
    QVERIFY(!model.findDevice(99).isValid());
    // The start index limits the search to the rows below it, so a lamp in another group isn't
    // found.
    QVERIFY(!model.findDevice(3, model.index(0, 0)).isValid());
    QCOMPARE(model.findDevice(3, model.index(1, 0)), hit);
}

void TestM7Treeview::appendMovesLampToNewGroup()
{
    M7TreeModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    DevicePtr lamp = makeLamp(1, { { "name", "L" }, { "group_id", qint64(7) } });
    model.appendDevice(lamp);
    model.appendDevice(makeLamp(2, { { "group_id", qint64(8) } }));

    // Its group changed on the lamp: one row, under the new group; the old
    // group, now empty, goes with its registry entry.
    lamp->setValue(QStringLiteral("group_id"), qint64(8));
    // Setting the field doesn't move the row by itself; adding the lamp again does. The old row is
    // looked for by the lamp and not by its group id, which has already changed.
    model.appendDevice(lamp);
    QCOMPARE(groupIds(model), QList<GroupId> { GroupId(8) });
    QCOMPARE(model.rowCount(model.index(0, 0)), 2);
    // Group 8 has moved up to row 0 since group 7 went, and the lamp is appended after lamp 2.
    QCOMPARE(model.findDevice(1), model.index(1, 0, model.index(0, 0)));
    QVERIFY(!deviceGroups().contains(qint64(7)));

    // Clearing the id sends the lamp to the independent group, whose row is made last. Group 8
    // still has lamp 2 and stays.
    lamp->setValue(QStringLiteral("group_id"), QVariant());
    model.appendDevice(lamp);
    QCOMPARE(groupIds(model), (QList<GroupId> { GroupId(8), GroupId() }));
    QCOMPARE(model.rowCount(model.index(0, 0)), 1);
    QCOMPARE(model.rowCount(model.index(1, 0)), 1);
}

void TestM7Treeview::getGroupID()
{
    M7TreeModel model;
    deviceGroups().store(qint64(7), QStringLiteral("North"));
    deviceGroups().store(qint64(8), QStringLiteral("North"));
    // Two groups share the name, and the lower id is returned.
    QCOMPARE(model.getGroupID(QStringLiteral("North")), GroupId(7));
    // An unknown name gives the null id, which is also the id of the independent group, so the
    // result alone can't tell the two apart.
    QCOMPARE(model.getGroupID(QStringLiteral("South")), GroupId());
}

void TestM7Treeview::headers()
{
    M7TreeModel model;
    QCOMPARE(model.columnCount(), 3);
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Name"));
    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Schedule"));
    QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QStringLiteral("Status"));
    // A column past the last gives an invalid header, whereas lamp data() answers false there.
    QVERIFY(!model.headerData(3, Qt::Horizontal).isValid());
}

void TestM7Treeview::modelTesterThroughChanges()
{
    M7TreeModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    std::vector<DevicePtr> lamps;
    for (int i = 1; i <= 12; ++i) {
        Record fields { { "name", QStringLiteral("Lamp %1").arg(i) }, { "status", "OK" }, { "on_schedule", "1" } };
        // Lamps 1, 4, 7, 10 go to group 101 and 2, 5, 8, 11 to group 102; multiples of three get
        // no group. That makes three groups of four lamps.
        if (i % 3)
            fields.set(QStringLiteral("group_id"), qint64(100 + i % 3));
        lamps.push_back(makeLamp(i, {}));
        for (const auto &[key, value] : fields)
            lamps.back()->setValue(key, value);
        model.appendDevice(lamps.back());
    }
    QCOMPARE(model.rowCount(), 3);
    // Makes a group without lamps, which cleanupGroups() must take away again while it leaves the
    // three filled ones.
    model.getGroup(QVariant(500));
    model.cleanupGroups();
    QCOMPARE(model.rowCount(), 3);
    // Positions in the list are one less than the lamp ids: 0, 3, 6, 9 empty group 101 and 2, 5,
    // 8, 11 empty the independent group, so only 102 is left.
    for (int i : { 0, 3, 6, 9, 2, 5, 8, 11 })
        QVERIFY(model.removeDevice(lamps[size_t(i)]));
    QCOMPARE(groupIds(model), QList<GroupId> { GroupId(102) });
    for (int i : { 1, 4, 7, 10 })
        QVERIFY(model.removeDevice(lamps[size_t(i)]));
    QCOMPARE(model.rowCount(), 0);
    // A lamp that was removed can be added again, and its group row is made anew in the empty
    // model.
    model.appendDevice(lamps[0]);
    QCOMPARE(model.rowCount(), 1);
}

QTEST_GUILESS_MAIN(TestM7Treeview)
#include "test_m7_tree_model.moc"
