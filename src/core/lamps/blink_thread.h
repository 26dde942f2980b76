#pragma once

#include "core/lamps/quorv_device.h"
#include "core/logging.h"

#include <QStringList>
#include <QThread>
#include <QVariantList>
#include <atomic>
#include <optional>

// Flashes one lamp off and on at a fixed rhythm, then gives it back the light it
// showed before. One thread per lamp, used once. The lamp family supplies how
// intensities are read and sent.
class BlinkThread : public QThread, public Logging {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BlinkThread)

public:
    // Blink levels (the settings dialog's intensity index).
    static constexpr int LOW = 0;
    static constexpr int MEDIUM = 1;
    static constexpr int HIGH = 2;
    // Blink durations (the settings dialog's duration index).
    static constexpr int ONCE = 0;
    static constexpr int TENTIMES = 1;
    static constexpr int INFINITE = 2;

    // Off and on phases last this long each.
    static constexpr int PHASE_MS = 1000;

    // `blink_intensity` and `blink_times` are the window's current settings;
    // the device's wavelengths are copied, nothing else of it is kept.
    BlinkThread(QObject *parent, const DevicePtr &device, int blink_intensity, int blink_times);
    ~BlinkThread() override;

    // Ends the blink at the end of the current cycle; the restore follows. With
    // `wait`, returns once the thread has finished.
    void stop(bool wait = true);
    // The id of the blinked device, so that a new blink of it can end this one.
    int deviceId() const { return m_deviceId; }

    // The list sent for the "on" phase: `intensity` for channels of at least
    // 450 nm or exactly 0 ("all"), "0" for the others; nothing when a
    // wavelength is not a whole number.
    static std::optional<QStringList> blinkList(const QStringList &wavelengths, const QString &intensity);
    // The blink intensity text of a level, the repeat counter of a duration.
    static QString intensityText(int blink_intensity);
    static int repeatCounter(int blink_times);

    const QString intensity;
    const QStringList wavelengths;

Q_SIGNALS:
    // Once, after the lamp has been restored (or left alone).
    void done();

protected:
    void run() override;

    // The lamp's current intensity list (invalid entries for unreadable ones).
    virtual QVariantList get_intensities() = 0;
    virtual void set_intensities(const QVariantList &list) = 0;

    // For tests that cannot wait whole seconds.
    void setPhaseMs(int ms) { m_phaseMs = ms; }
    // Set once a stop was asked for; a family's first read may end on it (the
    // lamp is untouched then), never its restore.
    const std::atomic<bool> *stopRequestedFlag() const { return &m_stopRequested; }

    QVariantList intensities;
    QVariantList blink_intensities;
    int times = 0;

private:
    bool readable(const QVariantList &list) const;
    void cycle();

    const int m_deviceId;
    int m_phaseMs = PHASE_MS;
    // The running mark, and the stop request: run() sets the first, never the
    // second, so a stop that comes during the first read is not lost.
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_stopRequested { false };
};
