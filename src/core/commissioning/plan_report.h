#pragma once

#include "core/commissioning/plan_row.h"

#include <QList>
#include <QString>
#include <QStringList>

// The report of a plan: every row as the plan gave it, with its pre-flight
// class, what it changes or why it was left out, and its outcome, as CSV.
class PlanReport final {
public:
    // `columns`: the plan's setting columns, in its order.
    static QString csv(const QList<PlanRow> &rows, const QString &keyColumn, const QStringList &columns);
    // Writes the whole file or nothing; false with `error` set when it cannot.
    static bool write(const QString &path, const QList<PlanRow> &rows, const QString &keyColumn,
                      const QStringList &columns, QString *error);
    // The pre-flight (and outcomes) as console text, a line per row.
    static QString printed(const QList<PlanRow> &rows, const QString &keyColumn);
};
