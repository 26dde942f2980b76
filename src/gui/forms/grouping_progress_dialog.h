#pragma once

#include <QProgressDialog>

// The modal progress of a group move. The operator cannot close it: it stays
// until the grouping thread is done and the form closes it.
class GroupingProgressDialog final : public QProgressDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GroupingProgressDialog)

public:
    GroupingProgressDialog(int lamps, QWidget *parent = nullptr);

    // "Updating lamp {} of {}".
    void setProgress(int progress, int total);

public Q_SLOTS:
    // Escape and the window's close button end up here: ignored.
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;
};
