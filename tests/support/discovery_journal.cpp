/*
 * Sends commands to lampsim and picks lines out of its journal. The time that a mark returns can
 * be passed on as the start of a later search, which leaves out what happened before it.
 */
#include "discovery_journal.h"

namespace DiscoveryLab {

bool faults(const QString &lamp, const QJsonObject &set)
{
    return LampLab::control({ { "cmd", "faults" }, { "lamp", lamp }, { "set", set } }).value("ok").toBool();
}

qint64 ms(const QJsonObject &entry)
{
    return qint64(entry.value("ms").toDouble());
}

qint64 mark(const QString &text)
{
    LampLab::control({ { "cmd", "mark" }, { "text", text } });
    const QList<QJsonObject> lines = LampLab::journal();
    // Searched from the end, so a text marked twice gives its latest time; -1 means the mark was
    // not found.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->value("kind").toString() == QLatin1String("mark") && it->value("text").toString() == text)
            return ms(*it);
    }
    return -1;
}

QList<QJsonObject> entries(const QJsonObject &match, qint64 since)
{
    QList<QJsonObject> found;
    for (const QJsonObject &entry : LampLab::journal()) {
        if (ms(entry) < since)
            continue;
        bool all = true;
        // An empty match accepts all lines from `since` on.
        for (auto it = match.constBegin(); it != match.constEnd() && all; ++it)
            all = entry.value(it.key()) == it.value();
        if (all)
            found << entry;
    }
    return found;
}

} // namespace DiscoveryLab
