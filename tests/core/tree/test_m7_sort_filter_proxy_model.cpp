/*
 * Runs the filter and sort proxy over a real lamp tree and compares the visible rows, flattened to
 * text, with what each filter should leave. Before each test init() rebuilds the same six lamps in
 * three groups, with the model feeding the proxy. Tests then set filters, add or remove lamps, or
 * rename groups in the shared registry, and read the proxy again. A group row that matches brings
 * all its lamps with it, while a matching lamp brings just itself and its group row.
 */
#include "core/lamps/device_groups.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/tree/m7_tree_model.h"
#include "tree_test_device.h"

#include <QAbstractItemModelTester>
#include <QTest>
#include <memory>

namespace {

// What the proxy shows: "Group" for a group row, "Group/Lamp" for a lamp row.
QStringList shown(const QAbstractItemModel &proxy)
{
    // Reads column 0 in the proxy's own order, so a comparison covers row order as well as which
    // rows pass. A lamp text includes its chess-piece prefix where it has one.
    QStringList rows;
    for (int g = 0; g < proxy.rowCount(); ++g) {
        const QModelIndex group = proxy.index(g, 0);
        const QString name = group.data().toString();
        rows << name;
        for (int l = 0; l < proxy.rowCount(group); ++l)
            rows << name + QLatin1Char('/') + proxy.index(l, 0, group).data().toString();
    }
    return rows;
}

// The trailing space is part of the displayed name, so expected rows are built with it.
const QString kKing = QStringLiteral("\u2654 ");
const QString kPawn = QStringLiteral("\u2659 ");

} // namespace

class TestM7ProxyModel : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void filterRules_data();
    void filterRules();
    void successiveFilters();
    void groupStatusChangedByNewLamp();
    void silentChangeSeenNextPass();
    void lampAppearsUnderHiddenGroup();
    void lastShownLampRemoved();
    void sortsByDisplayText();
    void modelTesterThroughChanges();

private:
    DevicePtr lamp(int id, const QString &name, const QVariant &group, const QString &mode, const QString &status);

    // Declared before the proxy, which refers to it: members are destroyed in reverse order, so
    // the proxy goes first.
    std::unique_ptr<M7TreeModel> m_model;
    std::unique_ptr<M7SortFilterProxyModel> m_proxy;
    std::vector<DevicePtr> m_lamps;
};

DevicePtr TestM7ProxyModel::lamp(int id, const QString &name, const QVariant &group, const QString &mode,
                                 const QString &status)
{
    DevicePtr device = makeLamp(
        id,
        { { "name", name }, { "group_id", group }, { "mode", mode }, { "status", status }, { "on_schedule", "1" } });
    // Keeps the device at hand for removeDevice(), in creation order: m_lamps[5] is lamp 6, "S2".
    m_lamps.push_back(device);
    m_model->appendDevice(device);
    return device;
}

void TestM7ProxyModel::init()
{
    // The registry outlives the model and is shared by all tests, so names left by the previous
    // test must go before new rows are made.
    deviceGroups().reset();
    m_model = std::make_unique<M7TreeModel>();
    m_proxy = std::make_unique<M7SortFilterProxyModel>();
    // As the lamp UI manager sets it up.
    m_proxy->setSourceModel(m_model.get());
    // Column -1 makes the filter look at every column, which is how status and schedule texts can
    // match too.
    m_proxy->setFilterKeyColumn(-1);
    m_proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);

    deviceGroups().store(qint64(7), QStringLiteral("North"));
    deviceGroups().store(qint64(9), QStringLiteral("South"));
    // The order of these calls sets the order of the group rows: independent lamps first, then
    // North, then South. The statuses also matter: only Alpha and N2 have one that isn't "ok" in
    // some case.
    lamp(1, "Alpha", {}, "independent", "Overheat");
    lamp(2, "Beta", {}, "independent", "OK");
    lamp(3, "N1", qint64(7), "master", "OK");
    lamp(4, "N2", qint64(7), "slave", "Fan stopped");
    lamp(5, "S1", qint64(9), "master", "OK");
    lamp(6, "S2", qint64(9), "slave", "ok");
}

void TestM7ProxyModel::cleanup()
{
    // The proxy points at the model, so it is destroyed first.
    m_proxy.reset();
    m_model.reset();
    m_lamps.clear();
}

void TestM7ProxyModel::filterRules_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("rows");

    const QStringList independent { "Independent lamps", "Independent lamps/Alpha", "Independent lamps/Beta" };
    const QStringList north { "North", "North/" + kKing + "N1", "North/" + kPawn + "N2" };
    const QStringList south { "South", "South/" + kKing + "S1", "South/" + kPawn + "S2" };

    QTest::newRow("empty shows all") << "" << independent + north + south;
    QTest::newRow("independent, lower case") << "independent" << independent;
    QTest::newRow("independent, upper case") << "INDEPENDENT" << independent;
    QTest::newRow("part of the group name") << "ent lam" << independent;
    QTest::newRow("group name shows all its lamps") << "nOrTh" << north;
    // The independent row shows no status, so it doesn't match by itself. It stays only as the
    // parent of Alpha, and Beta is hidden.
    QTest::newRow("one lamp's status only")
        << "overheat" << QStringList { "Independent lamps", "Independent lamps/Alpha" };
    QTest::newRow("lamp name in any case") << "s2" << QStringList { "South", "South/" + kPawn + "S2" };
    QTest::newRow("king prefix is part of the name")
        << kKing.trimmed() << QStringList { "North", "North/" + kKing + "N1", "South", "South/" + kKing + "S1" };
    // N1 carries the king and S2 has an S after the pawn, so N2 is the only lamp whose text
    // contains this.
    QTest::newRow("pawn prefix and name") << kPawn + "n" << QStringList { "North", "North/" + kPawn + "N2" };
    // The group row shows its first troubled lamp's status, so it matches too.
    QTest::newRow("status that the group shows") << "fan" << north;
    // Alpha and Beta match through their own schedule "1". North and South show their first lamp's
    // schedule, so the group rows match and bring in N2 and S2, whose own cells have no 1.
    QTest::newRow("matches several groups' lamps") << "1"
                                                   << QStringList { "Independent lamps",
                                                                    "Independent lamps/Alpha",
                                                                    "Independent lamps/Beta",
                                                                    "North",
                                                                    "North/" + kKing + "N1",
                                                                    "North/" + kPawn + "N2",
                                                                    "South",
                                                                    "South/" + kKing + "S1",
                                                                    "South/" + kPawn + "S2" };
    QTest::newRow("no match") << "nothing like it" << QStringList {};
    // As a pattern this would match North; as fixed text no cell contains it.
    QTest::newRow("regex characters are plain text") << "n.*" << QStringList {};
}

void TestM7ProxyModel::filterRules()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, rows);
    m_proxy->setFilterFixedString(filter);
    QCOMPARE(shown(*m_proxy), rows);
}

void TestM7ProxyModel::successiveFilters()
{
    const QStringList north { "North", "North/" + kKing + "N1", "North/" + kPawn + "N2" };
    m_proxy->setFilterFixedString(QStringLiteral("north"));
    QCOMPARE(shown(*m_proxy), north);
    m_proxy->setFilterFixedString(QStringLiteral("n2"));
    // North no longer matches by itself, so N1, accepted a moment ago through its group, has to be
    // judged anew and dropped.
    QCOMPARE(shown(*m_proxy), (QStringList { "North", "North/" + kPawn + "N2" }));
    m_proxy->setFilterFixedString(QStringLiteral("fan"));
    QCOMPARE(shown(*m_proxy), north);
    m_proxy->setFilterFixedString(QStringLiteral("FAN"));
    QCOMPARE(shown(*m_proxy), north);
    // Changing the case rule alone must filter again: "FAN" isn't in "Fan stopped" once case
    // counts.
    m_proxy->setFilterCaseSensitivity(Qt::CaseSensitive);
    QCOMPARE(shown(*m_proxy), QStringList {});
    m_proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    m_proxy->setFilterFixedString(QString());
    // Three group rows and six lamps.
    QCOMPARE(shown(*m_proxy).size(), 9);
}

void TestM7ProxyModel::groupStatusChangedByNewLamp()
{
    // Alpha's "Overheat" contains "heat" but not "hot", so nothing matches at first.
    m_proxy->setFilterFixedString(QStringLiteral("hot"));
    QCOMPARE(shown(*m_proxy), QStringList {});
    // South's status cell now shows the new lamp's text, so the whole group matches.
    lamp(10, "S3", qint64(9), "slave", "Hot");
    QCOMPARE(shown(*m_proxy),
             (QStringList { "South", "South/" + kKing + "S1", "South/" + kPawn + "S2", "South/" + kPawn + "S3" }));
    // The lamp just added is the last in the list. Without it South's status is a plain ok again,
    // and the rows that were shown only through the group must go as well.
    QVERIFY(m_model->removeDevice(m_lamps.back()));
    QCOMPARE(shown(*m_proxy), QStringList {});
}

void TestM7ProxyModel::silentChangeSeenNextPass()
{
    m_proxy->setFilterFixedString(QStringLiteral("north"));
    QCOMPARE(shown(*m_proxy).size(), 3);
    // Names and records change without notice; the next filter pass sees them.
    deviceGroups().store(qint64(7), QStringLiteral("Polar"));
    deviceGroups().store(qint64(9), QStringLiteral("Far north"));
    // Lets the event loop turn once, so that the next pass runs in a later turn than the renames.
    QCoreApplication::processEvents();
    // The registry sends the model no signal, so the filter must be asked to run again. "Polar"
    // then no longer matches, while "Far north" does.
    m_proxy->invalidate();
    QCOMPARE(shown(*m_proxy), (QStringList { "Far north", "Far north/" + kKing + "S1", "Far north/" + kPawn + "S2" }));
}

void TestM7ProxyModel::lampAppearsUnderHiddenGroup()
{
    m_proxy->setFilterFixedString(QStringLiteral("newcomer"));
    QCOMPARE(shown(*m_proxy), QStringList {});
    // South is hidden at this moment, so the proxy has to bring back the parent row for the lamp
    // to be seen. S1 and S2 stay hidden.
    lamp(10, "Newcomer", qint64(9), "slave", "OK");
    QCOMPARE(shown(*m_proxy), (QStringList { "South", "South/" + kPawn + "Newcomer" }));
    // Group 12 has no row yet, so both the group row and its lamp are new: two rows from before
    // plus two make four.
    lamp(11, "Newcomer 2", qint64(12), "slave", "OK");
    QCOMPARE(shown(*m_proxy).size(), 4);
}

void TestM7ProxyModel::lastShownLampRemoved()
{
    m_proxy->setFilterFixedString(QStringLiteral("s2"));
    QCOMPARE(shown(*m_proxy).size(), 2);
    // S2 was the only reason for South to be shown, so its group row must vanish with it, though
    // S1 is still in the model.
    QVERIFY(m_model->removeDevice(m_lamps[5]));
    QCOMPARE(shown(*m_proxy), QStringList {});
}

void TestM7ProxyModel::sortsByDisplayText()
{
    m_proxy->sort(0, Qt::DescendingOrder);
    // Descending order gives South, North, Independent lamps. Lamps are sorted within their group
    // by the same rule, so Beta comes before Alpha.
    QCOMPARE(m_proxy->index(0, 0).data().toString(), QStringLiteral("South"));
    QCOMPARE(m_proxy->index(2, 0).data().toString(), QStringLiteral("Independent lamps"));
    QCOMPARE(m_proxy->index(0, 0, m_proxy->index(2, 0)).data().toString(), QStringLiteral("Beta"));
}

void TestM7ProxyModel::modelTesterThroughChanges()
{
    // The tester watches the proxy rather than the model, so the signals that the proxy derives
    // from filtering and sorting are what gets checked.
    QAbstractItemModelTester tester(m_proxy.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    m_proxy->sort(0);
    for (const char *filter : { "n", "south", "", "zz", "ok", "independent" }) {
        m_proxy->setFilterFixedString(QString::fromUtf8(filter));
        // The list starts with six lamps, so the first one added is X6 with id 26 in group 21, the
        // next X7 with id 27 in group 7, and so on in turn. Rows thus arrive under both an
        // existing and a newly made group, whether the filter shows them or not.
        lamp(20 + int(m_lamps.size()), QStringLiteral("X%1").arg(m_lamps.size()), qint64(m_lamps.size() % 2 ? 7 : 21),
             "slave", "OK");
    }
    m_proxy->setFilterFixedString(QStringLiteral("x"));
    while (!m_lamps.empty()) {
        // The pointer is needed for the removal, so the entry is popped only afterwards.
        QVERIFY(m_model->removeDevice(m_lamps.back()));
        m_lamps.pop_back();
    }
    // Group rows leave with their last lamp, so an empty model means no group rows remain either.
    QCOMPARE(m_model->rowCount(), 0);
    QCOMPARE(m_proxy->rowCount(), 0);
}

QTEST_GUILESS_MAIN(TestM7ProxyModel)
#include "test_m7_sort_filter_proxy_model.moc"
