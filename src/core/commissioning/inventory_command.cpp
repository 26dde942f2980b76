/*
 * Takes a command line through to an exit code. parse() stores the options, then run() starts the
 * device manager, a clock and a timer and enters the event loop. From there poll() drives the
 * work: it repeats scans until the asked time is over, waits a limited time for lamps still being
 * read, then calls finish(), which writes the rows, sets m_exitCode and ends the loop. parse() has
 * to come before run(), which otherwise works with the defaults.
 */
#include "core/commissioning/inventory_command.h"

#include "core/commissioning/inventory_row.h"
#include "core/discovery/abc321_protocol.h"
#include "core/logging.h"
#include "core/registry/device_manager.h"
#include "core/tree/device_tree_sink.h"
#include "core/utils.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// No tree without a window: the registry alone is the inventory.
class NoTree final : public DeviceTreeSink {
public:
    void appendDevice(const DevicePtr &) override { }
    void cleanupDeviceGroups() override { }
};

// Goes to the standard error, because the standard output may carry the inventory itself and must
// hold nothing else.
void say(const QString &line)
{
    const QByteArray bytes = u"tessaro inventory: "_s.toUtf8() + line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

InventoryCommand::InventoryCommand(QObject *parent)
    : QObject(parent)
{
}

InventoryCommand::~InventoryCommand()
{
    // The manager was given a bare pointer to the sink, so it is stopped and deleted here, before
    // m_sink is destroyed with the other members. It is still null when run() was never called, as
    // after --help.
    if (m_deviceManager)
        m_deviceManager->stop();
    delete m_deviceManager;
}

bool InventoryCommand::isCommand(const QStringList &arguments)
{
    return arguments.size() > 1 && arguments.at(1) == NAME;
}

std::optional<int> InventoryCommand::parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Scans the local network for lamps, reads every lamp that answers and writes the inventory: one row "
        "per lamp, as CSV (a header row, UTF-8) or JSON.\nExit status 0 when lamps were written, 1 when no lamp "
        "answered, 2 when an option is wrong or the file cannot be written."_s);
    const QCommandLineOption help({ u"h"_s, u"help"_s }, u"Show this help."_s);
    const QCommandLineOption json(u"json"_s, u"Write JSON instead of CSV (a FILE ending in .json is JSON too)."_s);
    const QCommandLineOption seconds(
        u"scan-seconds"_s,
        u"Listen for lamps for at least <N> seconds, scanning again while the time lasts (default %1: one scan, "
        "which ends 3 seconds after the last reply)."_s.arg(DEFAULT_SCAN_SECONDS),
        u"N"_s);
    const QCommandLineOption output({ u"o"_s, u"output"_s }, u"Write to <FILE> instead of the standard output."_s,
                                    u"FILE"_s);
    const QCommandLineOption logFile(u"log-file"_s, u"Write the log to <path> instead of the default log file."_s,
                                     u"path"_s);
    parser.addOptions({ help, json, seconds, output, logFile });
    parser.addPositionalArgument(NAME, u"The command."_s, NAME);
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    const auto wrong = [](const QString &why) {
        say(why);
        say(u"Try 'tessaro inventory --help'."_s);
        return std::optional<int>(EXIT_FAILED);
    };
    if (!parser.parse(arguments))
        return wrong(parser.errorText());
    if (parser.isSet(help)) {
        // isCommand() wants the command right after the program's name, so the usage line is
        // turned round to show that order.
        const QByteArray text = parser.helpText().replace(u"[options] inventory"_s, u"inventory [options]"_s).toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
        return EXIT_WRITTEN;
    }
    const QStringList positional = parser.positionalArguments();
    // The command's own name is the first positional argument, so value(1) is the first one too
    // many: 'inventory lamps.csv' reports 'lamps.csv'.
    if (positional.size() != 1)
        return wrong(u"Unexpected argument '%1'."_s.arg(positional.value(1)));
    if (parser.isSet(seconds)) {
        bool number = false;
        const int value = parser.value(seconds).toInt(&number);
        if (!number || value < 1 || value > MAX_SCAN_SECONDS)
            return wrong(
                u"--scan-seconds wants a whole number of seconds from 1 to %1, not '%2'."_s.arg(MAX_SCAN_SECONDS)
                    .arg(parser.value(seconds)));
        m_scanSeconds = value;
    }
    m_output = parser.value(output);
    // An empty m_output means the standard output to finish(), so an empty name given with -o has
    // to be refused here.
    if (parser.isSet(output) && m_output.isEmpty())
        return wrong(u"-o wants a file name."_s);
    // --json wins over the suffix: with '-o lamps.csv --json' the file lamps.csv holds JSON.
    m_json = parser.isSet(json)
        || (!m_output.isEmpty() && InventoryWriter::formatFor(m_output) == InventoryWriter::Format::JSON);
    m_logFile = parser.value(logFile);
    return std::nullopt;
}

int InventoryCommand::run()
{
    // Before the reader binds the port, so that only others count.
    if (udp_port_taken(Abc321Protocol::UDP_PORT))
        say(u"Another program on this computer listens for lamp replies; lamps may not answer here"_s);
    m_sink = std::make_unique<NoTree>();
    m_deviceManager = new DeviceManager(m_sink.get());
    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(POLL_MS);
    connect(m_pollTimer, &QTimer::timeout, this, &InventoryCommand::poll);
    m_clock.start();
    m_deviceManager->scan(0.0, true);
    m_pollTimer->start();
    // finish() leaves the loop with 0 even when writing failed and puts the result in m_exitCode;
    // a loop ended with another code counts as a failure.
    return QCoreApplication::exec() == 0 ? m_exitCode : EXIT_FAILED;
}

bool InventoryCommand::lampsStillRead(const DeviceManager &deviceManager)
{
    for (const DevicePtr &device : deviceManager.devices()) {
        const DeviceStates state = device->state();
        // A new lamp is SEEN before its first fetch is even scheduled.
        if (state == DeviceStates::UPDATING || (state == DeviceStates::SEEN && !device->last_update()))
            return true;
    }
    return false;
}

// m_scansEndedAt tells two phases apart: negative while scans go on, then the clock's reading when
// the last one ended. With --scan-seconds 10, a scan found ended at 4000 ms is followed by
// another, one found ended at 10200 ms is the last, and lamps are then waited for until about
// 70200 ms.
void InventoryCommand::poll()
{
    if (m_scansEndedAt < 0) {
        if (m_deviceManager->scanning())
            return;
        if (m_clock.elapsed() < qint64(m_scanSeconds) * 1000) {
            // Another burst for lamps that missed the earlier ones.
            m_deviceManager->scan(0.0, true);
            return;
        }
        m_scansEndedAt = m_clock.elapsed();
    }
    // Past the limit the inventory is written with what has been read so far, so one lamp that
    // never finishes cannot hold up the rest.
    if (lampsStillRead(*m_deviceManager) && m_clock.elapsed() - m_scansEndedAt < READ_WAIT_MS)
        return;
    m_pollTimer->stop();
    finish();
}

void InventoryCommand::finish()
{
    const QList<DevicePtr> devices = m_deviceManager->devices();
    m_deviceManager->stop();
    // Returns before any output is opened, so a file from an earlier run stays as it was.
    if (devices.isEmpty()) {
        say(u"No lamp answered"_s);
        m_exitCode = EXIT_NO_LAMPS;
        QCoreApplication::exit(0);
        return;
    }
    const QList<InventoryRow> rows = InventoryRow::fromDevices(devices);
    const InventoryWriter::Format format = m_json ? InventoryWriter::Format::JSON : InventoryWriter::Format::CSV;
    int unread = 0;
    // A lamp counted here still gets its row; the number only goes into the closing message.
    for (const InventoryRow &row : rows)
        unread += row.text(InventoryRow::STATE) != u"SEEN"_s;
    const QString unreadText = unread > 0 ? u" (%1 of them could not be read)"_s.arg(unread) : QString();
    if (m_output.isEmpty()) {
        const QByteArray bytes = InventoryWriter::encode(rows, format);
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
        say(u"%1 lamps%2"_s.arg(rows.size()).arg(unreadText));
    } else {
        QString error;
        if (!InventoryWriter::write(rows, m_output, format, &error)) {
            say(u"Could not write %1: %2"_s.arg(m_output, error));
            m_exitCode = EXIT_FAILED;
            QCoreApplication::exit(0);
            return;
        }
        say(u"Wrote %1 lamps to %2%3"_s.arg(rows.size()).arg(m_output, unreadText));
    }
    Logging::plain(u"Inventory of %1 lamps written"_s.arg(rows.size()));
    m_exitCode = EXIT_WRITTEN;
    QCoreApplication::exit(0);
}
