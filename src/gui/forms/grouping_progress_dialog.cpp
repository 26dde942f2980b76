#include "gui/forms/grouping_progress_dialog.h"

#include <QCloseEvent>

GroupingProgressDialog::GroupingProgressDialog(int lamps, QWidget *parent)
    : QProgressDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint)
{
    setModal(true);
    setCancelButton(nullptr);
    setLabelText(QStringLiteral("Gathering info..."));
    setRange(0, lamps);
    // Reaching the last lamp is not the end: the groups left behind are
    // repaired after it, and the form closes the dialog when all is done.
    setAutoReset(false);
    setAutoClose(false);
    setMinimumDuration(0);
    setValue(0);
}

void GroupingProgressDialog::setProgress(int progress, int total)
{
    setValue(progress);
    setLabelText(QStringLiteral("Updating lamp %1 of %2").arg(progress).arg(total));
}

void GroupingProgressDialog::reject() { }

void GroupingProgressDialog::closeEvent(QCloseEvent *event)
{
    event->ignore();
}
