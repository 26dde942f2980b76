#pragma once

#include "core/lamps/blink_thread.h"
#include "core/lamps/quorv_device.h"
#include "core/logging.h"
#include "core/version.h"
#include "gui/forms/lamp_form.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <memory>
#include <optional>

namespace Ui {
class MainWindow;
}

class DeviceManager;
class InventoryExport;
class FwServerThread;
class M7TreeModel;
class M7UIManager;
class PlanDialog;
class QTimer;
class SettingsWindow;
class StatusManager;
class Throbber;
class UploadManager;
class UploadPage;

// The tool's one window: the lamp tree with its control forms, the scan
// commands, and the enable rules that follow the selection and the scan.
class MainWindow final : public QMainWindow, public Logging, public LampFormHost {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MainWindow)

public:
    static inline const QString VERSION = QString::fromLatin1(TESSARO_VERSION);
    // Between two automatic scans.
    static constexpr int HOUR_INTERVAL = 3600;
    static constexpr int REFRESH_INTERVAL_MS = 1000;

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    QList<DevicePtr> get_selected_devices() const override;
    // Another process was bound to the discovery port at start: it may take
    // the lamps' replies. Shown under the tree for the whole run.
    void show_reply_port_notice();
    // Reads a commissioning plan and shows its pre-flight; null when the plan
    // is refused (the status line says why).
    PlanDialog *open_plan(const QString &path);

    // What the control forms reach of the window; the lamp UI manager builds
    // them before it is `m7`, so each asks whether it is there yet.
    QWidget *formWindow() override { return this; }
    GroupSelection get_selected_groups() const override;
    QList<DevicePtr> devices_in_group(const GroupId &group_id) override;
    void clearLampSelection() override;
    void repaintLamps() override;
    M7TreeModel *formTree() override;
    DeviceManager *formDeviceManager() override { return device_manager; }
    void showFormStatus(const QString &state, const QString &message) override;
    FormSwitches formSwitches() override { return { s_lock, r_lock, realtime }; }

    M7UIManager *m7 = nullptr;
    DeviceManager *device_manager = nullptr;
    StatusManager *statusmanager = nullptr;
    Throbber *throbber = nullptr;
    Throbber *upload_throbber = nullptr;
    UploadManager *upload_manager = nullptr;
    // The OTA file server; it asks upload_manager for each lamp's package.
    std::unique_ptr<FwServerThread> fw_server;
    // The next hourly scan.
    QTimer *scanning_thread = nullptr;
    // Fetches and retries change lamps without telling the tree; this shows
    // their state and what of the selection is enabled within a second.
    QTimer *m_refreshTimer = nullptr;
    // Intensity form switches, kept here so they survive selection changes.
    bool s_lock = true;
    bool r_lock = false;
    bool realtime = false;
    // Blink threads started and not yet stopped; a finished one leaves by itself.
    QList<BlinkThread *> blink_threads;
    // The blink settings of this run.
    int blink_intensity = BlinkThread::HIGH;
    int blink_times = BlinkThread::ONCE;
    QPointer<SettingsWindow> settings_window;

public Q_SLOTS:
    void scan();
    void stop_scan();
    void clear_missing();
    void scheduled_scan();
    void scan_started();
    void scan_stopped();
    void update_selection();
    void update_buttons();
    // A lamp's state changed: a selected one re-runs the enable rules.
    void lamp_state_changed(int device_id);
    void qtoolbox_tab_changed(int index);
    void show_throbber();
    void hide_throbber();
    void goto_main();
    void goto_upload();
    void upload_firmware();
    void upload_finished();
    void blink();
    void stop_blink();
    // The given lamp, or else the selected lamps.
    void launch(const DevicePtr &device = {});
    void m7view_dbl_clicked();
    void runtime_reboot_selected();
    void safe_reboot_selected();
    void reboot_selected(bool safe);
    void factory_settings();
    void set_factory_settings();
    void about();
    void show_settings();
    void save_settings();
    // A later start of the tool asked for this window.
    void bring_to_front();
    void apply_plan();
    // Asks for a file and writes every registered lamp to it, off the GUI thread.
    void exportInventory();

protected:
    QString log_pre() const override { return QStringLiteral("[MainWindow]"); }
    void closeEvent(QCloseEvent *event) override;

private:
    // Puts the first held lamp's line on the status line; true when any is held.
    bool showHeld(const QList<DevicePtr> &lamps);
    void raise_open_file_limit();

    std::unique_ptr<Ui::MainWindow> ui;

    std::unique_ptr<UploadPage> m_uploadPage;
    // Asks every thread to stop first, then waits for each: about one cycle in all.
    static void stopBlinkThreads(const QList<BlinkThread *> &threads);

    // The lamp the open factory-reset dialog was asked for.
    std::weak_ptr<QuorvDevice> m_factoryResetDevice;
    bool m_selectionRecheckQueued = false;
    // Ids of the selected lamps, read when a lamp's state changes; none when
    // the selection or its rows changed since.
    std::optional<QSet<int>> m_selectedIds;
    // Writes "Export inventory…" files; one at a time.
    InventoryExport *m_inventoryExport = nullptr;
};
