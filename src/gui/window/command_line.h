#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

// The tool's own options: --help, --version and --log-file PATH. Qt's options
// (-platform, -style, ...) pass through to the application.
class CommandLine final {
public:
    CommandLine();

    // The first look, before the application exists: only the tool's own
    // options count, whatever else is there.
    void peek(const QStringList &arguments);
    // --help, --help-all or --version: print and end without a window.
    bool printsAndEnds() const;
    // After the application has taken its own options: anything left that is
    // not the tool's is an error, returned as text ("" when all is well).
    QString check(const QStringList &arguments);

    // The --log-file value, or "" for the default place.
    QString logFile() const;

    QCommandLineParser &parser() { return m_parser; }

private:
    QCommandLineParser m_parser;
    QCommandLineOption m_logFile;
};
