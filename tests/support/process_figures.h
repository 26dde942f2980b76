#pragma once

#include <QByteArray>
#include <QtGlobal>

// Figures of this process for the benchmarks, read from /proc.
namespace ProcessFigures {

// A "/proc/self/status" value in KiB, such as "VmRSS:" or "VmHWM:"; -1 when unreadable.
qint64 statusKiB(const QByteArray &key);

// How many file descriptors are open now.
int openFds();

} // namespace ProcessFigures
