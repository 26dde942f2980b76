/*
 * Turns plan rows into a report, either as comma-separated text for a file or as lines to print.
 * Both forms take the class text and the details from the same helpers, and can be made before a
 * run, when the outcomes are still empty.
 */
#include "core/commissioning/plan_report.h"

#include "core/commissioning/csv_codec.h"
#include "core/commissioning/plan_table_model.h"
#include "core/lamps/lamp_text.h"

#include <QSaveFile>

using namespace Qt::StringLiterals;

QString PlanReport::csv(const QList<PlanRow> &rows, const QString &keyColumn, const QStringList &columns)
{
    QString out;
    QStringList header { u"line"_s, keyColumn };
    header << columns << u"class"_s << u"details"_s << u"outcome"_s;
    CsvCodec::appendRow(out, header);
    for (const PlanRow &row : rows) {
        QStringList fields { QString::number(row.number), row.key };
        // A column missing from the row gives an empty field, which keeps later fields under their
        // headers.
        for (const QString &column : columns)
            fields << row.cells.value(column);
        fields << planRowClassText(row.kind) << PlanTableModel::details(row) << row.outcome;
        CsvCodec::appendRow(out, fields);
    }
    return out;
}

bool PlanReport::write(const QString &path, const QList<PlanRow> &rows, const QString &keyColumn,
                       const QStringList &columns, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // The result needs no check here: QSaveFile remembers a failed write, and commit() then
    // returns false and leaves the earlier file in place.
    file.write(csv(rows, keyColumn, columns).toUtf8());
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

QString PlanReport::printed(const QList<PlanRow> &rows, const QString &keyColumn)
{
    QStringList lines;
    for (const PlanRow &row : rows) {
        // The last three texts go into one arg() call, so a key that contains "%4" is not filled
        // in again.
        QString line = u"line %1, %2 %3: %4"_s.arg(row.number)
                           .arg(keyColumn, LampText::shown(row.key), planRowClassText(row.kind));
        if (const QString details = PlanTableModel::details(row); !details.isEmpty())
            line += u" — "_s + LampText::shown(details);
        if (!row.outcome.isEmpty())
            line += u" → "_s + row.outcome;
        lines << line;
    }
    return lines.join(u'\n');
}
