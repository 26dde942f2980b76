/*
 * Builds the settings dialog, taking both blink arguments as row indexes into the combo boxes that
 * setupUi has just created.
 */
#include "gui/dialogs/settings_window.h"

#include "ui_settings_window.h"

SettingsWindow::SettingsWindow(int blink_intensity, int blink_times, QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::SettingsWindow>())
{
    ui->setupUi(this);
    ui->blinkIntensity->setCurrentIndex(blink_intensity);
    ui->blinkDuration->setCurrentIndex(blink_times);
}

SettingsWindow::~SettingsWindow() = default;
