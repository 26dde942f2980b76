#pragma once

#include "core/commissioning/inventory_writer.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class DeviceManager;
class DeviceTreeSink;
class QTimer;

// `tessaro inventory`: without a window, scans with the same device manager,
// discovery and fetchers as the window, reads every lamp that answers, and
// writes the inventory to a file or the standard output.
class InventoryCommand final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InventoryCommand)

public:
    static inline const QString NAME = QStringLiteral("inventory");
    // One burst and its listening window: a scan ends 3 s after the last reply.
    static constexpr int DEFAULT_SCAN_SECONDS = 3;
    static constexpr int MAX_SCAN_SECONDS = 3600;
    // After the scans, how long lamps still being read are waited for.
    static constexpr int READ_WAIT_MS = 60 * 1000;
    static constexpr int POLL_MS = 100;
    // Exit codes: lamps written; none answered; a wrong option or a file that
    // could not be written.
    static constexpr int EXIT_WRITTEN = 0;
    static constexpr int EXIT_NO_LAMPS = 1;
    static constexpr int EXIT_FAILED = 2;

    explicit InventoryCommand(QObject *parent = nullptr);
    ~InventoryCommand() override;

    // `arguments` is the whole command line, the program's name first.
    static bool isCommand(const QStringList &arguments);
    // Reads the options. Returns the exit code when the command ends here
    // (--help, or a wrong option: said on the standard error).
    std::optional<int> parse(const QStringList &arguments);
    QString logFile() const { return m_logFile; }
    // Scans, reads and writes; returns the exit code. Runs the event loop of
    // the application, which must exist.
    int run();

    // A lamp of the scan is still to be read (its first fetch is due or running).
    static bool lampsStillRead(const DeviceManager &deviceManager);

private:
    void poll();
    void finish();

    bool m_json = false;
    int m_scanSeconds = DEFAULT_SCAN_SECONDS;
    QString m_output;
    QString m_logFile;

    std::unique_ptr<DeviceTreeSink> m_sink;
    DeviceManager *m_deviceManager = nullptr;
    QTimer *m_pollTimer = nullptr;
    QElapsedTimer m_clock;
    qint64 m_scansEndedAt = -1;
    int m_exitCode = EXIT_WRITTEN;
};
