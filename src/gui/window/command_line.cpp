#include "gui/window/command_line.h"

CommandLine::CommandLine()
    : m_logFile(QStringLiteral("log-file"),
                QStringLiteral("Write the log to <path> instead of $XDG_STATE_HOME/tessaro/tessaro.log "
                               "(~/.local/state/tessaro/tessaro.log)."),
                QStringLiteral("path"))
{
    m_parser.setApplicationDescription(
        QStringLiteral("Finds the Quorvane grow-light lamps on the local network and commissions, changes and "
                       "updates them.\nThe log goes to the standard output and, with time stamps, to the log file.\n\n"
                       "Commands for scripts (no window; 'tessaro COMMAND --help' for their options):\n"
                       "  inventory [--json] [--scan-seconds N] [-o FILE]\n"
                       "      scan, read every lamp and write the inventory as CSV or JSON\n"
                       "  apply PLAN.csv [--dry-run] [--report FILE]\n"
                       "      scan, print the plan's pre-flight and apply its changes to the lamps"));
    // Qt's own options are single-dash words (-reverse): never letters of ours.
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_parser.addHelpOption();
    m_parser.addVersionOption();
    m_parser.addOption(m_logFile);
}

void CommandLine::peek(const QStringList &arguments)
{
    m_parser.parse(arguments);
}

bool CommandLine::printsAndEnds() const
{
    return m_parser.isSet(QStringLiteral("help")) || m_parser.isSet(QStringLiteral("help-all"))
        || m_parser.isSet(QStringLiteral("version"));
}

QString CommandLine::check(const QStringList &arguments)
{
    if (!m_parser.parse(arguments))
        return m_parser.errorText();
    if (!m_parser.positionalArguments().isEmpty())
        return QStringLiteral("Unexpected argument '%1'.").arg(m_parser.positionalArguments().constFirst());
    return {};
}

QString CommandLine::logFile() const
{
    return m_parser.value(m_logFile);
}
