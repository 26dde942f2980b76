/*
 * Passes the upload manager's page calls on to the main window's widgets, keeping only a pointer
 * to that window and no state of its own.
 */
#include "app_upload_page.h"

#include "app.h"
#include "ui/throbber.h"
#include "ui_main_window.h"

#include <QFileDialog>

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
    m_window->ui->labelUpload->setText(text);
}

void MainWindowUploadPage::setProgress(int percent)
{
    m_window->ui->progressUpload->setValue(percent);
}

void MainWindowUploadPage::setThrobberVisible(bool visible)
{
    m_window->upload_throbber->setVisible(visible);
}

QString MainWindowUploadPage::chooseFirmwareFile()
{
    // Returns an empty string when the user cancels, so callers have to check for it.
    return QFileDialog::getOpenFileName(m_window, QStringLiteral("Select firmware image"), QString(),
                                        QStringLiteral("Firmware image (*.bin *.zip)"));
}
