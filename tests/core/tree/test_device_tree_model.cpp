#include "core/tree/base_tree_item.h"
#include "core/tree/device_tree_model.h"
#include "tree_test_device.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

namespace {

// An item that answers every role, so the model's role filter shows.
class PlainItem : public BaseTreeItem {
public:
    // Both arguments are optional, so a default-built item has no label, no device and no parent.
    explicit PlainItem(QString label = {}, DevicePtr device = {})
        : m_label(std::move(label))
        , m_device(std::move(device))
    {
    }
    QVariant data(int column, int role) const override
    {
        // The role goes into the text as its number, so a test can tell which role reached the
        // item: label "top", column 1 and Qt::EditRole (2) give "top:1:2". No role yields an
        // invalid value here, so an invalid result must come from the model.
        return QStringLiteral("%1:%2:%3").arg(m_label).arg(column).arg(role);
    }
    Qt::ItemFlags flags(int) const override { return Qt::ItemIsEnabled; }
    const DevicePtr &device() const override { return m_device; }

private:
    QString m_label;
    DevicePtr m_device;
};

class PlainRoot final : public BaseTreeItem {
public:
    // The model takes its columns from the root: two names here make columnCount() 2 and supply
    // the horizontal header.
    PlainRoot() { m_columns = { QStringLiteral("First"), QStringLiteral("Second") }; }
    // The role is ignored and a column out of range gives an empty string, which is still a valid
    // QVariant. The invalid header results tested below are therefore the model's own decision.
    QVariant data(int column, int) const override { return m_columns.value(column); }
};

class PlainModel final : public DeviceTreeModel {
public:
    PlainModel()
        : DeviceTreeModel(std::make_unique<PlainRoot>(), nullptr)
    {
    }
    // Appends at the end of the parent, unlike appendDevice(), which inserts at row 0. The parent
    // keeps ownership, and the returned pointer is good for as long as the item stays in the tree.
    BaseTreeItem *add(BaseTreeItem *parent, const QString &label, DevicePtr device = {})
    {
        // Read before the child is added, because beginInsertRows() needs the row the item is
        // going to have: with two children already there, the new one is row 2.
        const int row = parent->childCount();
        // The root has no index of its own, so top-level rows are announced under an invalid
        // parent. Other parents use column 0, the only column that carries rows.
        beginInsertRows(parent == rootItem() ? QModelIndex() : createIndex(parent->childNumber(), 0, parent), row, row);
        BaseTreeItem *item = parent->addChild(std::make_unique<PlainItem>(label, std::move(device)));
        endInsertRows();
        return item;
    }
    // A removal by a caller that does not release the detached items itself.
    void removeWithoutRelease(int row)
    {
        // The range must be announced before the items leave the tree; removeRows() here does only
        // the detaching, so the begin and end calls belong to this caller.
        beginRemoveRows(QModelIndex(), row, row);
        removeRows(row, 1);
        endRemoveRows();
    }

protected:
    // Hook through which the base model makes the row for a device. The fixed label "dev" tells
    // such rows from those made by add().
    std::unique_ptr<BaseTreeItem> createDeviceItem(const DevicePtr &device) const override
    {
        return std::make_unique<PlainItem>(QStringLiteral("dev"), device);
    }
};

QStringList labels(const BaseTreeItem &item)
{
    // Cuts the text at the first colon, so "a:0:0" becomes "a". Labels used with this helper must
    // not contain a colon themselves.
    QStringList result;
    for (const auto &child : item.childItems())
        result << child->data(0, Qt::DisplayRole).toString().section(QLatin1Char(':'), 0, 0);
    return result;
}

std::unique_ptr<BaseTreeItem> treeOf(const QStringList &names)
{
    // The root owns the children, so the raw pointers that tests take from it last only while this
    // tree does or until the item moves elsewhere.
    auto root = std::make_unique<PlainRoot>();
    for (const QString &name : names)
        root->addChild(std::make_unique<PlainItem>(name));
    return root;
}

} // namespace

class TestTreeview : public QObject {
    Q_OBJECT

private slots:
    void childLinks();
    void removeChildrenRange_data();
    void removeChildrenRange();
    void removeChildrenDetaches();
    void insertExistingChildKeepsOrder();
    void insertItemMovesFromOtherParent();
    void insertPositions();
    void dataAndFlagsThroughModel();
    void findDevice();
    void appendDeviceAtTop();
    void removeDevice();
    void removeDeviceWithoutRow();
    void removedItemsReleasedAfterRemoval();
    void modelTesterThroughChanges();
};

void TestTreeview::childLinks()
{
    PlainItem detached;
    // Without a parent there is no position to report, and the number falls back to 0, the same as
    // for a first child. Only parent() tells the two apart.
    QCOMPARE(detached.childNumber(), 0);
    QCOMPARE(detached.parent(), nullptr);

    auto root = treeOf({ "a", "b", "c" });
    QCOMPARE(root->childCount(), 3);
    QCOMPARE(root->child(2)->childNumber(), 2);
    QCOMPARE(root->child(1)->parent(), root.get());
    // A row outside 0 to childCount() - 1 gives a null pointer, so callers can probe without
    // checking the range first.
    QCOMPARE(root->child(3), nullptr);
    QCOMPARE(root->child(-1), nullptr);
    QCOMPARE(root->parent(), nullptr);
}

void TestTreeview::removeChildrenRange_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<QStringList>("left");

    // With three children a range is accepted when position is 0 to 3 and position + count is at
    // most 3. Position 2 with count 2 ends at 4 and is refused as a whole, not shortened.
    QTest::newRow("negative position") << -1 << 1 << false << QStringList { "a", "b", "c" };
    QTest::newRow("past the end") << 2 << 2 << false << QStringList { "a", "b", "c" };
    QTest::newRow("start beyond last") << 4 << 0 << false << QStringList { "a", "b", "c" };
    QTest::newRow("middle") << 1 << 1 << true << QStringList { "a", "c" };
    QTest::newRow("up to the end") << 1 << 2 << true << QStringList { "a" };
    QTest::newRow("all") << 0 << 3 << true << QStringList {};
    // Position 3 is the end of the list, so an empty range there succeeds, while position 4 fails
    // even with count 0.
    QTest::newRow("none at end") << 3 << 0 << true << QStringList { "a", "b", "c" };
}

void TestTreeview::removeChildrenRange()
{
    QFETCH(int, position);
    QFETCH(int, count);
    QFETCH(bool, removed);
    QFETCH(QStringList, left);

    auto root = treeOf({ "a", "b", "c" });
    BaseTreeItem::Children detached;
    QCOMPARE(root->removeChildren(position, count, detached), removed);
    QCOMPARE(labels(*root), left);
    // A refused call must hand over nothing, so the detached list stays empty along with the
    // unchanged tree.
    QCOMPARE(int(detached.size()), removed ? count : 0);
}

void TestTreeview::removeChildrenDetaches()
{
    auto root = treeOf({ "a", "b", "c" });
    BaseTreeItem *b = root->child(1);
    BaseTreeItem::Children detached;
    QVERIFY(root->removeChildren(1, 1, detached));
    // Ownership moves to the list but the object is the same one, now with no parent and its
    // number back at 0.
    QCOMPARE(detached.front().get(), b);
    QCOMPARE(b->parent(), nullptr);
    QCOMPARE(b->childNumber(), 0);

    // The very same item can be attached again, elsewhere.
    root->insertItem(0, detached.front().release());
    QCOMPARE(labels(*root), (QStringList { "b", "a", "c" }));
    QCOMPARE(b->parent(), root.get());
}

void TestTreeview::insertExistingChildKeepsOrder()
{
    auto root = treeOf({ "a", "b", "c" });
    BaseTreeItem *c = root->child(2);
    // The raw pointer is already owned by this parent, so the call must neither reorder nor take
    // it in twice. A second owner would delete the item twice.
    root->insertItem(0, c);
    QCOMPARE(labels(*root), (QStringList { "a", "b", "c" }));
    QCOMPARE(c->parent(), root.get());
    QCOMPARE(root->childCount(), 3);
}

void TestTreeview::insertItemMovesFromOtherParent()
{
    auto first = treeOf({ "a", "b" });
    auto second = treeOf({ "x" });
    BaseTreeItem *b = first->child(1);
    // Passing a raw pointer to an item with another parent moves it: the former parent gives up
    // ownership as the new one takes it.
    second->insertItem(0, b);
    QCOMPARE(labels(*first), QStringList { "a" });
    QCOMPARE(labels(*second), (QStringList { "b", "x" }));
    QCOMPARE(b->parent(), second.get());
}

void TestTreeview::insertPositions()
{
    // Traced: a b, then a m b, then a m b z. Position 99 is beyond the end and appends "far"; -5
    // is below zero and puts "neg" first.
    auto root = treeOf({ "a", "b" });
    root->insertItem(1, std::make_unique<PlainItem>("m"));
    root->insertItem(root->childCount(), std::make_unique<PlainItem>("z"));
    root->insertItem(99, std::make_unique<PlainItem>("far"));
    root->insertItem(-5, std::make_unique<PlainItem>("neg"));
    QCOMPARE(labels(*root), (QStringList { "neg", "a", "m", "b", "z", "far" }));
}

void TestTreeview::dataAndFlagsThroughModel()
{
    PlainModel model;
    BaseTreeItem *top = model.add(model.rootItem(), "top");
    model.add(top, "inner");
    model.add(top, "inner2");

    const QModelIndex topIndex = model.index(0, 0);
    QCOMPARE(model.data(topIndex, Qt::DisplayRole).toString(), QStringLiteral("top:0:0"));
    QCOMPARE(model.data(model.index(0, 1), Qt::EditRole).toString(), QStringLiteral("top:1:2"));
    // The item would answer these roles too, so the invalid results show that the model passes on
    // only some roles.
    for (int role : { int(Qt::ToolTipRole), int(Qt::DecorationRole), int(Qt::UserRole), int(Qt::CheckStateRole) })
        QVERIFY2(!model.data(topIndex, role).isValid(), qPrintable(QString::number(role)));
    QVERIFY(!model.data(QModelIndex(), Qt::DisplayRole).isValid());

    QCOMPARE(model.flags(QModelIndex()), Qt::NoItemFlags);
    QCOMPARE(model.flags(topIndex), Qt::ItemIsEnabled);

    // Rows hang off column 0 only, the column parent() reports.
    QCOMPARE(model.rowCount(topIndex), 2);
    // Hanging rows off column 1 as well would make index() and parent() disagree, as parent()
    // names column 0.
    QCOMPARE(model.rowCount(model.index(0, 1)), 0);
    QVERIFY(!model.index(0, 0, model.index(0, 1)).isValid());
    QCOMPARE(model.columnCount(topIndex), 2);
    QCOMPARE(model.rowCount(), 1);

    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Second"));
    QVERIFY(!model.headerData(1, Qt::Vertical).isValid());
    QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());

    QVERIFY(!model.index(5, 0).isValid());
    QVERIFY(!model.index(0, 2).isValid());
    const QModelIndex inner = model.index(1, 0, topIndex);
    QCOMPARE(model.parent(inner), topIndex);
    QVERIFY(!model.parent(topIndex).isValid());
    // An invalid index stands for the root, so code that walks the tree needs no special case for
    // the top level.
    QCOMPARE(model.getItem(QModelIndex()), model.rootItem());
    QCOMPARE(model.getItem(inner), top->child(1));
}

void TestTreeview::findDevice()
{
    PlainModel model;
    // The same device sits in two rows, a nested one and a later top-level one, so the result
    // depends on the search order.
    const DevicePtr shared = makeLamp(42, {});
    const DevicePtr other = makeLamp(7, {});
    BaseTreeItem *branch = model.add(model.rootItem(), "branch");
    model.add(branch, "plain");
    BaseTreeItem *deep = model.add(branch, "deep", shared);
    model.add(model.rootItem(), "top", shared);
    BaseTreeItem *seven = model.add(model.rootItem(), "seven", other);

    // Depth-first, pre-order: the nested item of the first branch wins.
    const QModelIndex hit = model.findDevice(42);
    QVERIFY(hit.isValid());
    QCOMPARE(model.getItem(hit), deep);
    QCOMPARE(hit.row(), 1);
    QCOMPARE(hit.column(), 0);
    QCOMPARE(hit.parent(), model.index(0, 0));

    QCOMPARE(model.getItem(model.findDevice(7)), seven);
    QVERIFY(!model.findDevice(99).isValid());
    // Below a given row only.
    QVERIFY(!model.findDevice(7, model.index(0, 0)).isValid());
}

void TestTreeview::appendDeviceAtTop()
{
    PlainModel model;
    model.add(model.rootItem(), "old");
    QSignalSpy about(&model, &QAbstractItemModel::rowsAboutToBeInserted);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

    // With "old" already present, the announced range 0 to 0 shows that the base model inserts at
    // the top and doesn't append.
    model.appendDevice(makeLamp(5, {}));
    QCOMPARE(about.count(), 1);
    QCOMPARE(about.at(0).at(0).value<QModelIndex>(), QModelIndex());
    QCOMPARE(about.at(0).at(1).toInt(), 0);
    QCOMPARE(about.at(0).at(2).toInt(), 0);
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(model.getItem(model.index(0, 0))->device()->id(), 5);
    QCOMPARE(labels(*model.rootItem()), (QStringList { "dev", "old" }));
}

void TestTreeview::removeDevice()
{
    PlainModel model;
    BaseTreeItem *branch = model.add(model.rootItem(), "branch");
    DevicePtr device = makeLamp(3, {});
    model.add(branch, "a");
    model.add(branch, "lamp", device);
    model.add(branch, "c");
    QSignalSpy about(&model, &QAbstractItemModel::rowsAboutToBeRemoved);

    // A weak pointer doesn't keep the device alive. After the local reference is dropped below, it
    // expires only if the model has let go of the removed row.
    const std::weak_ptr<QuorvDevice> watch = device;
    QVERIFY(model.removeDevice(device));
    QCOMPARE(about.count(), 1);
    QCOMPARE(about.at(0).at(0).value<QModelIndex>(), model.index(0, 0));
    QCOMPARE(about.at(0).at(1).toInt(), 1);
    QCOMPARE(labels(*branch), (QStringList { "a", "c" }));

    // The row is gone for good once the removal is over.
    device.reset();
    QVERIFY(watch.expired());
}

void TestTreeview::removeDeviceWithoutRow()
{
    PlainModel model;
    model.add(model.rootItem(), "a");
    QSignalSpy about(&model, &QAbstractItemModel::rowsAboutToBeRemoved);
    QVERIFY(!model.removeDevice(makeLamp(8, {})));
    QVERIFY(!model.removeDevice(nullptr));
    QCOMPARE(about.count(), 0);
    QCOMPARE(model.rowCount(), 1);
}

void TestTreeview::removedItemsReleasedAfterRemoval()
{
    PlainModel model;
    DevicePtr device = makeLamp(3, {});
    model.add(model.rootItem(), "lamp", device);
    const std::weak_ptr<QuorvDevice> watch = device;
    device.reset();

    bool aliveWhenAnnounced = false;
    // The slot runs inside endRemoveRows(), so it records whether the detached item still exists
    // while listeners hear of the removal.
    connect(&model, &QAbstractItemModel::rowsRemoved, this, [&] { aliveWhenAnnounced = !watch.expired(); });
    model.removeWithoutRelease(0);
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(aliveWhenAnnounced);
    // This removal leaves the release to the model, which does it later from the event loop. The
    // macro keeps processing events for up to a second until the device is gone.
    QTRY_VERIFY_WITH_TIMEOUT(watch.expired(), 1000);
}

void TestTreeview::modelTesterThroughChanges()
{
    PlainModel model;
    // The tester listens to the model's signals and fails the test when an announced change
    // doesn't match the rows, so each step below is checked without asserts of its own.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    std::vector<DevicePtr> devices;
    for (int i = 1; i <= 6; ++i) {
        devices.push_back(makeLamp(i, {}));
        model.appendDevice(devices.back());
    }
    BaseTreeItem *branch = model.add(model.rootItem(), "branch");
    DevicePtr nested = makeLamp(50, {});
    model.add(branch, "nested", nested);
    QVERIFY(model.removeDevice(devices[2]));
    QVERIFY(model.removeDevice(nested));
    QVERIFY(model.removeDevice(devices[0]));
    QVERIFY(!model.removeDevice(devices[0]));
    // Six devices and the branch make seven top-level rows; devices 3 and 1 go, leaving five. The
    // nested lamp was below the branch and doesn't count, and the repeated removal changes
    // nothing.
    QCOMPARE(model.rowCount(), 5);
}

QTEST_GUILESS_MAIN(TestTreeview)
#include "test_device_tree_model.moc"
