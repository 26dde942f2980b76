/*
 * Presents the rows of a commissioning plan as a read-only table. The rows are held by value, so
 * the results of an apply that works on its own list reach the view only when setOutcomes() brings
 * them over. data() turns a cell's row and column into text on demand, through details() for the
 * column that mixes changes and reasons.
 */
#include "core/commissioning/plan_table_model.h"

#include "core/lamps/lamp_text.h"
#include "core/record_fields.h"

using namespace Qt::StringLiterals;

PlanTableModel::PlanTableModel(const QList<PlanRow> &rows, const QString &keyColumn, QObject *parent)
    : QAbstractTableModel(parent)
    , m_rows(rows)
    , m_keyColumn(keyColumn)
{
}

PlanTableModel::~PlanTableModel() = default;

int PlanTableModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a cell, and the cells of a flat table have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int PlanTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : COLUMNS;
}

QString PlanTableModel::details(const PlanRow &row)
{
    if (row.kind != PlanRowClass::Change)
        return row.reason;
    QStringList changes;
    // The three texts go in with one arg() call, so a lamp name containing %3 is not taken for a
    // placeholder.
    for (const PlanChange &change : row.changes)
        changes << u"%1: %2 → %3"_s.arg(change.column, change.before, change.after);
    return changes.join(u"; "_s);
}

QVariant PlanTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const PlanRow &row = m_rows.at(index.row());
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    switch (index.column()) {
    case LINE:
        return row.number;
    case KEY:
        return LampText::shown(row.key);
    case LAMP:
        return row.lamp ? LampText::shown(row.lamp->value(Field::name).toString()) : QString();
    case CLASS:
        return planRowClassText(row.kind);
    case DETAILS:
        // Lamp and plan texts are shown escaped: a line break or a control character stays visible.
        return LampText::shown(details(row), role == Qt::ToolTipRole ? 2000 : LampText::SHOWN_CHARS);
    case OUTCOME:
        return row.outcome;
    default:
        return {};
    }
}

QVariant PlanTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case LINE:
        return u"Line"_s;
    case KEY:
        return m_keyColumn == PlanColumn::mac ? u"MAC"_s : u"Serial"_s;
    case LAMP:
        return u"Lamp"_s;
    case CLASS:
        return u"Pre-flight"_s;
    case DETAILS:
        return u"Changes or reason"_s;
    case OUTCOME:
        return u"Outcome"_s;
    default:
        return {};
    }
}

void PlanTableModel::setOutcomes(const QList<PlanRow> &rows)
{
    const qsizetype n = std::min(rows.size(), m_rows.size());
    // With no rows the last index below would be row -1, so nothing is announced.
    if (n == 0)
        return;
    // Rows are matched by position alone, so the list must keep the order the model was built
    // with.
    for (qsizetype i = 0; i < n; ++i) {
        m_rows[i].outcome = rows.at(i).outcome;
        m_rows[i].failed = rows.at(i).failed;
    }
    Q_EMIT dataChanged(index(0, OUTCOME), index(int(n) - 1, OUTCOME));
}
