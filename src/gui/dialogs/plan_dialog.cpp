/*
 * Shows the rows of a plan, applies them through a PlanApplier and writes them out as a report.
 * The table model holds the rows: apply() hands them to the applier, finish() puts the outcomes
 * back, and saveReport() writes whatever the model holds at that moment. m_applier doubles as the
 * state, null until Apply is pressed and kept afterwards, so one dialog applies its plan at most
 * once.
 */
#include "gui/dialogs/plan_dialog.h"

#include "core/commissioning/plan_applier.h"
#include "core/commissioning/plan_report.h"
#include "core/commissioning/plan_table_model.h"
#include "ui_plan_dialog.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QPushButton>

using namespace Qt::StringLiterals;

PlanDialog::PlanDialog(const QString &title, const QString &summary, const QList<PlanRow> &rows,
                       const QString &keyColumn, const QStringList &columns, DeviceManager *manager, M7TreeModel *tree,
                       QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::PlanDialog>())
    , m_manager(manager)
    , m_tree(tree)
    , m_keyColumn(keyColumn)
    , m_columns(columns)
{
    ui->setupUi(this);
    setWindowTitle(u"Apply plan %1"_s.arg(title));
    m_model = new PlanTableModel(rows, keyColumn, this);
    ui->planView->setModel(m_model);
    ui->planView->horizontalHeader()->setSectionResizeMode(PlanTableModel::DETAILS, QHeaderView::Stretch);
    ui->planView->verticalHeader()->hide();
    ui->summaryLabel->setText(summary);
    ui->progressBar->hide();

    // Rows of other kinds are listed but not counted. With no change at all the button reads
    // "Apply 0 changes" and stays disabled.
    const int changes = int(
        std::count_if(rows.cbegin(), rows.cend(), [](const PlanRow &row) { return row.kind == PlanRowClass::Change; }));
    m_apply = ui->buttonBox->addButton(changes == 1 ? u"Apply 1 change"_s : u"Apply %1 changes"_s.arg(changes),
                                       QDialogButtonBox::AcceptRole);
    m_apply->setEnabled(changes > 0);
    m_report = ui->buttonBox->addButton(u"Save report…"_s, QDialogButtonBox::ActionRole);
    m_cancel = ui->buttonBox->addButton(QDialogButtonBox::Cancel);
    connect(m_apply, &QPushButton::clicked, this, &PlanDialog::apply);
    connect(m_report, &QPushButton::clicked, this, &PlanDialog::chooseReportFile);
    connect(m_cancel, &QPushButton::clicked, this, &PlanDialog::reject);
}

PlanDialog::~PlanDialog() = default;

QString PlanDialog::summaryText() const
{
    return ui->summaryLabel->text();
}

void PlanDialog::apply()
{
    // Also guards calls that do not come from the button, since apply() is a public slot.
    if (m_applier)
        return;
    m_applier = new PlanApplier(m_manager, m_tree, m_model->rows(), this);
    m_apply->setEnabled(false);
    // A QProgressBar with the range 0 to 0 turns into a busy indicator, hence the minimum of 1.
    ui->progressBar->setRange(0, std::max(1, m_applier->total()));
    ui->progressBar->setValue(0);
    ui->progressBar->show();
    ui->summaryLabel->setText(u"Applying %1 rows…"_s.arg(m_applier->changeRows()));
    // The lamp text is inserted last, so a percent sign in it cannot be taken for a placeholder.
    // Both connections are made before start(), so signals emitted from within it are not lost.
    connect(m_applier, &PlanApplier::progress, this, [this](int done, int total, const QString &lamp) {
        ui->progressBar->setValue(done);
        ui->summaryLabel->setText(u"Lamp step %1 of %2: %3"_s.arg(done).arg(total).arg(lamp));
    });
    connect(m_applier, &PlanApplier::finished, this, &PlanDialog::finish);
    m_applier->start();
}

void PlanDialog::finish()
{
    // Thousands of rows change at once: one change of the model, not one per row.
    m_model->setOutcomes(m_applier->rows());
    ui->summaryLabel->setText(m_applier->summary());
    // The bar is filled after a cancelled run too; the summary tells how far it got.
    ui->progressBar->setValue(ui->progressBar->maximum());
    m_cancel->setText(u"Close"_s);
    // reject() disables the button while a cancel is pending. It still leads to reject(), which
    // closes the dialog once the applier no longer runs.
    m_cancel->setEnabled(true);
    Q_EMIT applied();
}

void PlanDialog::reject()
{
    // While lamps are being changed, Cancel (or Escape) stops after the current lamp.
    if (m_applier && m_applier->running()) {
        // The dialog stays open here, because the applier still has a lamp in hand and finish()
        // has to show the outcomes.
        m_applier->cancel();
        m_cancel->setEnabled(false);
        ui->summaryLabel->setText(u"Cancelling: the lamp under way is finished first…"_s);
        return;
    }
    QDialog::reject();
}

bool PlanDialog::saveReport(const QString &path, QString *error)
{
    // Before Apply this writes the pre-flight rows, afterwards the same rows with their outcomes.
    return PlanReport::write(path, m_model->rows(), m_keyColumn, m_columns, error);
}

void PlanDialog::chooseReportFile()
{
    const QString path =
        QFileDialog::getSaveFileName(this, u"Save report"_s, u"plan-report.csv"_s, u"CSV files (*.csv)"_s);
    // An empty path means the file dialog was cancelled.
    if (path.isEmpty())
        return;
    QString error;
    if (saveReport(path, &error))
        ui->summaryLabel->setText(ui->summaryLabel->text() + u"\nReport saved to "_s + path);
    else
        ui->summaryLabel->setText(ui->summaryLabel->text() + u"\nReport not saved: "_s + error);
}
