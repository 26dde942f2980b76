#pragma once

#include <QString>

// Runs the calling test inside a private network namespace of its own, so that
// broadcasts and lamp ports never reach the machine's real network.
namespace TestNetns {

// Call first thing in main(). Outside a private namespace, re-executes the
// program under `unshare --net`, first running `setupCommands` (shell text,
// e.g. `ip link add ...`) inside the new namespace; never returns then.
// Inside the namespace it returns true. Returns false when namespaces cannot
// be made here (not root, no unshare); the test should then skip.
bool enter(int argc, char **argv, const QString &setupCommands);

// True when this process runs in a namespace made by enter().
bool isolated();

} // namespace TestNetns
