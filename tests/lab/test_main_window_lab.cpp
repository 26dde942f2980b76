// The tool's real main window, offscreen, against the simulated greenhouse:
// after the first scan the tree lists the default fleet under its groups, and
// selecting a group row follows through to the lamp count and the buttons.
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

namespace {

const QString KING = QStringLiteral("\u2654 ");
const QString PAWN = QStringLiteral("\u2659 ");

// Group row text -> lamp row texts, as the view shows them.
QMap<QString, QStringList> shownTree(const QAbstractItemModel *model)
{
    QMap<QString, QStringList> tree;
    for (int g = 0; g < model->rowCount(); ++g) {
        const QModelIndex group = model->index(g, 0);
        QStringList lamps;
        for (int l = 0; l < model->rowCount(group); ++l)
            lamps << model->index(l, 0, group).data().toString();
        lamps.sort();
        tree.insert(group.data().toString(), lamps);
    }
    return tree;
}

// Every lamp of the default fleet that answers HTTP. The fleet's dead lamp
// answers discovery only; its row comes once its fetch has timed out.
QMap<QString, QStringList> expectedTree()
{
    return {
        { QStringLiteral("North"),
          { KING + QStringLiteral("North 1"), PAWN + QStringLiteral("North 2"), PAWN + QStringLiteral("North 3") } },
        { QStringLiteral("South"),
          { KING + QStringLiteral("South 1"), PAWN + QStringLiteral("South 2"), PAWN + QStringLiteral("South 3") } },
        { QStringLiteral("Independent lamps"),
          { QStringLiteral("Bench A"), QStringLiteral("Bench B"), QStringLiteral("Bench C"),
            QStringLiteral("Mobile cart"), QStringLiteral("Propagation") } },
    };
}

bool containsFleet(const QMap<QString, QStringList> &shown)
{
    const QMap<QString, QStringList> expected = expectedTree();
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        QStringList lamps = shown.value(it.key());
        lamps.removeAll(QStringLiteral("Lamp #000.000.000"));
        if (lamps != it.value())
            return false;
    }
    return shown.size() == expected.size();
}

} // namespace

class TestMainWindowLab : public QObject {
    Q_OBJECT

public:
    explicit TestMainWindowLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
    }

    void firstScanListsTheFleet()
    {
        MainWindow w;
        QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
        w.show();
        QVERIFY(stopped.wait(20000));
        QCOMPARE(w.device_manager->devices().size(), 12);

        const QAbstractItemModel *view = w.m7->proxy_model;
        QTRY_VERIFY_WITH_TIMEOUT(containsFleet(shownTree(view)), 15000);
        QCOMPARE(w.findChild<QLabel *>(QStringLiteral("labelLampCount"))->text(),
                 QStringLiteral("Selected 0/12 lamps"));
        QVERIFY(w.findChild<QPushButton *>(QStringLiteral("buttonScan"))->isEnabled());
        QVERIFY(!w.findChild<QPushButton *>(QStringLiteral("buttonStop"))->isEnabled());
        QVERIFY(w.findChild<QAction *>(QStringLiteral("actionSettings"))->isEnabled());

        // Group rows open as they appear: a click on North reaches its lamps.
        QTreeView *tree = w.findChild<QTreeView *>(QStringLiteral("m7DeviceView"));
        QModelIndex north;
        for (int g = 0; g < view->rowCount(); ++g) {
            if (view->index(g, 0).data().toString() == QLatin1String("North"))
                north = view->index(g, 0);
        }
        QVERIFY(tree->isExpanded(north));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(north).center());
        QCOMPARE(w.get_selected_devices().size(), 3);
        QCOMPARE(w.findChild<QLabel *>(QStringLiteral("labelLampCount"))->text(),
                 QStringLiteral("Selected 3/12 lamps"));
        QVERIFY(w.findChild<QPushButton *>(QStringLiteral("buttonBlink"))->isEnabled());
        QVERIFY(!w.findChild<QAction *>(QStringLiteral("actionFactory_Reset"))->isEnabled());
        QVERIFY(w.close());
    }

private:
    bool m_lab = false;
};

int main(int argc, char *argv[])
{
    const bool lab = LampLab::enter(argc, argv, QString());
    QApplication app(argc, argv);
    TestMainWindowLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_lab.moc"
