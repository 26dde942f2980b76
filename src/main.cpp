#include "core/commissioning/apply_command.h"
#include "core/commissioning/inventory_command.h"
#include "core/discovery/abc321_protocol.h"
#include "core/log_file.h"
#include "core/logging.h"
#include "core/single_instance.h"
#include "core/termination_signals.h"
#include "core/utils.h"
#include "gui/window/command_line.h"
#include "gui/window/main_window.h"

#include <QApplication>
#include <QList>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

// What Qt says while the application starts is held back: without a display
// it ends in an abort whose advice ("Reinstalling the application may fix
// this problem") misleads, and then one clear line is all there is to say.
struct HeldMessage {
    QtMsgType type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
};

QtMessageHandler previousHandler = nullptr;
QList<HeldMessage> heldMessages;

void holdStartMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg && text.contains(QLatin1String("no Qt platform plugin could be initialized"))) {
        std::fputs("no display: set DISPLAY, or QT_QPA_PLATFORM=offscreen for a run without a window\n", stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (type == QtFatalMsg) {
        previousHandler(type, context, text);
        return;
    }
    heldMessages.append({ type, context.file, context.line, context.function, context.category, text });
}

std::unique_ptr<QApplication> startApplication(int &argc, char **argv)
{
    previousHandler = qInstallMessageHandler(holdStartMessage);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage &held : std::as_const(heldMessages)) {
        const QMessageLogContext context(held.file.constData(), held.line, held.function.constData(),
                                         held.category.constData());
        previousHandler(held.type, context, held.text);
    }
    heldMessages.clear();
    return app;
}

QStringList argumentList(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

void openLogFile(const QString &chosen)
{
    auto file = std::make_unique<LogFile>(chosen.isEmpty() ? LogFile::defaultPath() : chosen);
    if (!file->open()) {
        Logging::plain(
            QStringLiteral("Could not open the log file, %1; logging to the console only").arg(file->errorString()));
        return;
    }
    Logging::setLogFile(std::move(file));
}

// A command for scripts (inventory, apply): no display, no window, no
// single-instance claim. The standard output is the command's; the log goes
// to the file, or to the standard error without one.
template<typename Command> int runCommand(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Command command;
    if (const std::optional<int> ended = command.parse(QCoreApplication::arguments()))
        return *ended;
    Logging::setConsole(Logging::Console::STDERR);
    openLogFile(command.logFile());
    if (!Logging::logFilePath().isEmpty())
        Logging::setConsole(Logging::Console::NONE);
    return command.run();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("tessaro"));
    QCoreApplication::setApplicationVersion(MainWindow::VERSION);
    if (InventoryCommand::isCommand(argumentList(argc, argv)))
        return runCommand<InventoryCommand>(argc, argv);
    if (ApplyCommand::isCommand(argumentList(argc, argv)))
        return runCommand<ApplyCommand>(argc, argv);
    CommandLine commandLine;
    commandLine.peek(argumentList(argc, argv));
    if (commandLine.printsAndEnds()) {
        // No window and no network: the parser prints and ends the process.
        QCoreApplication app(argc, argv);
        commandLine.parser().process(app);
        return 0;
    }

    const std::unique_ptr<QApplication> app = startApplication(argc, argv);
    const QString wrong = commandLine.check(QCoreApplication::arguments());
    if (!wrong.isEmpty()) {
        std::fprintf(stderr, "tessaro: %s\nTry 'tessaro --help'.\n", qPrintable(wrong));
        return 1;
    }
    // Lets a Wayland compositor match the window to the installed desktop entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.quorvane.Tessaro"));

    // A second tool would take the lamp replies from the first one.
    SingleInstance instance;
    switch (instance.claim()) {
    case SingleInstance::Role::First:
        break;
    case SingleInstance::Role::Another:
        Logging::plain("Tessaro already runs for this user: its window was brought to the front");
        return 0;
    case SingleInstance::Role::Unanswered:
        Logging::plain(QStringLiteral("Tessaro already runs for this user, but %1; not starting a second one")
                           .arg(instance.problem()));
        return 1;
    }

    openLogFile(commandLine.logFile());
    Logging::plain("QtCore version:", QString::fromLatin1(qVersion()));
    if (!Logging::logFilePath().isEmpty())
        Logging::plain("Log file:", Logging::logFilePath());
    if (!instance.problem().isEmpty())
        Logging::plain(QStringLiteral("Not guarded against a second start: %1").arg(instance.problem()));
    // Before the window's reader binds the port, so that only others count.
    const bool repliesTaken = udp_port_taken(Abc321Protocol::UDP_PORT);

    // A scan of thousands of lamps logs thousands of lines: written once per turn of the loop.
    Logging::setConsoleBatched(true);
    // Before the window exists: a signal during start-up waits for the event loop.
    TerminationSignals termination({ SIGTERM, SIGINT });
    MainWindow window;
    if (repliesTaken)
        window.show_reply_port_notice();
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, &MainWindow::bring_to_front);
    // A logout ends the tool the way closing its window does, with status 0.
    QObject::connect(&termination, &TerminationSignals::received, &window, [&window](int signalNumber) {
        Logging::plain(QStringLiteral("Received %1, closing the window").arg(TerminationSignals::name(signalNumber)));
        window.close();
        // The loop of an open modal dialog ends too.
        if (!window.isVisible())
            QCoreApplication::exit(0);
    });
    window.show();
    const int status = app->exec();
    Logging::flushConsole();
    return status;
}
