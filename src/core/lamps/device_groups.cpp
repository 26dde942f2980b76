#include "core/lamps/device_groups.h"

#include <QMutexLocker>
#include <algorithm>
#include <stdexcept>

DeviceGroups::DeviceGroups(QObject *parent)
    : QObject(parent)
{
    reset();
}

DeviceGroups::Name DeviceGroups::get(const GroupId &key, const Name &fallback) const
{
    QMutexLocker locker(&m_mutex);
    for (const auto &[id, name] : m_entries) {
        if (id == key)
            return name;
    }
    return fallback;
}

DeviceGroups::Name DeviceGroups::at(const GroupId &key) const
{
    QMutexLocker locker(&m_mutex);
    for (const auto &[id, name] : m_entries) {
        if (id == key)
            return name;
    }
    throw std::out_of_range(key ? "No group " + std::to_string(*key) : std::string("No group None"));
}

bool DeviceGroups::contains(const GroupId &key) const
{
    QMutexLocker locker(&m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const auto &entry) { return entry.first == key; });
}

void DeviceGroups::store(const GroupId &key, const Name &name)
{
    QMutexLocker locker(&m_mutex);
    for (auto &entry : m_entries) {
        if (entry.first == key) {
            entry.second = name;
            return;
        }
    }
    m_entries.emplace_back(key, name);
}

bool DeviceGroups::storeIfAbsent(const GroupId &key, const Name &name)
{
    QMutexLocker locker(&m_mutex);
    for (const auto &entry : m_entries) {
        if (entry.first == key)
            return false;
    }
    m_entries.emplace_back(key, name);
    return true;
}

void DeviceGroups::remove(const GroupId &key)
{
    if (!key || *key == 0)
        return;
    QMutexLocker locker(&m_mutex);
    const auto it =
        std::find_if(m_entries.begin(), m_entries.end(), [&](const auto &entry) { return entry.first == key; });
    if (it != m_entries.end())
        m_entries.erase(it);
}

std::vector<std::pair<GroupId, DeviceGroups::Name>> DeviceGroups::iteritems() const
{
    QMutexLocker locker(&m_mutex);
    return m_entries;
}

std::vector<DeviceGroups::Name> DeviceGroups::values() const
{
    QMutexLocker locker(&m_mutex);
    std::vector<Name> result;
    result.reserve(m_entries.size());
    for (const auto &entry : m_entries)
        result.push_back(entry.second);
    return result;
}

std::vector<GroupId> DeviceGroups::keys() const
{
    QMutexLocker locker(&m_mutex);
    std::vector<GroupId> result;
    result.reserve(m_entries.size());
    for (const auto &entry : m_entries)
        result.push_back(entry.first);
    return result;
}

GroupId DeviceGroups::getID(const QString &group_name) const
{
    QMutexLocker locker(&m_mutex);
    for (const auto &[id, name] : m_entries) {
        if (name && *name == group_name)
            return id;
    }
    return std::nullopt;
}

void DeviceGroups::reset()
{
    QMutexLocker locker(&m_mutex);
    m_entries.clear();
    m_entries.emplace_back(std::nullopt, QStringLiteral("Independent lamps"));
}

DeviceGroups &deviceGroups()
{
    static DeviceGroups registry;
    return registry;
}
