#pragma once

#include <QString>

// Runs the calling test inside a private network namespace of its own, so that
// broadcasts and lamp ports never reach the machine's real network.
namespace TestNetns {

// Call first thing in main(). Outside a private namespace, re-executes the
// program under `unshare --net`, first running `setupCommands` (shell text,
// e.g. `ip link add ...`) inside the new namespace; never returns then.
// Inside the namespace it returns true. Returns false when namespaces cannot
// be made here (not root, no unshare); the test should then skip. Under CI it
// does not return then: the process fails (cannotIsolate).
bool enter(int argc, char **argv, const QString &setupCommands);

// True when this process runs in a namespace made by enter().
bool isolated();

// True when CI=true (or CI=1): a test that cannot run there must not pass.
bool underCi();

// For a test that cannot make its namespaces (`why`): under CI the process
// ends at once with a failure; elsewhere a line says that the test skips.
void cannotIsolate(const char *why);

} // namespace TestNetns
