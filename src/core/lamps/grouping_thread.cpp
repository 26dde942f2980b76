#include "core/lamps/grouping_thread.h"

#include "core/lamps/m7_device.h"
#include "core/lamps/m7_utils.h"
#include "core/record_fields.h"
#include "core/thread_stopper.h"

#include <exception>

using namespace Qt::StringLiterals;

namespace {

const QString GROUP_TAG = u"Group"_s;

bool isMaster(const QVariant &mode)
{
    return mode.isValid() && mode.toString().toLower() == u"master"_s;
}

QString describe(const DevicePtr &lamp)
{
    return lamp->toString();
}

} // namespace

GroupingThread::GroupingThread(const QList<DevicePtr> &lamps, const QString &operation, const QVariant &target,
                               const ExistingGroup &existing, const GroupMembers &members, QObject *parent)
    : QThread(parent)
    , m_lamps(lamps)
    , m_operation(operation)
    , m_target(target)
    , m_existing(existing)
    , m_members(members)
{
    qRegisterMetaType<QList<DevicePtr>>();
    qRegisterMetaType<QList<qint64>>();
}

GroupingThread::~GroupingThread()
{
    ThreadStopper::stop(this);
}

QString GroupingThread::fallbackName(qint64 group_id)
{
    return u"Group "_s + group_id_to_ip(group_id);
}

GroupId GroupingThread::groupIdOf(const DevicePtr &lamp)
{
    const QVariant id = lamp->value(Field::group_id);
    bool ok = false;
    const qint64 value = id.toLongLong(&ok);
    if (!id.isValid() || !ok || value == 0 || value == -1)
        return std::nullopt;
    return value;
}

bool GroupingThread::alreadyThere(const DevicePtr &lamp, const QString &operation, const GroupId &target)
{
    if (operation == INDEPENDENT)
        return !groupIdOf(lamp).has_value();
    if (operation == EXISTING)
        return target.has_value() && groupIdOf(lamp) == target;
    return false;
}

void GroupingThread::run()
{
    const int total = int(m_lamps.size());
    int progress = 0;
    for (const DevicePtr &lamp : std::as_const(m_lamps)) {
        ++progress;
        Q_EMIT update_progress(progress, total);
        try {
            moveLamp(lamp);
        } catch (...) {
            failed(lamp);
            log_exc(u"Could not move"_s, describe(lamp));
        }
    }
    try {
        repairGroups();
        followNewMaster();
    } catch (...) {
        ++m_errors;
        log_exc(u"Could not repair the groups left behind"_s);
    }
    if (m_errors > 0)
        log(u"%1 of %2 lamps not moved, see above"_s.arg(m_errors.load()).arg(total));
    Q_EMIT done(m_handled, m_movedGroupIds);
}

void GroupingThread::moveLamp(const DevicePtr &lamp)
{
    auto *device = dynamic_cast<M7Device *>(lamp.get());
    if (!device) {
        failed(lamp);
        log(u"Not a lamp that takes group commands:"_s, describe(lamp));
        return;
    }
    const GroupId target = m_operation == EXISTING ? m_existing.group_id : GroupId {};
    if (alreadyThere(lamp, m_operation, target)) {
        log(describe(lamp), u"is in that group already, nothing sent"_s);
        return;
    }

    const Record record = lamp->record();
    if (isMaster(record.value(Field::mode))) {
        // Its old group loses its master, whatever the lamp becomes now.
        try {
            const qint64 old = group_ip_to_id(record.value(Field::multicastIP).toString());
            if (!m_movedGroupIds.contains(old))
                m_movedGroupIds.append(old);
        } catch (const std::exception &) {
            log(describe(lamp), u"leads a group but reports no group address; that group is not repaired"_s);
        }
    }

    if (m_operation == INDEPENDENT) {
        handled(lamp);
        device->del_tag(GROUP_TAG, noteFailure(lamp));
        device->set_dependency(u"independent"_s, {}, noteFailure(lamp));
        lamp->setValue(Field::group_id, QVariant());
        return;
    }

    if (m_operation == NEW) {
        if (m_newMasterIp) {
            handled(lamp);
            device->set_dependency(u"slave"_s, *m_newMasterIp, noteFailure(lamp));
        } else {
            const std::optional<QString> address = makeMaster(lamp, device);
            if (!address)
                return;
            m_newMasterIp = address;
            m_newGroupId = group_ip_to_id(*address);
        }
        device->set_tag(GROUP_TAG, m_target.toString(), noteFailure(lamp));
        lamp->setValue(Field::group_id, *m_newGroupId);
        return;
    }

    if (m_operation != EXISTING || !m_existing.group_id) {
        failed(lamp);
        log(u"Unknown group move"_s, m_operation);
        return;
    }
    if (m_existing.has_master) {
        handled(lamp);
        device->set_dependency(u"slave"_s, m_existing.master_ip, noteFailure(lamp));
    } else {
        const std::optional<QString> address = makeMaster(lamp, device);
        if (!address)
            return;
        // The group moves to its new master's address.
        if (!m_replacedGroupId)
            m_replacedGroupId = *m_existing.group_id;
        m_existing.master_ip = *address;
        m_existing.group_id = group_ip_to_id(*address);
        m_existing.has_master = true;
    }
    const bool named = m_existing.name && !m_existing.name->isEmpty();
    device->set_tag(GROUP_TAG, named ? *m_existing.name : fallbackName(*m_existing.group_id), noteFailure(lamp));
    lamp->setValue(Field::group_id, *m_existing.group_id);
}

std::optional<QString> GroupingThread::makeMaster(const DevicePtr &lamp, M7Device *device)
{
    const QString address = lamp->value(Field::multicastIP).toString();
    bool usable = false;
    try {
        // Group id 0 is "no group": followers could not find such a group.
        usable = group_ip_to_id(address) != 0;
    } catch (const std::exception &) {
        usable = false;
    }
    if (!usable) {
        failed(lamp);
        log(describe(lamp), u"reports no group address and cannot lead a group; not moved"_s);
        return std::nullopt;
    }
    handled(lamp);
    device->set_dependency(u"master"_s, {}, noteFailure(lamp));
    return address;
}

void GroupingThread::repairGroups()
{
    for (const qint64 id : QList<qint64>(m_movedGroupIds)) {
        QList<DevicePtr> remaining;
        for (const DevicePtr &lamp : m_members.value(id)) {
            if (!isHandled(lamp))
                remaining << lamp;
        }
        std::optional<QString> address;
        for (const DevicePtr &lamp : std::as_const(remaining)) {
            auto *device = dynamic_cast<M7Device *>(lamp.get());
            if (!device)
                continue;
            if (!address) {
                address = makeMaster(lamp, device);
                continue;
            }
            handled(lamp);
            device->set_dependency(u"slave"_s, *address, noteFailure(lamp));
        }
        if (!remaining.isEmpty() && !address)
            log(u"No lamp left in group"_s, group_id_to_ip(id), u"can lead it"_s);
    }
}

void GroupingThread::followNewMaster()
{
    if (!m_replacedGroupId)
        return;
    // The lamps already in the group listen to its old address: they follow the new master.
    for (const DevicePtr &lamp : std::as_const(m_existing.members)) {
        auto *device = dynamic_cast<M7Device *>(lamp.get());
        if (!device || isHandled(lamp))
            continue;
        handled(lamp);
        device->set_dependency(u"slave"_s, m_existing.master_ip, noteFailure(lamp));
        lamp->setValue(Field::group_id, *m_existing.group_id);
    }
    if (!m_movedGroupIds.contains(*m_replacedGroupId))
        m_movedGroupIds.append(*m_replacedGroupId);
}

M7Device::Callback GroupingThread::noteFailure(const DevicePtr &lamp)
{
    return [this, lamp](M7Device *, const LampReply<> &reply) {
        if (reply.failed())
            this->failed(lamp);
    };
}

void GroupingThread::failed(const DevicePtr &lamp)
{
    if (std::any_of(m_failed.cbegin(), m_failed.cend(),
                    [&lamp](const DevicePtr &held) { return held.get() == lamp.get(); }))
        return;
    m_failed.append(lamp);
    ++m_errors;
}

void GroupingThread::handled(const DevicePtr &lamp)
{
    if (!isHandled(lamp))
        m_handled.append(lamp);
}

bool GroupingThread::isHandled(const DevicePtr &lamp) const
{
    return std::any_of(m_handled.cbegin(), m_handled.cend(),
                       [&lamp](const DevicePtr &held) { return held.get() == lamp.get(); });
}
