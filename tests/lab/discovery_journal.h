#pragma once

// Small additions to lampsim_lab.h for the discovery cases: fault switches,
// marks, and picking journal lines by their fields.

#include "lampsim_lab.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace DiscoveryLab {

inline bool faults(const QString &lamp, const QJsonObject &set)
{
    return LampLab::control({ { "cmd", "faults" }, { "lamp", lamp }, { "set", set } }).value("ok").toBool();
}

inline qint64 ms(const QJsonObject &entry)
{
    return qint64(entry.value("ms").toDouble());
}

// Writes a mark into the journal; its time on lampsim's clock.
inline qint64 mark(const QString &text)
{
    LampLab::control({ { "cmd", "mark" }, { "text", text } });
    const QList<QJsonObject> lines = LampLab::journal();
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->value("kind").toString() == QLatin1String("mark") && it->value("text").toString() == text)
            return ms(*it);
    }
    return -1;
}

// Journal lines from `since` (lampsim ms) on that carry every field of `match`.
inline QList<QJsonObject> entries(const QJsonObject &match, qint64 since = 0)
{
    QList<QJsonObject> found;
    for (const QJsonObject &entry : LampLab::journal()) {
        if (ms(entry) < since)
            continue;
        bool all = true;
        for (auto it = match.constBegin(); it != match.constEnd() && all; ++it)
            all = entry.value(it.key()) == it.value();
        if (all)
            found << entry;
    }
    return found;
}

} // namespace DiscoveryLab
