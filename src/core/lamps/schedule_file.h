#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// A light schedule read from a semicolon-separated file: a header line
// (";450;660;735", one column per light channel) and events ("06:00:00;0;500;1000").
// The whole file is checked before anything reaches a lamp: a file with one bad
// line yields no events at all.
class ScheduleFile final {
public:
    // Larger files are refused unread.
    static constexpr qint64 MAX_BYTES = 1024 * 1024;
    static constexpr int MAX_INTENSITY = 1000;

    // Reads and checks the file; `ok()` tells whether it can be loaded.
    static ScheduleFile read(const QString &path);
    // Checks file contents (system encoding).
    static ScheduleFile parse(const QByteArray &contents);

    bool ok() const { return m_error.isEmpty(); }
    // Which line and why, for the operator; empty when ok.
    const QString &error() const { return m_error; }
    // 1-based line of the error; 0 for errors of the whole file.
    int errorLine() const { return m_errorLine; }

    bool hasHeader() const { return m_hasHeader; }
    // The wavelength columns of the last header line.
    const QStringList &header() const { return m_header; }
    qsizetype channels() const { return m_header.size(); }
    // Each event as the lamp operation takes it: time "hh:mm:ss", then one
    // intensity per channel.
    const QList<QStringList> &events() const { return m_events; }

private:
    static ScheduleFile failure(int line, const QString &why);

    QString m_error;
    int m_errorLine = 0;
    bool m_hasHeader = false;
    QStringList m_header;
    QList<QStringList> m_events;
};
