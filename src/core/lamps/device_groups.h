#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>
#include <utility>
#include <vector>

// Group id: the 32-bit value of a group's multicast address; -1 is the
// fetcher's "independent". The registry's absent key is std::nullopt.
using GroupId = std::optional<qint64>;

// Process-wide registry of group names, in insertion order. Every operation
// takes the registry's lock; lists are returned as copies.
class DeviceGroups final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceGroups)

public:
    // A name, or absent (std::nullopt) for a group whose name is not known yet.
    using Name = std::optional<QString>;

    explicit DeviceGroups(QObject *parent = nullptr);

    Name get(const GroupId &key, const Name &fallback = std::nullopt) const;
    // The name under key; throws std::out_of_range for a key that is not held.
    Name at(const GroupId &key) const;
    bool contains(const GroupId &key) const;
    void store(const GroupId &key, const Name &name);
    // Adds the entry unless the key is held; one step, so a name stored by
    // another thread meanwhile is never overwritten. True when it was added.
    bool storeIfAbsent(const GroupId &key, const Name &name);
    // Never removes the absent key or 0 (the "Independent lamps" entry).
    void remove(const GroupId &key);
    std::vector<std::pair<GroupId, Name>> iteritems() const;
    std::vector<Name> values() const;
    std::vector<GroupId> keys() const;
    // The first key whose name equals `group_name` exactly.
    GroupId getID(const QString &group_name) const;
    // Back to the single "Independent lamps" entry (start-up state; for tests).
    void reset();

private:
    mutable QMutex m_mutex;
    std::vector<std::pair<GroupId, Name>> m_entries;
};

// The one registry of the process.
DeviceGroups &deviceGroups();
