// Inventory export of 1,000 and 10,000 lamps: what the GUI thread spends on
// the snapshot, what the worker spends reading the rows and writing CSV and
// JSON, and the longest the GUI thread's loop waits meanwhile. Prints the
// figures on standard error; run it with standard output (the devices'
// console lines) sent to /dev/null.

#include "core/commissioning/inventory_export.h"
#include "core/commissioning/inventory_writer.h"
#include "core/lamps/device_groups.h"
#include "core/record_fields.h"
#include "lamp_record.h"
#include "process_figures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// Lamps of groups of ten, a name that needs quoting every seventh.
QList<DevicePtr> fleet(int lamps)
{
    QList<DevicePtr> devices;
    devices.reserve(lamps);
    for (int n = 0; n < lamps; ++n) {
        const qint64 group = 4009820675LL + n / 10;
        const QString ip = u"10.%1.%2.%3"_s.arg(77 + n / 62500).arg((n / 250) % 250 + 1).arg(n % 250 + 1);
        DevicePtr device = LampRecord(n + 1)
                               .wired(ip)
                               .serial(u"GEN-%1"_s.arg(n, 5, 10, QLatin1Char('0')))
                               .with(Field::serial_nr, u"GEN-%1"_s.arg(n, 5, 10, QLatin1Char('0')))
                               .with(Field::name, n % 7 == 0 ? u"=Bay %1; \"row\", left"_s.arg(n) : u"Lamp %1"_s.arg(n))
                               .with(Field::dns, QStringList { u"10.77.0.2"_s, u"0.0.0.0"_s })
                               .with(Field::mode, n % 10 == 0 ? u"master"_s : u"slave"_s)
                               .with(Field::group_id, group)
                               .with(Field::wavelengths, QStringList { u"450"_s, u"660"_s, u"735"_s, u"5700"_s })
                               .with(Field::intensities, QVariantList { 600, 1000, 200, 400 })
                               .with(Field::on_schedule, u"Stopped"_s)
                               .with(Field::status, u"OK"_s)
                               .device(n + 1);
        device->set_seen();
        deviceGroups().store(group, u"Row %1"_s.arg(n / 10 + 1));
        devices << device;
    }
    return devices;
}

void measure(int lamps, const QString &dir)
{
    const QList<DevicePtr> devices = fleet(lamps);

    QElapsedTimer timer;
    timer.start();
    const QList<InventoryRow> rows = InventoryRow::fromDevices(devices);
    const double rowsMs = msSince(timer);
    timer.restart();
    const QByteArray csv = InventoryWriter::csv(rows);
    const double csvMs = msSince(timer);
    timer.restart();
    const QByteArray json = InventoryWriter::json(rows);
    const double jsonMs = msSince(timer);

    for (const QString &suffix : { u"csv"_s, u"json"_s }) {
        const QString path = dir + u"/inventory-%1.%2"_s.arg(lamps).arg(suffix);
        InventoryExport exporter;
        QEventLoop loop;
        QObject::connect(&exporter, &InventoryExport::finished, &loop, &QEventLoop::quit);
        // The GUI thread's loop: how late a 1 ms timer fires while the worker writes.
        QElapsedTimer tick;
        double worstStallMs = 0;
        QTimer probe;
        probe.setInterval(1);
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            worstStallMs = std::max(worstStallMs, msSince(tick));
            tick.restart();
        });
        QElapsedTimer total;
        total.start();
        // What the window does on the GUI thread: copy the registry's list and start.
        QElapsedTimer gui;
        gui.start();
        const QList<DevicePtr> snapshot = devices;
        exporter.start(snapshot, path);
        const double guiMs = msSince(gui);
        tick.start();
        probe.start();
        loop.exec();
        probe.stop();
        std::fprintf(stderr,
                     "%6d lamps %-4s: GUI thread %.2f ms; export started to finished %.1f ms; worst GUI loop stall "
                     "%.1f ms; file %lld KiB\n",
                     lamps, qPrintable(suffix), guiMs, msSince(total), worstStallMs, QFileInfo(path).size() / 1024);
    }
    std::fprintf(stderr, "%6d lamps parts: rows %.1f ms, CSV %.1f ms (%lld KiB), JSON %.1f ms (%lld KiB)\n", lamps,
                 rowsMs, csvMs, qsizetype(csv.size()) / 1024, jsonMs, qsizetype(json.size()) / 1024);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    for (int lamps : { 1000, 10000 })
        measure(lamps, dir.path());
    std::fprintf(stderr, "peak RSS %lld KiB\n", ProcessFigures::statusKiB("VmHWM:"));
    return 0;
}
