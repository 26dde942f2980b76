#pragma once

// Small additions to lampsim_lab.h for the discovery cases: fault switches,
// marks, and picking journal lines by their fields.

#include "lampsim_lab.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace DiscoveryLab {

// Sets fault switches of `lamp` (an address, a serial or "*").
bool faults(const QString &lamp, const QJsonObject &set);

// The lampsim clock time of a journal line.
qint64 ms(const QJsonObject &entry);

// Writes a mark into the journal; its time on lampsim's clock.
qint64 mark(const QString &text);

// Journal lines from `since` (lampsim ms) on that carry every field of `match`.
QList<QJsonObject> entries(const QJsonObject &match, qint64 since = 0);

} // namespace DiscoveryLab
