// lampsim: a greenhouse of simulated lamps for tests and demonstrations.
// See tools/lampsim/README.md for the fleet file, the faults, the control
// socket and the journal.

#include "application.h"
#include "clients.h"
#include "fleet.h"
#include "journal.h"
#include "simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The handler writes to the second end and the event loop reads from the first. It is global
// because a signal handler is given no pointer to its surroundings. Both ends are -1 until main()
// creates the pair.
int signalPipe[2] = { -1, -1 };

// Runs in signal context, where only async-signal-safe calls such as write() are allowed and Qt
// calls are not. The single byte just wakes the notifier in main(), which does the real work; its
// value is not looked at.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

// Asks the kernel for the name of the interface's driver. The result is empty when the socket or
// the request fails, and the caller treats that like a foreign driver.
QByteArray driverOf(const QString &interface)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return {};
    ethtool_drvinfo info {};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request {};
    // Copies at most IFNAMSIZ - 1 bytes into the zeroed structure, so the name stays terminated
    // even when it is cut.
    std::strncpy(request.ifr_name, interface.toLocal8Bit().constData(), IFNAMSIZ - 1);
    // The kernel writes its answer through this pointer into `info`, so `info` must stay alive
    // until the ioctl has returned.
    request.ifr_data = reinterpret_cast<char *>(&info);
    const bool good = ::ioctl(fd, SIOCETHTOOL, &request) == 0;
    ::close(fd);
    return good ? QByteArray(info.driver) : QByteArray();
}

// Lamps broadcast and bind lamp ports: that must never happen on the
// machine's own network, only in a namespace made for it (tools/lab.sh).
bool inPrivateNetworkNamespace(QString *why)
{
    // stat() follows the link to the namespace itself. Two processes share a namespace exactly
    // when both inode and device number agree.
    struct stat self { };
    if (::stat("/proc/self/ns/net", &self) != 0) {
        *why = QStringLiteral("cannot read this process's network namespace");
        return false;
    }
    const QString refusal =
        QStringLiteral("this looks like the machine's own network namespace; run lampsim in the lab (tools/lab.sh)");
    struct stat init { };
    // When the namespace of PID 1 can be read, the comparison settles the question either way. The
    // kernel may deny this to an unprivileged process, and only then do the checks below matter.
    if (::stat("/proc/1/ns/net", &init) == 0) {
        if (self.st_ino == init.st_ino && self.st_dev == init.st_dev) {
            *why = refusal;
            return false;
        }
        return true;
    }
    // Newer kernels give the initial namespace a fixed number.
    constexpr ino_t kInitialNetNamespace = 0xEFFFFFF9u;
    // A match is enough to refuse, but another number proves nothing on older kernels, so the
    // check goes on to the interfaces instead of accepting here.
    if (self.st_ino == kInitialNetNamespace) {
        *why = refusal;
        return false;
    }
    // Without a view of PID 1: a lab namespace holds nothing but loopback and veth ends.
    const QStringList names =
        QDir(QStringLiteral("/sys/class/net")).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &name : names) {
        // Loopback is accepted by name. An interface whose driver cannot be read has an empty
        // driver name and is refused as well, so doubt leads to refusal.
        if (name != QLatin1String("lo") && driverOf(name) != "veth") {
            *why = refusal + QStringLiteral(" (interface %1 is not a veth)").arg(name);
            return false;
        }
    }
    return true;
}

// Resident memory of this process, or -1 when it cannot be found. From "VmRSS:   12345 kB" the six
// characters of the label are cut off, the blanks trimmed and the first word, 12345, converted.
qint64 rssKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Returns the exit code, so that main() can report an error and leave in one statement.
int fail(const QString &text)
{
    std::fprintf(stderr, "lampsim: %s\n", qPrintable(text));
    return 1;
}

} // namespace

// The client modes ctl and probe branch off first. Otherwise the fleet is chosen, the namespace
// checked, the journal opened and the signal handling set up before the simulator starts and the
// event loop runs. A failure before the loop ends the program with code 1.
int main(int argc, char **argv)
{
    // Started before the application object, so that ready_ms also covers Qt's start-up and
    // loading the fleet.
    QElapsedTimer sinceStart;
    sinceStart.start();
    Application app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("lampsim"));

    const QStringList raw = app.arguments();
    // The modes are recognised before the option parser runs, since it would end the program on
    // options it does not know. value(1) gives an empty string when there are no arguments, and
    // mid(2) drops the program name and the mode.
    if (raw.value(1) == QLatin1String("ctl"))
        return Clients::ctl(raw.mid(2));
    // probe has to pass the same namespace check as the simulator; ctl does not.
    if (raw.value(1) == QLatin1String("probe")) {
        QString why;
        if (!inPrivateNetworkNamespace(&why))
            return fail(why);
        return Clients::probe(raw.mid(2));
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated Quorvane lamps (M7, OV, WK) answering discovery, HTTP and the update service.\n"
                       "Also: lampsim ctl SOCKET JSON...   and   lampsim probe [--target ADDR] [--seconds S]"));
    parser.addHelpOption();
    const QCommandLineOption fleetOpt(QStringLiteral("fleet"), QStringLiteral("Fleet file (JSON)."),
                                      QStringLiteral("file"));
    const QCommandLineOption generateOpt(
        QStringLiteral("generate"), QStringLiteral("Generate N lamps instead of a fleet file."), QStringLiteral("N"));
    const QCommandLineOption largeGroupOpt(
        QStringLiteral("large-group"),
        QStringLiteral("With --generate: the first N lamps form one group of M7 lamps before the groups of ten."),
        QStringLiteral("N"), QStringLiteral("0"));
    // Has no effect together with --fleet, because Fleet::load() is not given this value.
    const QCommandLineOption netOpt(
        QStringLiteral("net"), QStringLiteral("First two parts of the /16 network of the built-in or generated fleet."),
        QStringLiteral("a.b"), QStringLiteral("10.77"));
    const QCommandLineOption ifaceOpt(
        QStringLiteral("iface"),
        QStringLiteral("Interface to put the lamp addresses on (and take them off while a lamp is away)."),
        QStringLiteral("name"));
    const QCommandLineOption journalOpt(QStringLiteral("journal"), QStringLiteral("Journal file (JSON lines)."),
                                        QStringLiteral("file"));
    const QCommandLineOption controlOpt(QStringLiteral("control"), QStringLiteral("Control socket path."),
                                        QStringLiteral("path"));
    const QCommandLineOption readyOpt(QStringLiteral("ready-file"),
                                      QStringLiteral("Written (JSON) once every lamp answers."),
                                      QStringLiteral("file"));
    const QCommandLineOption rebootOpt(QStringLiteral("reboot-seconds"),
                                       QStringLiteral("Silence after a restart, factory reset or network change."),
                                       QStringLiteral("s"), QStringLiteral("3"));
    const QCommandLineOption otaOpt(QStringLiteral("ota-seconds"),
                                    QStringLiteral("Shortest time an OV pull update stays in progress."),
                                    QStringLiteral("s"), QStringLiteral("3"));
    const QCommandLineOption driverOpt(QStringLiteral("driver-seconds"),
                                       QStringLiteral("Time the light drivers take for their firmware."),
                                       QStringLiteral("s"), QStringLiteral("2"));
    const QCommandLineOption idleOpt(QStringLiteral("upload-idle-ms"),
                                     QStringLiteral("Pause that ends an update-service image without an end record."),
                                     QStringLiteral("ms"), QStringLiteral("1500"));
    const QCommandLineOption spreadOpt(QStringLiteral("reply-spread-ms"),
                                       QStringLiteral("Discovery replies are spread at random over this time."),
                                       QStringLiteral("ms"), QStringLiteral("100"));
    const QCommandLineOption resetsOpt(QStringLiteral("restart-resets"),
                                       QStringLiteral("A restart resets the lamp's open TCP connections."));
    const QCommandLineOption printOpt(QStringLiteral("print-fleet"),
                                      QStringLiteral("Print the fleet as JSON and exit."));
    parser.addOptions({ fleetOpt, generateOpt, largeGroupOpt, netOpt, ifaceOpt, journalOpt, controlOpt, readyOpt,
                        rebootOpt, otaOpt, driverOpt, idleOpt, spreadOpt, resetsOpt, printOpt });
    // Returns only when the options are valid; for --help or an unknown option it ends the program
    // itself.
    parser.process(app);

    QList<LampConfig> fleet;
    const QString net = parser.value(netOpt);
    // --fleet wins when --generate is given too, and with neither of them the built-in fleet is
    // used.
    if (parser.isSet(fleetOpt)) {
        QFile f(parser.value(fleetOpt));
        if (!f.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1: %2").arg(f.fileName(), f.errorString()));
        QString error;
        const auto loaded = Fleet::load(f.readAll(), &error);
        if (!loaded)
            return fail(error);
        fleet = *loaded;
    } else if (parser.isSet(generateOpt)) {
        const int n = parser.value(generateOpt).toInt();
        // toInt() gives 0 for text that is not a number, so the range check refuses that too. The
        // upper limit stays below the 65536 addresses of a /16 network.
        if (n < 1 || n > 60000)
            return fail(QStringLiteral("--generate takes 1 to 60000"));
        const int large = parser.value(largeGroupOpt).toInt();
        // The large group is taken out of the n lamps, not added to them: with --generate 50,
        // values from 0 to 50 pass.
        if (large < 0 || large > n)
            return fail(QStringLiteral("--large-group takes 0 to the number of generated lamps"));
        fleet = Fleet::generate(n, net, large);
    } else {
        fleet = Fleet::defaultFleet(net);
    }
    // Comes before the namespace check, so a fleet can be printed on an ordinary machine. No
    // journal, socket or simulator exists yet.
    if (parser.isSet(printOpt)) {
        const QByteArray json = Fleet::toJson(fleet);
        std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
        return 0;
    }

    QString why;
    // Must stay ahead of everything that touches the network or writes the journal, so that a
    // refused start leaves nothing behind.
    if (!inPrivateNetworkNamespace(&why))
        return fail(why);

    // Declared before the simulator, which is given its address: locals are destroyed in reverse
    // order, so the journal outlives it.
    Journal journal;
    if (parser.isSet(journalOpt)) {
        QString error;
        if (!journal.open(parser.value(journalOpt), &error))
            return fail(QStringLiteral("cannot open journal: ") + error);
    }

    Simulator::Options options;
    // The seconds are read as a decimal number, so 0.5 gives 500 ms; whatever is left below a
    // millisecond is dropped.
    options.rebootMs = int(parser.value(rebootOpt).toDouble() * 1000);
    options.otaMs = int(parser.value(otaOpt).toDouble() * 1000);
    options.driverMs = int(parser.value(driverOpt).toDouble() * 1000);
    options.uploadIdleMs = parser.value(idleOpt).toInt();
    options.replySpreadMs = parser.value(spreadOpt).toInt();
    options.restartResets = parser.isSet(resetsOpt);
    options.iface = parser.value(ifaceOpt);
    options.controlPath = parser.value(controlOpt);

    // Has to exist before the handlers are installed, or an early signal would write to descriptor
    // -1 and be lost.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return fail(QStringLiteral("socketpair failed"));
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    // Runs in the event loop, where Qt calls are allowed again. The byte must be read, or the
    // socket would stay readable and the notifier would fire over and over.
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char c;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &c, 1);
        app.quit();
    });
    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // System calls that a signal interrupts are resumed where the kernel supports it, instead of
    // failing with EINTR.
    sa.sa_flags = SA_RESTART;
    // A signal that arrives before app.exec() is not lost: its byte waits in the socket pair until
    // the loop starts and then ends it.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Simulator sim(options, &journal);
    QObject::connect(&sim, &Simulator::quitRequested, &app, &QCoreApplication::quit);
    QString error;
    // start() runs only when load() has succeeded, and either one leaves its reason in the same
    // string.
    if (!sim.load(fleet, &error) || !sim.start(&error))
        return fail(error);

    // Built after start() has succeeded. The same object goes to the journal, to standard output
    // and, if asked for, to the ready file.
    const QJsonObject ready { { QStringLiteral("lamps"), int(fleet.size()) },
                              { QStringLiteral("addresses"), sim.addressCount() },
                              { QStringLiteral("ready_ms"), sinceStart.elapsed() },
                              { QStringLiteral("rss_kib"), rssKiB() },
                              { QStringLiteral("pid"), qint64(::getpid()) } };
    journal.write(QStringLiteral("start"), {}, ready);
    const QByteArray readyLine = QJsonDocument(ready).toJson(QJsonDocument::Compact);
    std::printf("lampsim: ready %s\n", readyLine.constData());
    // Output to a pipe or file is held in a buffer, so without the flush a script waiting for this
    // line might not see it while the simulator runs.
    std::fflush(stdout);
    if (parser.isSet(readyOpt)) {
        // The file is closed at the end of this block, so its content is written out before the
        // event loop begins.
        QFile f(parser.value(readyOpt));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(readyLine + '\n');
    }

    const int rc = app.exec();
    // Stops the simulator before the closing entry, so whatever stopping adds to the journal
    // stands ahead of "stop".
    sim.stop();
    journal.write(QStringLiteral("stop"), {}, { { QStringLiteral("rss_kib"), rssKiB() } });
    std::printf("lampsim: stopped\n");
    return rc;
}
