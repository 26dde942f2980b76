#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

class FirmwareCampaignModel;

// What a batch needs of the operator for one kind of file: M7 lamps take a
// firmware image, OV lamps a package (a ZIP archive).
struct FirmwareRequest {
    enum class Kind { Image, Package };
    Kind kind = Kind::Image;
    // How many lamps of the batch take this kind.
    int lamps = 0;
    // Which family takes which kind, for the dialog.
    QString hint;
};

struct FirmwareChoice {
    // Empty when the operator cancels.
    QString path;
    // The version the lamps should run afterwards; empty when none is asked for.
    QString target;
};

// What the upload manager needs of the window: the upload page, the switch
// between it and the lamp view, and the firmware file dialog. Keeps the core
// free of widgets; the main window provides it.
class UploadPage {
public:
    virtual ~UploadPage() = default;

    virtual void goto_upload() = 0;
    virtual void goto_main() = 0;
    virtual void setText(const QString &text) = 0;
    virtual void setProgress(int percent) = 0;
    virtual void setThrobberVisible(bool visible) = 0;
    virtual FirmwareChoice chooseFirmware(const FirmwareRequest &request) = 0;
    // The progress bar's text, in QProgressBar::format's terms ("%p%").
    virtual void setProgressFormat(const QString &format) { Q_UNUSED(format) }
    // The bar of a batch with failures is not shown as a plain success.
    virtual void setProgressFailed(bool failed) { Q_UNUSED(failed) }
    // The table of the batch's lamps; set once.
    virtual void setCampaign(FirmwareCampaignModel *model) { Q_UNUSED(model) }
    // The page's buttons (Cancel, Stop now, Retry failed lamps, Save report…,
    // Back to the lamps): shown while an action is set, which a click runs;
    // an empty action hides the button.
    virtual void setCancelAction(std::function<void()> action) { Q_UNUSED(action) }
    virtual void setStopAction(std::function<void()> action) { Q_UNUSED(action) }
    virtual void setRetryAction(std::function<void()> action) { Q_UNUSED(action) }
    virtual void setReportAction(std::function<void()> action) { Q_UNUSED(action) }
    virtual void setBackAction(std::function<void()> action) { Q_UNUSED(action) }
    // Asks where to save the report and writes it; the error text, or empty.
    virtual QString saveReport(const QByteArray &csv)
    {
        Q_UNUSED(csv)
        return {};
    }
};
