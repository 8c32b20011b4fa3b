#pragma once
// Finding and ending the processes a fixture left behind in its folder.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kv::test {

/// Live processes (other than this one) whose working folder is @p folder or
/// inside it, or whose command line mentions it.
std::vector<pid_t> processesUnder(const std::string& folder);

/// SIGKILLs every process of processesUnder(@p folder), by its id, and waits
/// up to @p timeout for them to go. True when none is left.
bool killProcessesUnder(const std::string& folder,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// Reads a whole file into @p out; false when it cannot be opened.
bool readTextFile(const std::string& path, std::string& out);

/// A random string of @p length letters and digits from /dev/urandom.
std::string randomToken(size_t length);

/// For programs that start private services (benchmarks): true in the
/// process the user started, which then runs itself again under
/// superviseRun(); false in that supervised run.
bool isSupervisor();

/// Runs this program again (/proc/self/exe with @p argv) with a fresh
/// temporary folder of its own as TMPDIR, waits for it, then ends whatever
/// still runs in that folder and removes it: a run stopped with Ctrl+C
/// (which reaches the run too) or killed leaves no service behind.
/// SIGTERM and SIGHUP are passed on to the run. Returns its exit status
/// (128 + signal when a signal ended it).
int superviseRun(char** argv);

} // namespace kv::test
