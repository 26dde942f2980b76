/*
 * Checks an ordered registry that maps group ids to names, where both the id and the name may be
 * absent. Its first entry has the absent id and stands for the independent lamps; it is there from
 * the start and survives every removal tried here. Tests that only need a registry build their
 * own, while those that use the one shared through deviceGroups() rely on init() to reset it
 * before each test. The cases cover lookup, order, removal, copies handed out and use from two
 * threads.
 */
#include "core/lamps/device_groups.h"

#include <QtTest>
#include <thread>

namespace {

using Name = DeviceGroups::Name;

// An id is the address read as one number with the first octet highest: 239 * 16777216 + 1 * 65536
// + 2 * 256 + 3 = 4009820675. That exceeds the signed 32-bit maximum of 2147483647, so ids need a
// wider type.
const GroupId kGroupA = 4009820675; // 239.1.2.3
const GroupId kGroupB = 3867330565; // 230.130.200.5
const GroupId kGroupC = 3758424064; // 224.5.0.0

} // namespace

class TestDeviceGroups : public QObject {
    Q_OBJECT

private slots:
    void init() { deviceGroups().reset(); }
    void cleanupTestCase() { deviceGroups().reset(); }

    void freshRegistry();
    void lookups();
    void storeKeepsPlace();
    void removeAndAddMovesToEnd();
    void storeIfAbsentKeepsName();
    void independentEntryStays_data();
    void independentEntryStays();
    void getIdFirstMatch();
    void copiesAreStable();
    void oneRegistry();
    void concurrentUse();
};

void TestDeviceGroups::freshRegistry()
{
    DeviceGroups groups;
    QCOMPARE(groups.keys(), std::vector<GroupId> { std::nullopt });
    QCOMPARE(groups.values(), std::vector<Name> { QStringLiteral("Independent lamps") });
    QVERIFY(groups.contains(std::nullopt));
    // The name is found here, but the id it belongs to is itself the absent one.
    QCOMPARE(groups.getID(QStringLiteral("Independent lamps")), GroupId());
    // Callers cannot tell that from a name that is not held.
    QCOMPARE(groups.getID(QStringLiteral("Tomatoes")), GroupId());
}

void TestDeviceGroups::lookups()
{
    DeviceGroups groups;
    groups.store(kGroupA, QStringLiteral("Tomatoes"));
    groups.store(kGroupB, std::nullopt);

    QCOMPARE(groups.get(kGroupA), Name(QStringLiteral("Tomatoes")));
    QCOMPARE(groups.at(kGroupA), Name(QStringLiteral("Tomatoes")));
    QVERIFY(groups.contains(kGroupB));
    // The fallback is for ids that are not held. This group is held without a name, so the answer
    // is the null name and not "fallback".
    QCOMPARE(groups.get(kGroupB, QStringLiteral("fallback")), Name());
    QCOMPARE(groups.get(kGroupC), Name());
    QCOMPARE(groups.get(kGroupC, QStringLiteral("fallback")), Name(QStringLiteral("fallback")));
    QVERIFY(!groups.contains(kGroupC));
    QVERIFY(!groups.contains(GroupId(-1)));
    // Where get() answers an unknown id with a null name or the fallback, at() throws, so only
    // at() tells the two kinds of null apart.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, groups.at(kGroupC));
    // A group without a name matches no name.
    QCOMPARE(groups.getID(QString()), GroupId());
}

void TestDeviceGroups::storeKeepsPlace()
{
    DeviceGroups groups;
    // The first store gives the group its place; naming it later, after kGroupB was added, must
    // not move it behind that group.
    groups.store(kGroupA, std::nullopt);
    groups.store(kGroupB, QStringLiteral("Basil"));
    groups.store(kGroupA, QStringLiteral("Tomatoes"));
    // The independent entry can be renamed like any other and still stays in front.
    groups.store(std::nullopt, QStringLiteral("Solo"));

    QCOMPARE(groups.keys(), (std::vector<GroupId> { std::nullopt, kGroupA, kGroupB }));
    QCOMPARE(groups.values(),
             (std::vector<Name> { QStringLiteral("Solo"), QStringLiteral("Tomatoes"), QStringLiteral("Basil") }));
    const auto items = groups.iteritems();
    QCOMPARE(items.size(), size_t(3));
    QCOMPARE(items.at(1), std::make_pair(kGroupA, Name(QStringLiteral("Tomatoes"))));
}

void TestDeviceGroups::storeIfAbsentKeepsName()
{
    // A new group row registers a null name; a name stored first must survive it.
    deviceGroups().store(4009820675, QStringLiteral("North"));
    // The result tells whether an entry was added: false here, as the id is held, and true below
    // for a new one.
    QVERIFY(!deviceGroups().storeIfAbsent(4009820675, std::nullopt));
    QCOMPARE(deviceGroups().get(4009820675), DeviceGroups::Name(QStringLiteral("North")));
    QVERIFY(deviceGroups().storeIfAbsent(3867330565, std::nullopt));
    QVERIFY(deviceGroups().contains(3867330565));
    // Asking with a fallback proves that the id is held with a null name; an id not held would
    // give "x".
    QCOMPARE(deviceGroups().get(3867330565, QStringLiteral("x")), DeviceGroups::Name());
}

void TestDeviceGroups::removeAndAddMovesToEnd()
{
    DeviceGroups groups;
    groups.store(kGroupA, QStringLiteral("Tomatoes"));
    groups.store(kGroupB, QStringLiteral("Basil"));
    groups.remove(kGroupA);
    QVERIFY(!groups.contains(kGroupA));
    groups.store(kGroupA, QStringLiteral("Tomatoes"));
    // Unlike a store on a held id, removing and storing again loses the old place, so kGroupA now
    // follows kGroupB.
    QCOMPARE(groups.keys(), (std::vector<GroupId> { std::nullopt, kGroupB, kGroupA }));
}

void TestDeviceGroups::independentEntryStays_data()
{
    QTest::addColumn<GroupId>("key");
    QTest::newRow("absent key") << GroupId();
    QTest::newRow("zero") << GroupId(0);
    QTest::newRow("not held") << kGroupC;
}

void TestDeviceGroups::independentEntryStays()
{
    QFETCH(GroupId, key);
    DeviceGroups groups;
    groups.store(kGroupA, QStringLiteral("Tomatoes"));
    // Something is stored under 0 first, so the zero row does not pass merely because that id was
    // never used.
    groups.store(0, QStringLiteral("Zero"));
    const auto before = groups.iteritems();
    groups.remove(key);
    QCOMPARE(groups.iteritems(), before);
}

void TestDeviceGroups::getIdFirstMatch()
{
    DeviceGroups groups;
    groups.store(kGroupB, QStringLiteral("Tomatoes"));
    groups.store(kGroupA, QStringLiteral("Tomatoes"));
    groups.store(kGroupC, QStringLiteral("tomatoes"));
    // With two groups of the same name, the first in registry order answers. The match is exact:
    // case counts, and so does a trailing space.
    QCOMPARE(groups.getID(QStringLiteral("Tomatoes")), kGroupB);
    QCOMPARE(groups.getID(QStringLiteral("tomatoes")), kGroupC);
    QCOMPARE(groups.getID(QStringLiteral("Tomatoes ")), GroupId());
}

void TestDeviceGroups::copiesAreStable()
{
    DeviceGroups groups;
    groups.store(kGroupA, QStringLiteral("Tomatoes"));
    groups.store(kGroupB, std::nullopt);
    groups.store(kGroupC, std::nullopt);

    // The tree's clean-up removes entries while walking the list.
    int walked = 0;
    // The walk goes over a copy, so removing entries inside the loop neither invalidates it nor
    // skips a group.
    for (const auto &[key, name] : groups.iteritems()) {
        ++walked;
        if (!name)
            groups.remove(key);
    }
    // Four steps for the independent entry and three groups, though two of them were removed on
    // the way.
    QCOMPARE(walked, 4);
    QCOMPARE(groups.keys(), (std::vector<GroupId> { std::nullopt, kGroupA }));
}

void TestDeviceGroups::oneRegistry()
{
    QCOMPARE(&deviceGroups(), &deviceGroups());
    deviceGroups().store(kGroupA, QStringLiteral("Tomatoes"));
    // The stored group plus the independent entry, which reset() leaves as the only one.
    QCOMPARE(deviceGroups().keys().size(), size_t(2));
    deviceGroups().reset();
    QCOMPARE(deviceGroups().iteritems(),
             (std::vector<std::pair<GroupId, Name>> { { std::nullopt, QStringLiteral("Independent lamps") } }));
}

void TestDeviceGroups::concurrentUse()
{
    DeviceGroups groups;
    constexpr int kRounds = 2000;
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Fifty ids are used in turn while every third round also removes one: round 9 stores
            // 1009 and removes 1003. The list thus grows and shrinks under the reader.
            groups.store(qint64(1000 + i % 50), QStringLiteral("G%1").arg(i % 50));
            if (i % 3 == 0)
                groups.remove(qint64(1000 + (i / 3) % 50));
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        const auto items = groups.iteritems();
        // Whatever the writer is doing, each copy must be whole, with the independent entry in
        // front.
        QVERIFY(!items.empty());
        QCOMPARE(items.front().first, GroupId());
        // The answer depends on timing and is ignored; the call only makes a search run against
        // the writes.
        groups.getID(QStringLiteral("G7"));
    }
    writer.join();
    QCOMPARE(groups.keys().front(), GroupId());
}

QTEST_GUILESS_MAIN(TestDeviceGroups)
#include "test_device_groups.moc"
