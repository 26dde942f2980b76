/*
 * Adds and removes /32 addresses on one interface by feeding text commands to the ip tool.
 * Start-up and shutdown run a batch of their own and wait for it, while single changes go through
 * one child process that stays open between calls. The set of present addresses ties both ways
 * together: it filters out repeated single changes and tells shutdown what to delete.
 */
#include "address_manager.h"

#include <QHostAddress>
#include <QProcess>

namespace {
QByteArray line(const char *verb, quint32 address, const QString &iface)
{
    return QByteArray("address ") + verb + ' ' + QHostAddress(address).toString().toLatin1() + "/32 dev "
        + iface.toLatin1() + '\n';
}

// Closing the input makes ip see the end of the script and exit. With -force it carries on past a
// failing line, and the exit code is not looked at, so false means that ip did not start, crashed
// or overran its 30 seconds.
bool runBatch(const QByteArray &script, QString *error)
{
    QProcess ip;
    ip.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ip.start(QStringLiteral("ip"), { QStringLiteral("-force"), QStringLiteral("-batch"), QStringLiteral("-") });
    if (!ip.waitForStarted(5000)) {
        if (error)
            *error = QStringLiteral("cannot run ip: ") + ip.errorString();
        return false;
    }
    ip.write(script);
    ip.closeWriteChannel();
    if (!ip.waitForFinished(30000) || ip.exitStatus() != QProcess::NormalExit) {
        if (error)
            *error = QStringLiteral("ip -batch failed");
        return false;
    }
    return true;
}
} // namespace

AddressManager::AddressManager(QString iface, QObject *parent)
    : QObject(parent)
    , iface(std::move(iface))
{
}

AddressManager::~AddressManager()
{
    removeAllNow();
}

bool AddressManager::addNow(const QList<quint32> &addresses, QString *error)
{
    if (!enabled())
        return true;
    QByteArray script;
    for (quint32 a : addresses) {
        script += line("replace", a, iface);
        present.insert(a);
    }
    return runBatch(script, error);
}

void AddressManager::add(quint32 address)
{
    if (!enabled() || present.contains(address))
        return;
    present.insert(address);
    send(line("replace", address, iface));
}

void AddressManager::remove(quint32 address)
{
    if (!enabled() || !present.contains(address))
        return;
    present.remove(address);
    send(line("del", address, iface));
}

void AddressManager::removeAllNow()
{
    if (!enabled())
        return;
    if (process) {
        // Lets the queued changes finish first; a late replace could otherwise put back an address
        // that the batch below deletes.
        process->closeWriteChannel();
        process->waitForFinished(5000);
        delete process;
        process = nullptr;
    }
    QByteArray script;
    for (quint32 a : std::as_const(present))
        script += line("del", a, iface);
    // Emptied so that the destructor finds nothing left to delete after an explicit call.
    present.clear();
    // Addresses that are gone already make ip complain; that is fine here.
    if (!script.isEmpty())
        runBatch(script, nullptr);
}

void AddressManager::send(const QByteArray &text)
{
    // One long-lived "ip -batch" keeps changes in order and costs no fork each.
    if (!process) {
        process = new QProcess(this);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral("ip"),
                       { QStringLiteral("-force"), QStringLiteral("-batch"), QStringLiteral("-") });
        process->waitForStarted(5000);
    }
    process->write(text);
}
