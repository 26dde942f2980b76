#pragma once

#include "core/lamps/device_states.h"
#include "core/logging.h"
#include "core/record.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QRecursiveMutex>
#include <QStringList>
#include <array>
#include <memory>
#include <optional>

class QuorvDevice;
class GenericInfoFetcher;
class ResponseQueue;

// The data record of one lamp. Every field starts absent; records fill them.
// Not locked itself: the owning device's mutex guards it.
class Data final {
public:
    // The record fields in declaration order (without `device`).
    static const QStringList &fieldNames();

    Data(QuorvDevice *device, const Record &initial);

    // The record merge: address rules, then the keys in order. Throws
    // std::invalid_argument at the first key that is not a field (or `device`);
    // keys before it stay applied.
    void update(const Record &record);
    // The address rules; returns the adjusted record.
    Record ip_adjust(const Record &record) const;

    QVariant value(const QString &field) const;
    // A field by its position in fieldNames(), for readers that ask often
    // (every tree cell): no name lookup.
    static int indexOf(const QString &field);
    const QVariant &at(int index) const { return m_values.at(index); }
    // Direct store of one field, bypassing the merge and its address rules.
    void set(const QString &field, const QVariant &value);
    // Every field with its current value (absent ones included), in declaration order.
    Record toRecord() const;

    QuorvDevice *device() const { return m_device; }
    void clearDevice() { m_device = nullptr; }

private:
    QuorvDevice *m_device = nullptr;
    QList<QVariant> m_values;
};

// One lamp: its record, state and the device manager's bookkeeping. Devices are
// owned through std::shared_ptr (registry, tree rows, running fetchers); a
// device is destroyed when the last of them lets it go.
class QuorvDevice : public QObject, public Logging, public std::enable_shared_from_this<QuorvDevice> {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QuorvDevice)

public:
    // Throws InvalidDeviceException when the record lacks a MAC address or firmware version.
    QuorvDevice(int id, const Record &initial);
    ~QuorvDevice() override;

    int id() const { return m_id; }

    // Record access; each call takes the device's mutex.
    QVariant value(const QString &field) const;
    void setValue(const QString &field, const QVariant &value);
    Record record() const;
    // Runs `fn` with the record under the device's mutex, for several fields at once.
    template<typename Fn> auto withData(Fn &&fn) const
    {
        QMutexLocker locker(&m_mutex);
        return fn(m_data);
    }

    DeviceStates state() const;
    void setState(DeviceStates state);
    QString state_string() const;
    int retries() const;
    void setRetries(int retries);
    // Sets state and retries together.
    void setStateAndRetries(DeviceStates state, int retries);
    bool was_rebooting() const;
    void set_was_rebooting(bool value);
    // The latest fetch start, if any, in monotonicMsecs(): a wall clock set
    // back must not hold fetches back.
    std::optional<qint64> last_update() const;
    void set_last_update(std::optional<qint64> msecs);
    // Now on the monotonic clock that last_update() is read on, in milliseconds.
    static qint64 monotonicMsecs();

    // Records whether the device was REBOOTING, then SEEN with no retries left.
    void set_seen();
    // When the lamp last answered (set_seen), in milliseconds since the epoch,
    // UTC; for the operator's inventory, so the wall clock.
    std::optional<qint64> lastSeen() const;
    // Merges a record; the family class adds its own bookkeeping.
    virtual void set_device_info(const Record &record);
    QString get_status_text() const;

    // One lamp answering discovery from two sources at once (a host replying
    // in its name): the record keeps its address, commands are held until a
    // scan hears only one of them. `sources` are the addresses heard; empty
    // settles it.
    void set_address_conflict(const QStringList &sources);
    bool address_conflict() const;
    QStringList conflict_sources() const;
    // Why commands to this lamp are not sent, as a line for the operator;
    // empty when they may be.
    QString commands_held() const;
    static inline const QString ADDRESS_CONFLICT = QStringLiteral("address conflict");

    // Discovery sources heard for this lamp, per interface (wired or not), in
    // monotonicMsecs(), with the record each one gave last.
    struct HeardSource {
        qint64 at = 0;
        Record record;
    };
    void heard_from(bool wired, const QString &source, const Record &record, qint64 at);
    // The sources of one interface heard at or after `since`.
    QHash<QString, HeardSource> heard_since(bool wired, qint64 since) const;
    // The lamp is expected to come back, perhaps elsewhere: what was heard
    // before no longer counts against a new source.
    void forget_sources();
    // Direct stores of several fields under one lock, bypassing the merge.
    void setValues(const Record &values);
    bool get_enabled() const;
    // How long after a fetch starts the lamp is fetched again.
    static constexpr qint64 UPDATE_INTERVAL_MS = 10 * 1000;
    // No fetch started in the last 10 seconds.
    bool ready_for_update() const;

    // Creates (unstarted) the family's information fetcher for this device.
    GenericInfoFetcher *get_info(ResponseQueue *responseQueue, QObject *parent);
    void stop_info_thread(bool force = false);
    GenericInfoFetcher *currentFetcher() const;

    // <M7Device 10.0.0.5 [123] "Scanning">
    QString toString() const;

Q_SIGNALS:
    // The state is now another one. Emitted on the thread that changed it,
    // possibly with the device's mutex held: connect queued.
    void stateChanged();

protected:
    QString log_pre() const override;
    // Merge of the record alone, under the device's mutex (status clearing and
    // address rules included); for family classes.
    void mergeRecord(const Record &record);
    // The family's fetcher type.
    virtual GenericInfoFetcher *createInfoFetcher(ResponseQueue *responseQueue, QObject *parent) = 0;

    // Recursive: the log prefix and family merges read the record while a
    // caller may already hold the lock.
    mutable QRecursiveMutex m_mutex;

private:
    const int m_id;
    Data m_data;
    DeviceStates m_state = DeviceStates::MISSING;
    int m_retries = 0;
    bool m_wasRebooting = false;
    std::optional<qint64> m_lastUpdate;
    std::optional<qint64> m_lastSeen;
    QPointer<GenericInfoFetcher> m_fetcher;
    QStringList m_conflictSources;
    std::array<QHash<QString, HeardSource>, 2> m_heard;
};

using DevicePtr = std::shared_ptr<QuorvDevice>;
Q_DECLARE_METATYPE(DevicePtr)

// Deleter for devices held by shared_ptr: the last owner may be a worker
// thread, so the QObject is deleted on its own thread.
DevicePtr makeDevicePtr(QuorvDevice *device);
