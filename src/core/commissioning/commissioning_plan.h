#pragma once

#include "core/commissioning/plan_row.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// A commissioning plan as read from its file: a header naming the columns, a
// key column (serial or mac) and one row per lamp. Columns the plan does not
// set (an inventory's family or firmware) are read past, so an exported
// inventory reads back as a plan. A file that is too large, too long or has no
// key column is refused whole.
class CommissioningPlan final {
public:
    static constexpr qint64 MAX_BYTES = 10 * 1024 * 1024;
    static constexpr int MAX_ROWS = 100000;

    // Rows already split into cells, the header first; `lines` gives the line
    // of the file each row starts on (row i + 1 when not given).
    static CommissioningPlan fromRows(const QList<QStringList> &rows, const QList<int> &lines = {});
    // A CSV file's bytes (UTF-8; comma or, as some spreadsheets save, semicolon).
    static CommissioningPlan fromCsv(const QByteArray &bytes);
    // Reads the file; a missing, unreadable or oversized one is refused with its reason.
    static CommissioningPlan fromFile(const QString &path);

    // Why the whole plan is refused, in one line; empty when it can be used.
    const QString &refusal() const { return m_refusal; }
    bool refused() const { return !m_refusal.isEmpty(); }

    // serial or mac.
    const QString &keyColumn() const { return m_keyColumn; }
    // The setting columns the header names, in the header's order.
    const QStringList &columns() const { return m_columns; }
    // Header columns that are neither key nor setting.
    const QStringList &ignoredColumns() const { return m_ignored; }
    // Unclassified rows: number, key and cells.
    const QList<PlanRow> &rows() const { return m_rows; }

private:
    static CommissioningPlan refusedWith(const QString &why);

    QString m_refusal;
    QString m_keyColumn;
    QStringList m_columns;
    QStringList m_ignored;
    QList<PlanRow> m_rows;
};
