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

} // namespace kv::test
