#include "core/commissioning/commissioning_plan.h"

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
    return {};
}

CommissioningPlan CommissioningPlan::refusedWith(const QString &why)
{
    CommissioningPlan plan;
    plan.m_refusal = why;
    return plan;
}

CommissioningPlan CommissioningPlan::fromRows(const QList<QStringList> &rows)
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
    if (serialAt >= 0 && macAt >= 0)
        plan.m_ignored << PlanColumn::mac;

    plan.m_rows.reserve(rows.size() - 1);
    for (int r = 1; r < rows.size(); ++r) {
        const QStringList &cells = rows.at(r);
        // A blank line between rows is no row.
        if (cells.size() <= 1 && (cells.isEmpty() || cells.first().trimmed().isEmpty()))
            continue;
        PlanRow row;
        row.number = r + 1;
        row.key = keyAt < cells.size() ? cells.at(keyAt).trimmed() : QString();
        for (int c = 0; c < settingAt.size(); ++c) {
            const int at = settingAt.at(c);
            if (at < cells.size())
                row.cells.insert(plan.m_columns.at(c), cells.at(at));
        }
        plan.m_rows.append(std::move(row));
    }
    return plan;
}
