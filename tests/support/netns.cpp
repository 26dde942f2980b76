/*
 * Restarts the program in a new network namespace through unshare and a short shell script; an
 * environment variable tells the second run that it is inside.
 */
#include "netns.h"

#include <QByteArray>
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

bool enter(int argc, char **argv, const QString &setupCommands)
{
    if (isolated())
        return true;
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
        return false;

    // The new process inherits this. If execv fails it is removed again, or isolated() would
    // report a namespace that was never made.
    setenv(kMarker, "1", 1);
    QByteArray script = QByteArray("set -e; ip link set lo up; ");
    if (!setupCommands.trimmed().isEmpty())
        script += setupCommands.toUtf8() + "; ";
    // With sh -c, the first argument after the script becomes $0, so this runs the program with
    // its arguments unchanged.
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
    unsetenv(kMarker);
    return false;
}

} // namespace TestNetns
