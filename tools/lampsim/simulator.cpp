/*
 * Owns the lamps and the services that speak for them, and keeps the index from address to lamp.
 * load() must come before start(), which takes the addresses to set up and the data ports to
 * listen on from the loaded lamps. While running, lampAt() answers from the index, and reindex()
 * and reachabilityChanged() keep the index and the interface addresses in step with the lamps.
 * control() turns a JSON request into calls on selected lamps. stop() takes down services and
 * addresses while the lamps still exist.
 */
#include "simulator.h"

#include "address_manager.h"
#include "control_service.h"
#include "discovery_service.h"
#include "http_service.h"
#include "journal.h"
#include "lamp.h"
#include "update_service.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QSet>
#include <QTimer>

Simulator::Simulator(const Options &options, Journal *journal, QObject *parent)
    : QObject(parent)
    , opts(options)
    , log(journal)
{
    // Created here and not in start(), because stop() uses it even if start() never ran.
    addresses = new AddressManager(opts.iface, this);
}

Simulator::~Simulator()
{
    // Needed although the services are child objects: QObject deletes children only after the
    // members, lamps included, are gone.
    stop();
}

bool Simulator::load(const QList<LampConfig> &fleet, QString *error)
{
    all.clear();
    byAddress.clear();
    all.reserve(fleet.size());
    for (const LampConfig &c : fleet) {
        // The index holds plain pointers into these objects. They stay valid when the owner moves
        // into the vector, since the lamp itself does not move.
        auto lamp = std::make_unique<Lamp>(c, this);
        for (quint32 a : lamp->addresses()) {
            if (byAddress.contains(a)) {
                if (error)
                    *error = QStringLiteral("address %1 is used twice").arg(QHostAddress(a).toString());
                return false;
            }
            byAddress.insert(a, lamp.get());
        }
        all.push_back(std::move(lamp));
    }
    return true;
}

bool Simulator::start(QString *error)
{
    QList<quint32> present;
    for (const auto &lamp : all) {
        for (quint32 a : lamp->addresses()) {
            // Addresses of unreachable lamps are left out here; reachabilityChanged() adds them
            // later.
            if (lamp->reachableVia(a))
                present << a;
        }
    }
    if (!addresses->addNow(present, error))
        return false;
    discovery = new DiscoveryService(this, this);
    http = new HttpService(this, this);
    update = new UpdateService(this, this);
    // Lamps may share a data port, and the set leaves one entry for each: ports 4000, 4000 and
    // 4001 give two to listen on.
    QSet<int> dataPorts;
    for (const auto &lamp : all)
        dataPorts.insert(lamp->state().dataPort);
    // The first failure skips the remaining starts. Services already started stay up until stop()
    // or the destructor.
    if (!discovery->start(error) || !http->start(error) || !update->start(dataPorts.values(), error))
        return false;
    if (!opts.controlPath.isEmpty()) {
        controlService = new ControlService(this, this);
        if (!controlService->start(opts.controlPath, error))
            return false;
    }
    return true;
}

void Simulator::stop()
{
    // The destructor calls this again after an explicit stop, and the second call must do nothing.
    // After a failed start() some services may still be null, which delete accepts.
    if (stopped)
        return;
    stopped = true;
    // The HTTP workers first: they read lamps from their own threads.
    delete http;
    http = nullptr;
    delete controlService;
    controlService = nullptr;
    delete discovery;
    discovery = nullptr;
    delete update;
    update = nullptr;
    addresses->removeAllNow();
}

// Naming the asking lamp as except lets it keep or set again an address it already holds.
bool Simulator::addressFree(quint32 address, const Lamp *except) const
{
    const Lamp *owner = byAddress.value(address);
    return owner == nullptr || owner == except;
}

// Expects the addresses the lamp had before the change. Going from A and B to B and C, it drops A,
// enters B and C and then updates the interface.
void Simulator::reindex(Lamp *lamp, const QList<quint32> &before)
{
    const QList<quint32> now = lamp->addresses();
    for (quint32 a : before) {
        // The owner is compared because another lamp may have taken over the old address in the
        // meantime; its entry must stay.
        if (!now.contains(a) && byAddress.value(a) == lamp) {
            byAddress.remove(a);
            addresses->remove(a);
        }
    }
    // Replaces an existing owner without a check, so callers need addressFree() first.
    for (quint32 a : now)
        byAddress.insert(a, lamp);
    reachabilityChanged(lamp);
}

// Goes through all addresses of the lamp, not just changed ones, so the address manager also gets
// calls for addresses that are already as wanted.
void Simulator::reachabilityChanged(Lamp *lamp)
{
    for (quint32 a : lamp->addresses()) {
        if (lamp->reachableVia(a))
            addresses->add(a);
        else
            addresses->remove(a);
    }
}

void Simulator::masterLight(const Lamp *master)
{
    for (const auto &lamp : all) {
        // A follower is matched by the group it follows, compared with the master's multicast
        // value; other lamps keep their light.
        if (lamp.get() != master && lamp->state().role == QLatin1String("slave")
            && lamp->state().follows == master->state().multicast)
            lamp->followLight(master->state().intensities);
    }
}

// If several masters use the group, the first in load order is returned; if none does, null.
const Lamp *Simulator::masterOf(const QString &group) const
{
    for (const auto &lamp : all) {
        if (lamp->state().role == QLatin1String("master") && lamp->state().multicast == group)
            return lamp.get();
    }
    return nullptr;
}

// Accepts one text or a list. A single unknown entry makes the whole selection fail, so no command
// runs on part of a list. Unlike in load(), error must not be null here.
QList<Lamp *> Simulator::select(const QJsonValue &selector, QString *error) const
{
    QStringList wanted;
    if (selector.isString())
        wanted << selector.toString();
    else if (selector.isArray())
        for (const QJsonValue &v : selector.toArray())
            wanted << v.toString();
    if (wanted.isEmpty()) {
        *error = QStringLiteral("no lamp given (an address, a serial, \"*\" or a list of them)");
        return {};
    }
    QList<Lamp *> result;
    for (const QString &w : wanted) {
        if (w == QLatin1String("*")) {
            for (const auto &lamp : all)
                result << lamp.get();
            continue;
        }
        Lamp *found = nullptr;
        bool isAddress = false;
        const quint32 a = QHostAddress(w).toIPv4Address(&isAddress);
        if (isAddress)
            found = byAddress.value(a);
        // Tried when the address lookup found nothing, so a serial that happens to parse as an
        // address still works. An address match takes precedence.
        for (const auto &lamp : all) {
            if (!found && lamp->serial() == w)
                found = lamp.get();
        }
        if (!found) {
            *error = QStringLiteral("no lamp %1").arg(w);
            return {};
        }
        // A lamp named by its address and again by its serial is entered once.
        if (!result.contains(found))
            result << found;
    }
    return result;
}

QJsonObject Simulator::control(const QJsonObject &request)
{
    // Written before the request is looked at, so rejected ones appear in the journal too.
    log->write(QStringLiteral("ctl"), {}, { { QStringLiteral("request"), request } });
    const QString cmd = request.value(QStringLiteral("cmd")).toString();
    auto fail = [](const QString &text) {
        return QJsonObject { { QStringLiteral("ok"), false }, { QStringLiteral("error"), text } };
    };
    if (cmd == QLatin1String("ping"))
        return { { QStringLiteral("ok"), true } };
    if (cmd == QLatin1String("quit")) {
        // Deferred to the event loop, so the reply is returned to the caller before anyone reacts
        // to the signal.
        QTimer::singleShot(0, this, &Simulator::quitRequested);
        return { { QStringLiteral("ok"), true } };
    }
    if (cmd == QLatin1String("mark")) {
        log->write(QStringLiteral("mark"), {}, { { QStringLiteral("text"), request.value(QStringLiteral("text")) } });
        return { { QStringLiteral("ok"), true } };
    }
    if (cmd == QLatin1String("list")) {
        QJsonArray lamps;
        for (const auto &lamp : all)
            lamps.append(lamp->describe(false));
        return { { QStringLiteral("ok"), true }, { QStringLiteral("lamps"), lamps } };
    }
    QString error;
    // The commands from here on need a lamp. The selection is checked before the command name, so
    // an unknown command without a lamp reports the missing lamp.
    const QList<Lamp *> chosen = select(request.value(QStringLiteral("lamp")), &error);
    if (chosen.isEmpty())
        return fail(error);
    QJsonArray lamps;
    // Lamps are handled in turn and nothing is rolled back: if the second of three refuses a
    // change, the first has already been handled, the third is not touched and the reply holds
    // only the error.
    for (Lamp *lamp : chosen) {
        if (cmd == QLatin1String("state")) {
            lamps.append(lamp->describe(true));
        } else if (cmd == QLatin1String("faults")) {
            if (!lamp->setFaults(request.value(QStringLiteral("set")).toObject(), &error))
                return fail(error);
            lamps.append(lamp->describe(false));
        } else if (cmd == QLatin1String("set")) {
            if (!lamp->overlay(request.value(QStringLiteral("state")).toObject(), &error))
                return fail(error);
            lamps.append(lamp->describe(false));
        } else if (cmd == QLatin1String("reboot")) {
            lamp->reboot(request.value(QStringLiteral("type")).toString(QStringLiteral("same")), 0);
            lamps.append(lamp->describe(false));
        } else {
            return fail(QStringLiteral("unknown cmd \"%1\"").arg(cmd));
        }
    }
    return { { QStringLiteral("ok"), true }, { QStringLiteral("lamps"), lamps } };
}
