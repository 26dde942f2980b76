#include "app_upload_page.h"

#include "app.h"
#include "ui/throbber.h"

#include <QFileDialog>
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
    return QFileDialog::getOpenFileName(m_window, QStringLiteral("Select firmware image"), QString(),
                                        QStringLiteral("Firmware image (*.bin *.zip)"));
}
