#pragma once

#include <QString>
#include <functional>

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
    // The chosen firmware file, or an empty text when the operator cancels.
    virtual QString chooseFirmwareFile() = 0;
    // The progress bar's text, in QProgressBar::format's terms ("%p%").
    virtual void setProgressFormat(const QString &format) { Q_UNUSED(format) }
    // The page's Cancel and Back buttons: shown while an action is set, which
    // a click runs; an empty action hides the button.
    virtual void setCancelAction(std::function<void()> action) { Q_UNUSED(action) }
    virtual void setBackAction(std::function<void()> action) { Q_UNUSED(action) }
};
