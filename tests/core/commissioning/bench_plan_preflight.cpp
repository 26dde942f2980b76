// The pre-flight of a plan as large as a greenhouse gets: 1,000 and 10,000
// rows against a registry of as many lamps, a quarter of the rows renaming,
// a quarter moving a lamp to a fixed address, a quarter giving new
// intensities, the rest unchanged. Prints milliseconds per pre-flight (best of
// three), reading the CSV included, on standard error; the figure to watch is
// the 10,000-row one.
#include "core/commissioning/commissioning_plan.h"
#include "core/commissioning/csv_codec.h"
#include "core/commissioning/plan_preflight.h"
#include "core/record_fields.h"
#include "tree_test_device.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

QList<DevicePtr> fleet(int n)
{
    QList<DevicePtr> lamps;
    lamps.reserve(n);
    for (int i = 1; i <= n; ++i) {
        const QString ip = u"10.%1.%2.%3"_s.arg(10 + i / 62500).arg((i / 250) % 250).arg(i % 250 + 1);
        lamps << makeLamp(i,
                          { { Field::hardware_id, u"SN-%1"_s.arg(i) },
                            { Field::serial_nr, u"SN-%1"_s.arg(i) },
                            { Field::name, u"Lamp %1"_s.arg(i) },
                            { Field::mac_enet, u"64:1A:22:%1"_s.arg(i, 6, 16, QChar(u'0')) },
                            { Field::ip, ip },
                            { Field::ip_enet, ip },
                            { Field::use_dhcp, false },
                            { Field::netmask, u"255.0.0.0"_s },
                            { Field::gateway, u"10.0.0.2"_s },
                            { Field::dns, QStringList { u"10.0.0.2"_s, u"0.0.0.0"_s } },
                            { Field::mode, u"independent"_s },
                            { Field::wavelengths, QVariantList { u"450"_s, u"660"_s, u"735"_s, u"5700"_s } },
                            { Field::intensities, QVariantList { u"100"_s, u"200"_s, u"300"_s, u"400"_s } } });
    }
    return lamps;
}

QList<QStringList> plan(int n)
{
    QList<QStringList> rows { { u"serial"_s, u"name"_s, u"group"_s, u"ip"_s, u"intensities"_s } };
    for (int i = 1; i <= n; ++i) {
        QStringList row { u"SN-%1"_s.arg(i), u"Lamp %1"_s.arg(i), QString(), QString(), u"100:200:300:400"_s };
        switch (i % 4) {
        case 0:
            row[1] = u"Bay %1"_s.arg(i);
            break;
        case 1:
            row[3] = u"10.200.%1.%2"_s.arg(i / 250).arg(i % 250 + 1);
            break;
        case 2:
            row[4] = u"0:500:1000:0"_s;
            break;
        default:
            break;
        }
        rows << row;
    }
    return rows;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    for (const int n : { 1000, 10000 }) {
        const QList<DevicePtr> lamps = fleet(n);
        QString text;
        for (const QStringList &row : plan(n))
            CsvCodec::appendRow(text, row);
        const QByteArray bytes = text.toUtf8();
        double best = 1e9;
        QString summary;
        for (int round = 0; round < 3; ++round) {
            QElapsedTimer timer;
            timer.start();
            const CommissioningPlan read = CommissioningPlan::fromCsv(bytes);
            const PlanPreflight result(read, lamps);
            best = std::min(best, double(timer.nsecsElapsed()) / 1e6);
            summary = result.summary();
        }
        std::fprintf(stderr,
                     "pre-flight of %d rows (%lld bytes of CSV, reading included) against %d lamps: %.1f ms (%s)\n", n,
                     qlonglong(bytes.size()), n, best, qPrintable(summary));
    }
    return 0;
}
