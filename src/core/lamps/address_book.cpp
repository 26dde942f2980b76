#include "core/lamps/address_book.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <algorithm>

namespace {

QMutex &bookMutex()
{
    static QMutex mutex;
    return mutex;
}

// Guarded by bookMutex().
QHash<QString, QSet<int>> &book()
{
    static QHash<QString, QSet<int>> holders;
    return holders;
}

} // namespace

void AddressBook::note(const QString &address, int deviceId)
{
    if (address.isEmpty())
        return;
    QMutexLocker locker(&bookMutex());
    book()[address].insert(deviceId);
}

QList<int> AddressBook::holders(const QString &address)
{
    QList<int> ids;
    {
        QMutexLocker locker(&bookMutex());
        const auto it = book().constFind(address);
        if (it == book().constEnd())
            return ids;
        ids = it->values();
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void AddressBook::forget(const QString &address, int deviceId)
{
    QMutexLocker locker(&bookMutex());
    const auto it = book().find(address);
    if (it == book().end())
        return;
    it->remove(deviceId);
    if (it->isEmpty())
        book().erase(it);
}
