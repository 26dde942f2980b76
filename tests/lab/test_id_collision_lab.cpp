// Two lamps whose serials hash to one device id, in the simulated greenhouse
// and the real main window (offscreen): both show in the tree, and each
// lamp's later answers and changes reach its own row.
#include "core/record_fields.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_sort_filter_proxy_model.h"
#include "core/utils.h"
#include "gui/window/m7_ui_manager.h"
#include "gui/window/main_window.h"
#include "lampsim_lab.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace {

// Found by trying serials of this form against the id hash in use.
const QString SERIAL_A = QStringLiteral("QV7-01360");
const QString SERIAL_B = QStringLiteral("QV7-02724");

QString net()
{
    return qEnvironmentVariable("LAB_NET", QStringLiteral("10.77"));
}

// Written before the lab starts lampsim on it.
QString fleetFile()
{
    const QString path = QStringLiteral(TESSARO_BINARY_DIR "/tests/id_collision_fleet.json");
    QJsonArray lamps;
    lamps << QJsonObject { { "serial", SERIAL_A },
                           { "mac", "64:1A:22:00:13:60" },
                           { "ip", net() + ".1.11" },
                           { "name", "Twin A" } }
          << QJsonObject {
                 { "serial", SERIAL_B }, { "mac", "64:1A:22:00:27:24" }, { "ip", net() + ".1.12" }, { "name", "Twin B" }
             };
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(QJsonObject { { "lamps", lamps } }).toJson());
    return path;
}

QStringList lampRows(const QAbstractItemModel *model)
{
    QStringList rows;
    for (int g = 0; g < model->rowCount(); ++g) {
        const QModelIndex group = model->index(g, 0);
        for (int l = 0; l < model->rowCount(group); ++l)
            rows << model->index(l, 0, group).data().toString();
    }
    rows.sort();
    return rows;
}

DevicePtr bySerial(const DeviceManager &dm, const QString &serial)
{
    for (const DevicePtr &device : dm.devices()) {
        if (device->value(Field::hardware_id).toString() == serial)
            return device;
    }
    return nullptr;
}

} // namespace

class TestIdCollisionLab : public QObject {
    Q_OBJECT

public:
    explicit TestIdCollisionLab(bool lab)
        : m_lab(lab)
    {
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!m_lab)
            QSKIP("the lamp lab needs root and network namespaces");
        QCOMPARE(make_device_id(Record { { Field::hardware_id, SERIAL_A } }),
                 make_device_id(Record { { Field::hardware_id, SERIAL_B } }));
    }

    void bothLampsShowAndKeepTheirRows()
    {
        MainWindow w;
        QSignalSpy stopped(w.device_manager, &DeviceManager::scan_stopped);
        w.show();
        QVERIFY(stopped.wait(20000));
        const QAbstractItemModel *view = w.m7->proxy_model;
        QTRY_COMPARE_WITH_TIMEOUT(lampRows(view), (QStringList { "Twin A", "Twin B" }), 15000);
        QCOMPARE(w.device_manager->devices().size(), 2);
        const DevicePtr a = bySerial(*w.device_manager, SERIAL_A);
        const DevicePtr b = bySerial(*w.device_manager, SERIAL_B);
        QVERIFY(a && b && a->id() != b->id());
        QCOMPARE(a->value(Field::ip).toString(), net() + ".1.11");
        QCOMPARE(b->value(Field::ip).toString(), net() + ".1.12");

        // The second lamp renamed on the lamp itself: the next scan's fetch
        // shows the new name on its own row, and the first keeps its name.
        QVERIFY(
            LampLab::control(
                { { "cmd", "set" }, { "lamp", SERIAL_B }, { "state", QJsonObject { { "name", "Twin B renamed" } } } })
                .value("ok")
                .toBool());
        QTRY_VERIFY_WITH_TIMEOUT(a->ready_for_update() && b->ready_for_update(), 15000);
        w.device_manager->scan(0.0, true);
        QTRY_COMPARE_WITH_TIMEOUT(lampRows(view), (QStringList { "Twin A", "Twin B renamed" }), 15000);
        QCOMPARE(w.device_manager->devices().size(), 2);
        QCOMPARE(bySerial(*w.device_manager, SERIAL_B), b);
        QCOMPARE(b->value(Field::name).toString(), QStringLiteral("Twin B renamed"));
        QCOMPARE(a->value(Field::name).toString(), QStringLiteral("Twin A"));
        QVERIFY(w.close());
    }

private:
    bool m_lab = false;
};

int main(int argc, char *argv[])
{
    const bool lab = LampLab::enter(argc, argv, QStringLiteral("--fleet ") + fleetFile());
    QApplication app(argc, argv);
    TestIdCollisionLab test(lab);
    return QTest::qExec(&test, argc, argv);
}

#include "test_id_collision_lab.moc"
