#include "gui/window/main_window_upload_page.h"

#include "gui/window/main_window.h"
#include "gui/window/throbber.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

MainWindowUploadPage::MainWindowUploadPage(MainWindow *window, QLabel *label, QProgressBar *progress)
    : m_window(window)
    , m_label(label)
    , m_progress(progress)
{
    QWidget *page = progress->parentWidget();
    m_cancel = new QPushButton(QStringLiteral("Cancel"), page);
    m_cancel->setObjectName(QStringLiteral("buttonUploadCancel"));
    m_cancel->setToolTip(QStringLiteral("Stop the firmware update"));
    m_back = new QPushButton(QStringLiteral("Back to lamps"), page);
    m_back->setObjectName(QStringLiteral("buttonUploadBack"));
    m_cancel->hide();
    m_back->hide();
    // A copy runs: the action may replace itself.
    QObject::connect(m_cancel, &QPushButton::clicked, m_cancel, [this] {
        if (const std::function<void()> action = m_cancelAction)
            action();
    });
    QObject::connect(m_back, &QPushButton::clicked, m_back, [this] {
        if (const std::function<void()> action = m_backAction)
            action();
    });
    // The OTA file server's line, then the buttons, under the bar; the bottom
    // spacer moves down two.
    m_serverStatus = new QLabel(page);
    m_serverStatus->setObjectName(QStringLiteral("labelOtaServer"));
    m_serverStatus->setWordWrap(true);
    m_serverStatus->setMaximumWidth(progress->maximumWidth());
    m_serverStatus->hide();
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_back);
    buttons->addStretch();
    if (auto *grid = qobject_cast<QGridLayout *>(page->layout())) {
        int row = 0;
        int column = 0;
        int rowSpan = 0;
        int columnSpan = 0;
        grid->getItemPosition(grid->indexOf(progress), &row, &column, &rowSpan, &columnSpan);
        QLayoutItem *below = grid->itemAtPosition(row + 1, column);
        if (below)
            grid->removeItem(below);
        grid->addWidget(m_serverStatus, row + 1, column);
        grid->addLayout(buttons, row + 2, column);
        if (below)
            grid->addItem(below, row + 3, column);
    } else {
        page->layout()->addWidget(m_serverStatus);
        page->layout()->addItem(buttons);
    }
}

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

void MainWindowUploadPage::setProgressFormat(const QString &format)
{
    m_progress->setFormat(format);
}

void MainWindowUploadPage::setCancelAction(std::function<void()> action)
{
    m_cancelAction = std::move(action);
    m_cancel->setVisible(bool(m_cancelAction));
}

void MainWindowUploadPage::setBackAction(std::function<void()> action)
{
    m_backAction = std::move(action);
    m_back->setVisible(bool(m_backAction));
}

QString MainWindowUploadPage::chooseFirmwareFile()
{
    return QFileDialog::getOpenFileName(m_window, QStringLiteral("Select firmware image"), QString(),
                                        QStringLiteral("Firmware image (*.bin *.zip)"));
}

void MainWindowUploadPage::setServerStatus(const QString &status)
{
    m_serverStatus->setText(status);
    m_serverStatus->setVisible(!status.isEmpty());
}
