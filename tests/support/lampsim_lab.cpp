/*
 * Moves a test program into the lamp lab and talks to the simulator there. enter() replaces the
 * process with bash running tools/lab.sh, passing on the program's own command line. Restarted
 * inside, the program finds the lab's environment variables set and carries on. control() and
 * journal() then reach the simulator through a local socket and a file, whose paths also come from
 * the environment.
 */
#include "lampsim_lab.h"

#include "netns.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QStandardPaths>
#include <unistd.h>
#include <vector>

namespace LampLab {

bool inside()
{
    return qEnvironmentVariableIsSet("LAB_NAME") && qEnvironmentVariableIsSet("LAMPSIM_CONTROL");
}

bool enter(int argc, char **argv, const QString &simArgs)
{
    // Ends the restart cycle; without it the program inside the lab would try to build another.
    if (inside())
        return true;
    if (geteuid() != 0) {
        TestNetns::cannotIsolate("the lamp lab needs root");
        return false;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty() || access("/bin/bash", X_OK) != 0) {
        TestNetns::cannotIsolate("the lamp lab needs ip (iproute2) and /bin/bash");
        return false;
    }
    QString base = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    base.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
    // The end of the program name plus the process id keeps the name short and tells parallel runs
    // apart, as in "tst_scan-4242".
    const QByteArray name = (base.right(28) + QLatin1Char('-') + QString::number(getpid())).toLatin1();
    const QByteArray script = QByteArray(TESSARO_SOURCE_DIR) + "/tools/lab.sh";
    const QByteArray lampsim = QByteArray(TESSARO_BINARY_DIR) + "/tools/lampsim/lampsim";
    const QByteArray sim = simArgs.toLocal8Bit();
    // These pointers refer to the byte arrays above, which must stay alive until execv. What
    // follows the last "--" is this program with its arguments.
    std::vector<char *> args { const_cast<char *>("bash"),       const_cast<char *>(script.constData()),
                               const_cast<char *>("run"),        const_cast<char *>(name.constData()),
                               const_cast<char *>("--lampsim"),  const_cast<char *>(lampsim.constData()),
                               const_cast<char *>("--sim-args"), const_cast<char *>(sim.constData()),
                               const_cast<char *>("--") };
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/bin/bash", args.data());
    // Reached only when execv fails, since on success it does not return.
    TestNetns::cannotIsolate("tools/lab.sh could not be started");
    return false;
}

QString workstationAddress()
{
    return qEnvironmentVariable("LAB_WS_ADDR", QStringLiteral("10.77.0.1"));
}

QJsonObject control(const QJsonObject &request, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(qEnvironmentVariable("LAMPSIM_CONTROL"));
    // The timeout covers connecting and then, afresh, the answer, so a call can take about twice
    // timeoutMs.
    if (!socket.waitForConnected(timeoutMs))
        return { { QStringLiteral("ok"), false }, { QStringLiteral("error"), socket.errorString() } };
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    QElapsedTimer t;
    t.start();
    // One wait may deliver only part of a line, so this repeats until a whole line is there or
    // time runs out.
    while (!socket.canReadLine() && t.elapsed() < timeoutMs)
        socket.waitForReadyRead(int(timeoutMs - t.elapsed()));
    if (!socket.canReadLine())
        return { { QStringLiteral("ok"), false }, { QStringLiteral("error"), QStringLiteral("no answer") } };
    // An answer that is not a JSON object becomes an empty object, without an "ok" field.
    return QJsonDocument::fromJson(socket.readLine()).object();
}

QList<QJsonObject> journal()
{
    QList<QJsonObject> lines;
    QFile f(qEnvironmentVariable("LAMPSIM_JOURNAL"));
    if (!f.open(QIODevice::ReadOnly))
        return lines;
    const QByteArray all = f.readAll();
    // Cuts off a last line still being written: "a\nb" yields only "a", and text without a line
    // break yields nothing.
    for (const QByteArray &line : all.left(all.lastIndexOf('\n') + 1).split('\n')) {
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

} // namespace LampLab
