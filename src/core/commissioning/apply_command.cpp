/*
 * Runs a commissioning plan against the lamps on the network without a window. parse() has to come
 * first, because it loads the plan that run() needs. run() starts a scan and a poll timer and
 * enters the event loop; poll() waits for the scans and lamp reads, preflight() classifies and
 * prints the rows, and PlanApplier carries out the changes. applied() then reports, and end()
 * leaves the loop with the exit code kept in m_exitCode.
 */
#include "core/commissioning/apply_command.h"

#include "core/commissioning/commissioning_plan.h"
#include "core/commissioning/inventory_command.h"
#include "core/commissioning/plan_applier.h"
#include "core/commissioning/plan_preflight.h"
#include "core/commissioning/plan_report.h"
#include "core/discovery/abc321_protocol.h"
#include "core/logging.h"
#include "core/registry/device_manager.h"
#include "core/tree/m7_tree_model.h"
#include "core/utils.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Messages go to the standard error and the rows, through print(), to the standard output, so
// redirecting the rows to a file leaves the messages out of it.
void say(const QString &line)
{
    const QByteArray bytes = u"tessaro apply: "_s.toUtf8() + line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void print(const QString &text)
{
    if (text.isEmpty())
        return;
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace

ApplyCommand::ApplyCommand(QObject *parent)
    : QObject(parent)
{
}

// The applier was given the device manager and the tree, so it goes first. The tree is a member
// and outlives this body, and with it the device manager that works on it. After a parse() that
// ended the command both pointers are still null.
ApplyCommand::~ApplyCommand()
{
    delete m_applier;
    if (m_deviceManager)
        m_deviceManager->stop();
    delete m_deviceManager;
}

bool ApplyCommand::isCommand(const QStringList &arguments)
{
    // The first argument is the program itself, so the command word has to be the second, ahead of
    // its options.
    return arguments.size() > 1 && arguments.at(1) == NAME;
}

std::optional<int> ApplyCommand::parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Scans the local network for lamps, classifies every row of a commissioning plan against the lamps "
        "that answered (change, unchanged, unknown lamp, duplicate key, invalid, conflict), prints that "
        "pre-flight and applies the rows marked change: names, then groups, then intensities, then the wired "
        "network settings.\nThe plan is CSV with a header row: a key column serial or mac, and any of name, "
        "group, dhcp, ip, netmask, gateway, dns1, dns2, intensities (channel values separated by ':'). An "
        "empty cell keeps the lamp's setting.\nExit status 0 when every row was applied or unchanged, 1 when a "
        "row failed or was left out, 2 when an option is wrong, the plan is refused or the report cannot be "
        "written."_s);
    const QCommandLineOption help({ u"h"_s, u"help"_s }, u"Show this help."_s);
    const QCommandLineOption dryRun(u"dry-run"_s, u"Print the pre-flight and send nothing."_s);
    const QCommandLineOption report(u"report"_s, u"Write the rows with their classes and outcomes to <FILE> (CSV)."_s,
                                    u"FILE"_s);
    const QCommandLineOption logFile(u"log-file"_s, u"Write the log to <path> instead of the default log file."_s,
                                     u"path"_s);
    parser.addOptions({ help, dryRun, report, logFile });
    parser.addPositionalArgument(NAME, u"The command."_s, NAME);
    parser.addPositionalArgument(u"PLAN"_s, u"The plan, a CSV file."_s, u"PLAN.csv"_s);
    // Makes -report mean --report; by default the parser would split it into the short options r,
    // e, p and so on.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    const auto wrong = [](const QString &why) {
        say(why);
        say(u"Try 'tessaro apply --help'."_s);
        return std::optional<int>(EXIT_FAILED);
    };
    // Unlike process(), parse() returns on an error instead of ending the program, which lets the
    // caller have the exit code.
    if (!parser.parse(arguments))
        return wrong(parser.errorText());
    // Looked at before the positional arguments, so that --help works without a plan.
    if (parser.isSet(help)) {
        const QByteArray text =
            parser.helpText().replace(u"[options] apply PLAN.csv"_s, u"apply PLAN.csv [options]"_s).toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
        return EXIT_DONE;
    }
    const QStringList positional = parser.positionalArguments();
    // The command word counts as well: "apply plan.csv" makes two.
    if (positional.size() < 2)
        return wrong(u"No plan given."_s);
    if (positional.size() > 2)
        return wrong(u"Unexpected argument '%1'."_s.arg(positional.at(2)));
    m_planPath = positional.at(1);
    m_dryRun = parser.isSet(dryRun);
    m_report = parser.value(report);
    // An empty value alone could also mean that the option was not given; isSet() tells
    // "--report=" apart from that.
    if (parser.isSet(report) && m_report.isEmpty())
        return wrong(u"--report wants a file name."_s);
    m_logFile = parser.value(logFile);

    // A refused plan ends the command before any lamp is asked.
    m_plan = std::make_unique<CommissioningPlan>(CommissioningPlan::fromFile(m_planPath));
    if (m_plan->refused()) {
        say(u"Plan not read: %1"_s.arg(m_plan->refusal()));
        return EXIT_FAILED;
    }
    return std::nullopt;
}

int ApplyCommand::run()
{
    // Only a warning, given before this command creates its own device manager; the run goes on
    // either way.
    if (udp_port_taken(Abc321Protocol::UDP_PORT))
        say(u"Another program on this computer listens for lamp replies; lamps may not answer here"_s);
    // Group moves work on the tree as the window's group page does; here it has no view.
    m_tree = std::make_unique<M7TreeModel>();
    m_deviceManager = new DeviceManager(m_tree.get());
    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(InventoryCommand::POLL_MS);
    connect(m_pollTimer, &QTimer::timeout, this, &ApplyCommand::poll);
    m_clock.start();
    m_deviceManager->scan(0.0, true);
    m_pollTimer->start();
    // end() always leaves the loop with 0, so another value means that something else ended it and
    // m_exitCode does not hold a result.
    return QCoreApplication::exec() == 0 ? m_exitCode : EXIT_FAILED;
}

void ApplyCommand::poll()
{
    // The inventory command's rule: one scan, then every lamp that answered is read.
    if (m_scansEndedAt < 0) {
        if (m_deviceManager->scanning())
            return;
        // Scans follow one another until DEFAULT_SCAN_SECONDS have passed since the start; one
        // still running at that moment is allowed to finish.
        if (m_clock.elapsed() < qint64(InventoryCommand::DEFAULT_SCAN_SECONDS) * 1000) {
            m_deviceManager->scan(0.0, true);
            return;
        }
        // No longer negative, so later polls skip the scan part. The wait for lamp reads is
        // counted from this moment, not from the start.
        m_scansEndedAt = m_clock.elapsed();
    }
    // After READ_WAIT_MS the pre-flight goes ahead even if some lamps are still being read.
    if (InventoryCommand::lampsStillRead(*m_deviceManager)
        && m_clock.elapsed() - m_scansEndedAt < InventoryCommand::READ_WAIT_MS)
        return;
    // Stopped first, since another tick would run the pre-flight again and create a second
    // applier.
    m_pollTimer->stop();
    preflight();
}

void ApplyCommand::preflight()
{
    const QList<DevicePtr> lamps = m_deviceManager->devices();
    const PlanPreflight result(*m_plan, lamps);
    if (!m_plan->ignoredColumns().isEmpty())
        say(u"Columns a plan does not set, read past: %1"_s.arg(m_plan->ignoredColumns().join(u", "_s)));
    print(PlanReport::printed(result.rows(), m_plan->keyColumn()));
    say(u"%1 lamps answered; pre-flight of %2: %3"_s.arg(lamps.size()).arg(m_planPath, result.summary()));
    m_leftOut = result.count(PlanRowClass::UnknownLamp) + result.count(PlanRowClass::DuplicateKey)
        + result.count(PlanRowClass::Invalid) + result.count(PlanRowClass::Conflict);

    // Created for a dry run too, because applied() takes the rows and the summary from it.
    m_applier = new PlanApplier(m_deviceManager, m_tree.get(), result.rows());
    if (m_dryRun || m_applier->changeRows() == 0) {
        if (m_dryRun)
            say(u"Dry run: nothing sent"_s);
        applied();
        return;
    }
    // Connected before start(), so that the signal is not missed however soon the applier
    // finishes.
    connect(m_applier, &PlanApplier::finished, this, &ApplyCommand::applied);
    m_applier->start();
}

void ApplyCommand::applied()
{
    const QList<PlanRow> &rows = m_applier->rows();
    if (!m_dryRun && m_applier->changeRows() > 0) {
        QStringList outcomes;
        for (const PlanRow &row : rows) {
            if (!row.outcome.isEmpty())
                outcomes << u"line %1, %2 %3: %4"_s.arg(row.number).arg(m_plan->keyColumn(), row.key, row.outcome);
        }
        print(outcomes.join(u'\n'));
        say(m_applier->summary());
    }
    Logging::plain(u"Plan %1: %2"_s.arg(m_planPath, m_applier->summary()));
    if (!m_report.isEmpty()) {
        QString error;
        // A report that cannot be written decides the exit code, even when the rows were applied.
        if (!PlanReport::write(m_report, rows, m_plan->keyColumn(), m_plan->columns(), &error)) {
            say(u"Could not write the report %1: %2"_s.arg(m_report, error));
            end(EXIT_FAILED);
            return;
        }
        say(u"Report written to %1"_s.arg(m_report));
    }
    // Nine applied rows and one unknown lamp still end with EXIT_ROWS_FAILED. Left-out rows count
    // in a dry run as well.
    end(m_applier->failedRows() > 0 || m_leftOut > 0 ? EXIT_ROWS_FAILED : EXIT_DONE);
}

void ApplyCommand::end(int code)
{
    // exit() works only on a running event loop, which holds here because the poll timer starts
    // the whole chain. The 0 tells run() that the command ended by itself and that m_exitCode
    // counts.
    m_exitCode = code;
    m_deviceManager->stop();
    QCoreApplication::exit(0);
}
