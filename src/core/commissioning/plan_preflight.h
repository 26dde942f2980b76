#pragma once

#include "core/commissioning/commissioning_plan.h"
#include "core/commissioning/plan_row.h"

#include <QHash>
#include <QList>

// Classifies every row of a plan against the lamps the registry holds, before
// anything is sent: what each row changes (old → new), or why it is left out.
// Works on a snapshot of the records; the same checks as the forms.
class PlanPreflight final {
public:
    // The group text of a lamp that is in no group.
    static inline const QString INDEPENDENT = QStringLiteral("Independent lamps");

    PlanPreflight(const CommissioningPlan &plan, const QList<DevicePtr> &lamps);

    const QList<PlanRow> &rows() const { return m_rows; }
    QList<PlanRow> &rows() { return m_rows; }
    int count(PlanRowClass kind) const { return m_counts.value(int(kind)); }
    // "12 rows: 5 change, 3 unchanged, …", the classes with no row left out.
    QString summary() const;

    // What a plan or an inventory writes for a lamp's settings.
    static QString groupText(const Record &record);
    static QString intensitiesText(const Record &record);
    static QString normalMac(const QString &mac);
    // A plan's yes/no cell; nothing when it is neither.
    static std::optional<bool> parseSwitch(const QString &text);
    static bool meansIndependent(const QString &group);

private:
    void classify(PlanRow &row, const Record &record);
    void findConflicts();

    QList<PlanRow> m_rows;
    QString m_keyColumn;
    QHash<int, int> m_counts;
    // Address to the lamps that hold it (ids).
    QHash<QString, QList<int>> m_holders;
    QHash<int, DevicePtr> m_lampById;
};
