#pragma once

#include "core/commissioning/plan_applier.h"
#include "core/commissioning/plan_row.h"

#include <QDialog>
#include <QPointer>
#include <memory>

namespace Ui {
class PlanDialog;
}

class DeviceManager;
class M7TreeModel;
class PlanTableModel;
class QPushButton;

// The pre-flight of a commissioning plan, one table row per plan row. Apply
// sends the rows marked "change" and nothing else, with a progress bar and
// Cancel; then every row shows its outcome, a summary line says how it went,
// and "Save report…" writes the rows with their outcomes.
class PlanDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PlanDialog)

public:
    // `title`: the plan's file name; `summary`: the pre-flight's summary line.
    PlanDialog(const QString &title, const QString &summary, const QList<PlanRow> &rows, const QString &keyColumn,
               const QStringList &columns, DeviceManager *manager, M7TreeModel *tree, QWidget *parent = nullptr);
    ~PlanDialog() override;

    PlanTableModel *model() const { return m_model; }
    PlanApplier *applier() const { return m_applier; }
    QPushButton *applyButton() const { return m_apply; }
    QPushButton *cancelButton() const { return m_cancel; }
    QString summaryText() const;
    bool saveReport(const QString &path, QString *error);

    std::unique_ptr<Ui::PlanDialog> ui;

Q_SIGNALS:
    // The apply has ended (done or cancelled); the summary is shown.
    void applied();

public Q_SLOTS:
    void apply();
    void reject() override;

private:
    void chooseReportFile();
    void finish();

    PlanTableModel *m_model = nullptr;
    QPointer<PlanApplier> m_applier;
    DeviceManager *m_manager = nullptr;
    M7TreeModel *m_tree = nullptr;
    QString m_keyColumn;
    QStringList m_columns;
    QPushButton *m_apply = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_report = nullptr;
};
