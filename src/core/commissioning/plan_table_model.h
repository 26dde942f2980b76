#pragma once

#include "core/commissioning/plan_row.h"

#include <QAbstractTableModel>
#include <QList>

// The rows of a pre-flight for a table view: line, key, lamp, class, what the
// row changes or why it is left out, and its outcome once applied.
class PlanTableModel final : public QAbstractTableModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PlanTableModel)

public:
    enum Column { LINE, KEY, LAMP, CLASS, DETAILS, OUTCOME, COLUMNS };

    explicit PlanTableModel(const QList<PlanRow> &rows, const QString &keyColumn, QObject *parent = nullptr);
    ~PlanTableModel() override;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The outcomes of `rows`, row by row, in one change of the model.
    void setOutcomes(const QList<PlanRow> &rows);
    const QList<PlanRow> &rows() const { return m_rows; }

    // "name: North 1 → Bay 7; group: …" for a change row, the reason for the others.
    static QString details(const PlanRow &row);

private:
    QList<PlanRow> m_rows;
    QString m_keyColumn;
};
