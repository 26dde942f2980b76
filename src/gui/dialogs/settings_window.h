#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class SettingsWindow;
}

// The blink settings: level and duration, preselected with the current ones.
// Confirm does nothing by itself; the main window reads the two combo boxes.
class SettingsWindow final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsWindow)

public:
    SettingsWindow(int blink_intensity, int blink_times, QWidget *parent = nullptr);
    ~SettingsWindow() override;

    std::unique_ptr<Ui::SettingsWindow> ui;
};
