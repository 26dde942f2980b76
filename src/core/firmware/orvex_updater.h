#pragma once

#include "core/firmware/uploader_task.h"

#include <QTimer>
#include <memory>

class OrvexLampApi;

// The update of one OV lamp. The lamp pulls the package from the OTA file
// server itself; this task tells it to, follows its OTA status until the end,
// and restarts it after a success.
class OrvexUpdater final : public UploaderTask {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OrvexUpdater)

public:
    // Between status requests; never two within STATUS_GAP_S whole seconds.
    static constexpr int POLL_INTERVAL_MS = 10000;
    static constexpr qint64 STATUS_GAP_S = 3;
    // Without any progress (not running, no answer, the same percentage) for
    // this long, the lamp is given up.
    static constexpr int OTA_TIMEOUT_MS = 10 * 60 * 1000;
    // A lamp still not running the update this long after the trigger, having
    // never shown it in progress, has dropped it (restarted) or never took it.
    static constexpr int NOT_STARTED_MS = 60 * 1000;
    // A lamp that gives no status for this long (five polls or more) has gone
    // off the network; a lamp busy with its update still answers its web page.
    static constexpr int NO_ANSWER_MS = 60 * 1000;
    static constexpr float SPEED = 5;

    OrvexUpdater(DevicePtr device, QString filename, QObject *parent = nullptr);
    ~OrvexUpdater() override;

    void setOtaTimeout(int ms) { m_otaTimeoutMs = ms; }
    void setNotStartedTimeout(int ms) { m_notStartedMs = ms; }
    void setNoAnswerTimeout(int ms) { m_noAnswerMs = ms; }

    const QString device_ip;

    // The workstation's address on the route to `host` (an address, possibly
    // with ":port"); the route to 10.255.255.255 when that has none. Throws
    // SocketError when neither exists.
    static QString serverAddressFor(const QString &host);

protected Q_SLOTS:
    void start() override;

protected:
    void stopNow() override;

private:
    void handle_progress();
    void finishWith(bool successful, const QString &message);
    void _set_done();

    std::unique_ptr<OrvexLampApi> lamp_api;
    QTimer *_continue_timer;
    // Whole seconds of the steady clock.
    qint64 last_status_check = 0;
    bool _uploading = false;
    qint64 m_packageSize = 0;
    int m_otaTimeoutMs = OTA_TIMEOUT_MS;
    int m_notStartedMs = NOT_STARTED_MS;
    int m_noAnswerMs = NO_ANSWER_MS;
    int m_lastPercent = -1;
    // The lamp has taken the update; not running from then on means it lost it.
    bool m_seenInProgress = false;
    qint64 m_lastAdvanceMs = 0;
    qint64 m_triggeredMs = 0;
    // The last status the lamp gave (the trigger's answer at first).
    qint64 m_lastAnswerMs = 0;
};
