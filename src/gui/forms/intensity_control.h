#pragma once

#include "gui/forms/m7_form_layout_control.h"

#include <QPointer>
#include <QStringList>

class QTimer;

// The "Light settings" form: one row per light channel of the selected lamps,
// "All 0" / "All 1000", and the switches "Real time update", "Snap to 100th"
// and "Lock ratio". Save sends the channel values; with real time on they go
// out half a second after the last change. GUI thread only: every send holds
// the GUI thread for its requests, one lamp after the other.
class IntensityControl final : public M7FormLayoutControl {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IntensityControl)

public:
    // Quiet time after the last change before a real-time send.
    static constexpr int SAVE_INTERVAL = 500;
    static constexpr int SWITCH_ROWS = 4;
    static inline const QString REALTIME = QStringLiteral("Real time update");
    static inline const QString SNAPLOCK = QStringLiteral("Snap to 100th");
    static inline const QString RATIO_LOCK = QStringLiteral("Lock ratio");
    static inline const QString MINMAX = QStringLiteral("Min-Max");

    IntensityControl(LampFormHost *host, QFormLayout *form, QDialogButtonBox *btns);
    ~IntensityControl() override;

    void update(const QList<GroupId> &groups, const QList<DevicePtr> &devices) override;
    // Rebuilds the rows when the wavelengths change, then loads the values.
    void update_intensities(const QStringList &wavelengths = {}, const QVariantList &intensities = {});
    // The channel values as whole numbers, an empty text counting as 0.
    // Throws KTException "Not a number in intensities field".
    QVariantList getValues() const override;
    // Loads channel values as they are: not snapped, not scaled by the ratio
    // lock; they become the last known values. An absent value or one that is
    // no intensity (0 to 1000) empties its channel.
    void setValues(const QVariantList &values) override;
    void valueChanged(int row) override;
    void setRatioInts(const QVariantList &values);
    void store_ratio_ints(const QVariantList &values);
    void setAll(int value);
    void save() override;
    void store() override;
    void restore() override;

    // The row labels for a wavelength sequence: " K" above 1000, else " nm";
    // a repeated label gets " (2)", " (3)" ...
    static QStringList channelLabels(const QStringList &wavelengths);
    // The rows for a wavelength sequence; the channels snap while `*snap` is on.
    static RowSpec rowSpec(const QStringList &wavelengths, const bool *snap = nullptr);
    // The scaled values of the ratio lock (Algorithms 5); nothing when no
    // channel moved or the moved channel's weight is 0.
    static std::optional<QList<int>> ratioScaled(const QList<int> &shown, const QList<int> &lastKnown,
                                                 const QList<int> &ratio);

    const QStringList &currentWavelengths() const { return m_wavelengths; }
    const QList<int> &ratio() const { return m_ratio; }
    const std::optional<QList<int>> &lastKnown() const { return m_lastKnown; }
    int channelCount() const;
    // Pending real-time send, for tests and the benchmark.
    bool realtimePending() const;

private:
    // Whom a real-time change goes to.
    struct Targets {
        QList<DevicePtr> lamps;
        // One group selected: only its leader.
        bool leaderOnly = false;
    };

    Targets realtimeTargets() const;
    void startRealtime();
    void realtimeFired();
    void sendRealtime(const Targets &targets);
    // Every channel text is a number (none empty).
    bool complete() const;
    // The rows whose channel text is empty.
    QList<int> emptyChannels() const;
    // The Save refused: why, on the status line and the console.
    void refuse(const QString &why);
    QList<int> shownChannels() const;
    bool switchOn(const QString &label) const;
    void setSwitch(const QString &label, bool on);
    // How many lamps took the values.
    int send(const QList<DevicePtr> &lamps, const QVariantList &values, const QString &failureLine);

    QStringList m_wavelengths;
    std::optional<QList<int>> m_lastKnown;
    QList<int> m_ratio;
    // The channels that were empty when the snapshot was taken: Reset empties them again.
    QList<int> m_storedEmpty;
    QPointer<QTimer> m_timer;
    // The lamps an operator's change was made for; a load sends to whatever
    // is selected when the timer fires.
    std::optional<Targets> m_pending;
    bool m_snapMirrorSuspended = false;
    bool m_ratioMirrorSuspended = false;
    // Loading values: the ratio lock does not act.
    bool m_loading = false;
    // Loading a selection's values: not an operator's change.
    bool m_selectionLoad = false;
};
