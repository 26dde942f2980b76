/*
 * Turns a plan file into keyed rows in three stages: fromFile() checks and reads the file,
 * fromCsv() decodes and splits its bytes, and fromRows() interprets the header and collects the
 * cells. A problem with the file or its header gives a plan that holds only a refusal text, so
 * callers have to look at refused() before they use the rows. Cell values are not judged here and
 * are passed on as text.
 */
#include "core/commissioning/commissioning_plan.h"

#include "core/commissioning/csv_codec.h"

#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

QString planRowClassText(PlanRowClass kind)
{
    switch (kind) {
    case PlanRowClass::Change:
        return u"change"_s;
    case PlanRowClass::Unchanged:
        return u"unchanged"_s;
    case PlanRowClass::UnknownLamp:
        return u"unknown lamp"_s;
    case PlanRowClass::DuplicateKey:
        return u"duplicate key"_s;
    case PlanRowClass::Invalid:
        return u"invalid"_s;
    case PlanRowClass::Conflict:
        return u"conflict"_s;
    }
    // Reached only by a value outside the enumeration. With no default label, a compiler can warn
    // when a new class is missing above.
    return {};
}

CommissioningPlan CommissioningPlan::refusedWith(const QString &why)
{
    CommissioningPlan plan;
    plan.m_refusal = why;
    return plan;
}

CommissioningPlan CommissioningPlan::fromFile(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return refusedWith(u"%1 does not exist"_s.arg(path));
    if (info.size() > MAX_BYTES)
        return refusedWith(u"%1 has %2 bytes; a plan is read up to 10 MiB"_s.arg(path).arg(info.size()));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refusedWith(u"%1 cannot be read: %2"_s.arg(path, file.errorString()));
    // Read one byte past the limit: a file may grow between the look and the read.
    return fromCsv(file.read(MAX_BYTES + 1));
}

CommissioningPlan CommissioningPlan::fromCsv(const QByteArray &bytes)
{
    // Needed besides the check in fromFile(), both for bytes passed in directly and for a file
    // that grew: that one arrives here with 10,485,761 bytes, one above the limit.
    if (bytes.size() > MAX_BYTES)
        return refusedWith(u"the plan has more than 10 MiB; a plan is read up to 10 MiB"_s);
    QString text;
    QString error;
    if (!CsvCodec::decodeUtf8(bytes, &text, &error))
        return refusedWith(u"the plan cannot be read: %1"_s.arg(error));
    QList<CsvCodec::Row> parsed;
    // The header and the rows allowed; the parser stops at the first row more.
    if (!CsvCodec::parse(text, &parsed, &error, MAX_ROWS + 1, CsvCodec::sniffSeparator(text))) {
        // parse() leaves the rows read so far in the list, so a list already holding 100,001 rows
        // tells the row limit from a syntax error.
        if (parsed.size() >= MAX_ROWS + 1)
            return refusedWith(u"the plan has more than %1 rows; at most %1 are read"_s.arg(MAX_ROWS));
        return refusedWith(u"the plan cannot be read: %1"_s.arg(error));
    }
    QList<QStringList> rows;
    QList<int> lines;
    rows.reserve(parsed.size());
    lines.reserve(parsed.size());
    // Both lists grow together, so one index finds a row and its line in the file.
    for (CsvCodec::Row &row : parsed) {
        rows.append(std::move(row.fields));
        lines.append(row.line);
    }
    return fromRows(rows, lines);
}

CommissioningPlan CommissioningPlan::fromRows(const QList<QStringList> &rows, const QList<int> &lines)
{
    if (rows.isEmpty())
        return refusedWith(u"the plan is empty: it needs a header row naming its columns"_s);
    if (rows.size() - 1 > MAX_ROWS)
        return refusedWith(u"the plan has %1 rows; at most %2 are read"_s.arg(rows.size() - 1).arg(MAX_ROWS));

    CommissioningPlan plan;
    const QStringList &header = rows.first();
    QList<int> settingAt;
    int keyAt = -1;
    int serialAt = -1;
    int macAt = -1;
    QStringList seen;
    for (int i = 0; i < header.size(); ++i) {
        // Names are compared trimmed and in lower case, so "Name" and " name " are one column and
        // together count as a duplicate.
        const QString column = header.at(i).trimmed().toLower();
        if (column.isEmpty())
            continue;
        if (seen.contains(column))
            return refusedWith(u"the column %1 appears twice in the header"_s.arg(column));
        seen << column;
        if (column == PlanColumn::serial)
            serialAt = i;
        else if (column == PlanColumn::mac)
            macAt = i;
        else if (PlanColumn::SETTINGS.contains(column)) {
            // m_columns and settingAt grow in step: entry c of one names the column whose position
            // is entry c of the other.
            plan.m_columns << column;
            settingAt << i;
        } else {
            plan.m_ignored << column;
        }
    }
    // A serial names one lamp whatever interface it is on; it wins over a MAC.
    if (serialAt >= 0) {
        plan.m_keyColumn = PlanColumn::serial;
        keyAt = serialAt;
    } else if (macAt >= 0) {
        plan.m_keyColumn = PlanColumn::mac;
        keyAt = macAt;
    } else {
        return refusedWith(u"the plan has no key column: its header needs \"serial\" or \"mac\""_s);
    }
    // With both present the MAC column only identifies, so it is listed among the columns read
    // past.
    if (serialAt >= 0 && macAt >= 0)
        plan.m_ignored << PlanColumn::mac;

    plan.m_rows.reserve(rows.size() - 1);
    for (int r = 1; r < rows.size(); ++r) {
        const QStringList &cells = rows.at(r);
        // A blank line between rows is no row.
        if (cells.size() <= 1 && (cells.isEmpty() || cells.first().trimmed().isEmpty()))
            continue;
        PlanRow row;
        row.number = r < lines.size() ? lines.at(r) : r + 1;
        // A row too short to reach the key column is kept with an empty key instead of being
        // dropped.
        row.key = keyAt < cells.size() ? cells.at(keyAt).trimmed() : QString();
        for (int c = 0; c < settingAt.size(); ++c) {
            const int at = settingAt.at(c);
            // A cell missing at the end of a short row gets no entry at all, while an empty cell
            // gets an empty one. Unlike the key, cells are not trimmed.
            if (at < cells.size())
                row.cells.insert(plan.m_columns.at(c), cells.at(at));
        }
        plan.m_rows.append(std::move(row));
    }
    return plan;
}
