#include "app.h"
#include "logging.h"
#include "termination_signals.h"

#include <QApplication>
#include <csignal>

int main(int argc, char *argv[])
{
    Logging::plain("QtCore version:", QString::fromLatin1(qVersion()));
    QApplication app(argc, argv);
    // Lets a Wayland compositor match the window to the installed desktop entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.quorvane.Tessaro"));
    // Before the window exists: a signal during start-up waits for the event loop.
    TerminationSignals termination({ SIGTERM, SIGINT });
    MainWindow window;
    // A logout ends the tool the way closing its window does, with status 0.
    QObject::connect(&termination, &TerminationSignals::received, &window, [&window](int signalNumber) {
        Logging::plain(QStringLiteral("Received %1, closing the window").arg(TerminationSignals::name(signalNumber)));
        window.close();
        // The loop of an open modal dialog ends too.
        if (!window.isVisible())
            QCoreApplication::exit(0);
    });
    window.show();
    return app.exec();
}
