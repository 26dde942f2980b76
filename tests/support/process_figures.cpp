/*
 * Reads figures of the running process afresh on each call and keeps nothing in between.
 */
#include "process_figures.h"

#include <QDir>
#include <QFile>

namespace ProcessFigures {

qint64 statusKiB(const QByteArray &key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The key must include its colon: for "VmRSS:    1234 kB" the rest is trimmed and cut at
        // the space, giving 1234.
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int openFds()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

} // namespace ProcessFigures
