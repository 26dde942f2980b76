#pragma once

#include "core/firmware/upload_page.h"

class MainWindow;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;

// The main window's upload page as the upload manager sees it: the text, the
// overall bar, the table of the batch's lamps and the page's buttons.
class MainWindowUploadPage final : public UploadPage {
public:
    // `label` and `progress` are the page's labelUpload and progressUpload;
    // the table and the page's buttons are added below the bar.
    MainWindowUploadPage(MainWindow *window, QLabel *label, QProgressBar *progress);

    void goto_upload() override;
    void goto_main() override;
    void setText(const QString &text) override;
    void setProgress(int percent) override;
    void setThrobberVisible(bool visible) override;
    FirmwareChoice chooseFirmware(const FirmwareRequest &request) override;
    void setProgressFormat(const QString &format) override;
    void setProgressFailed(bool failed) override;
    void setCampaign(FirmwareCampaignModel *model) override;
    void setCancelAction(std::function<void()> action) override;
    void setStopAction(std::function<void()> action) override;
    void setRetryAction(std::function<void()> action) override;
    void setReportAction(std::function<void()> action) override;
    void setBackAction(std::function<void()> action) override;
    QString saveReport(const QByteArray &csv) override;

    // The OTA file server's own line under the progress bar (why it does not
    // run, or why lamps cannot reach it), apart from the batch texts so that
    // none of them replaces it; hidden when empty.
    void setServerStatus(const QString &status);

    // Where the firmware and report dialogs open: the folder of the last
    // firmware file chosen, kept in the tool's settings.
    static QString lastFolder();
    static void setLastFolder(const QString &folder);

private:
    struct Button {
        QPushButton *button = nullptr;
        std::function<void()> action;
    };
    QPushButton *addButton(Button &slot, const QString &text, const char *name, const QString &tip);
    static void setAction(Button &slot, std::function<void()> action);

    MainWindow *m_window = nullptr;
    QLabel *m_label = nullptr;
    QProgressBar *m_progress = nullptr;
    QTableView *m_table = nullptr;
    QSortFilterProxyModel *m_proxy = nullptr;
    QCheckBox *m_onlyFailed = nullptr;
    Button m_cancel;
    Button m_stop;
    Button m_retry;
    Button m_report;
    Button m_back;
    QLabel *m_serverStatus = nullptr;
};
