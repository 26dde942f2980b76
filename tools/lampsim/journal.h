#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <mutex>

// One JSON object per line, written with a single write() each, so that a
// reader never sees half a line except possibly the very last one. Safe to
// use from several threads; lines keep the order of their "ms".
class Journal final {
public:
    Journal();
    bool open(const QString &path, QString *error);
    // Adds "t" (UTC wall clock) and "ms" (since start), then "kind" and "lamp".
    void write(const QString &kind, const QString &lamp, QJsonObject fields);
    qint64 elapsedMs() const { return clock.elapsed(); }

private:
    std::mutex mutex;
    QFile file;
    QElapsedTimer clock;
};
