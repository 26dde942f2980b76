#pragma once

#include <QString>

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
};
