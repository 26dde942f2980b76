/*
 * Restarts a test program in a new network namespace by replacing the process with unshare and a
 * short shell script. An environment variable set just before survives the switch and tells the
 * restarted program where it is. Failures go through cannotIsolate(), which returns to the caller
 * only outside CI.
 */
#include "netns.h"

#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace TestNetns {

namespace {
constexpr const char *kMarker = "TESSARO_IN_PRIVATE_NETNS";
}

bool isolated()
{
    return qEnvironmentVariableIsSet(kMarker);
}

bool underCi()
{
    const QByteArray ci = qgetenv("CI").trimmed().toLower();
    return ci == "true" || ci == "1";
}

void cannotIsolate(const char *why)
{
    if (underCi()) {
        std::fprintf(stderr, "FAIL: %s; under CI=true a test that cannot make its network namespaces fails\n", why);
        std::fflush(stderr);
        // Skips exit handlers and stream flushing, hence the flush above.
        std::_Exit(1);
    }
    std::fprintf(stderr, "SKIP: %s\n", why);
}

bool enter(int argc, char **argv, const QString &setupCommands)
{
    if (isolated())
        return true;
    if (geteuid() != 0) {
        cannotIsolate("private network namespaces need root");
        return false;
    }
    if (access("/usr/bin/unshare", X_OK) != 0) {
        cannotIsolate("private network namespaces need /usr/bin/unshare");
        return false;
    }

    setenv(kMarker, "1", 1);
    // Loopback starts out down in a new namespace. With "set -e" a failing setup command ends the
    // script before the test starts.
    QByteArray script = QByteArray("set -e; ip link set lo up; ");
    if (!setupCommands.trimmed().isEmpty())
        script += setupCommands.toUtf8() + "; ";
    // The first argument after the script becomes $0, so this runs the program with its arguments
    // unsplit.
    script += "exec \"$0\" \"$@\"";
    std::vector<char *> args;
    args.push_back(const_cast<char *>("unshare"));
    args.push_back(const_cast<char *>("--net"));
    args.push_back(const_cast<char *>("--"));
    args.push_back(const_cast<char *>("/bin/sh"));
    args.push_back(const_cast<char *>("-c"));
    args.push_back(const_cast<char *>(script.constData()));
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/usr/bin/unshare", args.data());
    // Otherwise isolated() would be true in a process still on the real network.
    unsetenv(kMarker);
    cannotIsolate("/usr/bin/unshare could not be started");
    return false;
}

} // namespace TestNetns
