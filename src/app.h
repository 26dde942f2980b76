#pragma once

#include "generic/device.h"
#include "logging.h"

#include <QList>
#include <QMainWindow>
#include <memory>

namespace Ui {
class MainWindow;
}

class DeviceManager;
class FwServerThread;
class M7UIManager;
class QTimer;
class StatusManager;
class Throbber;

// The tool's one window: the lamp tree with its control forms, the scan
// commands, and the enable rules that follow the selection and the scan.
class MainWindow final : public QMainWindow, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    static inline const QString VERSION = QStringLiteral("3.0.5");
    // Between two automatic scans.
    static constexpr int HOUR_INTERVAL = 3600;

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    QList<DevicePtr> get_selected_devices() const;

    std::unique_ptr<Ui::MainWindow> ui;
    M7UIManager *m7 = nullptr;
    DeviceManager *device_manager = nullptr;
    StatusManager *statusmanager = nullptr;
    Throbber *throbber = nullptr;
    Throbber *upload_throbber = nullptr;
    // The OTA file server; a member, so it stops before the children it asks go away.
    std::unique_ptr<FwServerThread> fw_server;
    // The next hourly scan.
    QTimer *scanning_thread = nullptr;
    // Intensity form switches, kept here so they survive selection changes.
    bool s_lock = true;
    bool r_lock = false;
    bool realtime = false;

public Q_SLOTS:
    void scan();
    void stop_scan();
    void clear_missing();
    void scheduled_scan();
    void scan_started();
    void scan_stopped();
    void update_selection();
    void update_buttons();
    void qtoolbox_tab_changed(int index);
    void show_throbber();
    void hide_throbber();
    void goto_main();
    void goto_upload();

protected:
    QString log_pre() const override { return QStringLiteral("[MainWindow]"); }
    void closeEvent(QCloseEvent *event) override;

private:
    void raise_open_file_limit();
};
