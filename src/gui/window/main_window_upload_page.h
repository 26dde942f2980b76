#pragma once

#include "core/firmware/upload_page.h"

class MainWindow;
class QLabel;
class QProgressBar;
class QPushButton;

// The main window's upload page as the upload manager sees it.
class MainWindowUploadPage final : public UploadPage {
public:
    // `label` and `progress` are the page's labelUpload and progressUpload;
    // the page's Cancel and Back buttons are added below the bar.
    MainWindowUploadPage(MainWindow *window, QLabel *label, QProgressBar *progress);

    void goto_upload() override;
    void goto_main() override;
    void setText(const QString &text) override;
    void setProgress(int percent) override;
    void setThrobberVisible(bool visible) override;
    QString chooseFirmwareFile() override;
    void setProgressFormat(const QString &format) override;
    void setCancelAction(std::function<void()> action) override;
    void setBackAction(std::function<void()> action) override;

    // The OTA file server's own line under the progress bar (why it does not
    // run, or why lamps cannot reach it), apart from the batch texts so that
    // none of them replaces it; hidden when empty.
    void setServerStatus(const QString &status);

private:
    MainWindow *m_window = nullptr;
    QLabel *m_label = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_back = nullptr;
    std::function<void()> m_cancelAction;
    std::function<void()> m_backAction;
    QLabel *m_serverStatus = nullptr;
};
