/*
 * Drives the main window's upload page through the UploadPage interface. Page changes and the
 * throbber go to the window, while text and percentages go straight to the widgets handed in. The
 * server status label alone is created here, when a status is first set.
 */
#include "app_upload_page.h"

#include "app.h"
#include "ui/throbber.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>

void MainWindowUploadPage::goto_upload()
{
    m_window->goto_upload();
}

void MainWindowUploadPage::goto_main()
{
    m_window->goto_main();
}

void MainWindowUploadPage::setText(const QString &text)
{
    m_label->setText(text);
}

void MainWindowUploadPage::setProgress(int percent)
{
    m_progress->setValue(percent);
}

void MainWindowUploadPage::setThrobberVisible(bool visible)
{
    m_window->upload_throbber->setVisible(visible);
}

QString MainWindowUploadPage::chooseFirmwareFile()
{
    // An empty string comes back when the user cancels the dialog.
    return QFileDialog::getOpenFileName(m_window, QStringLiteral("Select firmware image"), QString(),
                                        QStringLiteral("Firmware image (*.bin *.zip)"));
}

void MainWindowUploadPage::setServerStatus(const QString &status)
{
    // Built once; later calls change only text and visibility.
    if (!m_serverStatus) {
        // Below the progress bar, in the row of the page's bottom spacer, which moves down one.
        auto *grid = qobject_cast<QGridLayout *>(m_progress->parentWidget()->layout());
        int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(grid->indexOf(m_progress), &row, &column, &rowSpan, &columnSpan);
        m_serverStatus = new QLabel(m_progress->parentWidget());
        m_serverStatus->setObjectName(QStringLiteral("labelOtaServer"));
        m_serverStatus->setWordWrap(true);
        m_serverStatus->setMaximumWidth(m_progress->maximumWidth());
        // With the bar in row 4, an item in row 5 moves to row 6 and the label takes row 5.
        // removeItem() does not delete the item, so it can be added again.
        if (QLayoutItem *below = grid->itemAtPosition(row + 1, column)) {
            grid->removeItem(below);
            grid->addItem(below, row + 2, column);
        }
        grid->addWidget(m_serverStatus, row + 1, column);
    }
    m_serverStatus->setText(status);
    m_serverStatus->setVisible(!status.isEmpty());
}
