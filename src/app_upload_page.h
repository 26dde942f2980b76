#pragma once

#include "upload_page.h"

class MainWindow;
class QLabel;
class QProgressBar;

// The main window's upload page as the upload manager sees it.
class MainWindowUploadPage final : public UploadPage {
public:
    // `label` and `progress` are the page's labelUpload and progressUpload.
    MainWindowUploadPage(MainWindow *window, QLabel *label, QProgressBar *progress)
        : m_window(window)
        , m_label(label)
        , m_progress(progress)
    {
    }

    void goto_upload() override;
    void goto_main() override;
    void setText(const QString &text) override;
    void setProgress(int percent) override;
    void setThrobberVisible(bool visible) override;
    QString chooseFirmwareFile() override;

    // The OTA file server's own line under the progress bar (why it does not
    // run, or why lamps cannot reach it), apart from the batch texts so that
    // none of them replaces it; hidden when empty.
    void setServerStatus(const QString &status);

private:
    MainWindow *m_window = nullptr;
    QLabel *m_label = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_serverStatus = nullptr;
};
