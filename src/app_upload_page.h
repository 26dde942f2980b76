#pragma once

#include "upload_page.h"

class MainWindow;

// The main window's upload page as the upload manager sees it.
class MainWindowUploadPage final : public UploadPage {
public:
    explicit MainWindowUploadPage(MainWindow *window)
        : m_window(window)
    {
    }

    void goto_upload() override;
    void goto_main() override;
    void setText(const QString &text) override;
    void setProgress(int percent) override;
    void setThrobberVisible(bool visible) override;
    QString chooseFirmwareFile() override;

private:
    MainWindow *m_window = nullptr;
};
