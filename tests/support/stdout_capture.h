#pragma once

#include <QString>
#include <QStringList>

// Captures what the process writes to standard output (the tool's console log)
// while the object lives, so tests can assert on log lines.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Everything written so far.
    QString text() const;
    QStringList lines() const;
    bool contains(const QString &needle) const { return text().contains(needle); }

private:
    int m_savedFd = -1;
    int m_fileFd = -1;
};
