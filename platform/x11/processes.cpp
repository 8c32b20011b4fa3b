/*
 * Names processes by the target of /proc/<pid>/exe and ends them with SIGKILL. KillProcessByName
 * walks the numeric entries of /proc, compares each program file's basename and whole path with
 * the name, ignoring case, and counts only kills that succeed; processes whose link cannot be read
 * are skipped.
 */
#include "kv/x11/desktop_lock.h"

#include <dirent.h>
#include <csignal>
#include <cstdlib>
#include <strings.h>
#include <unistd.h>

#include <string>

namespace kv::x11 {

namespace {

std::string programPath(int pid)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    // readlink does not terminate the text, so n sizes the string; longer paths come back cut at
    // 4095 bytes.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<size_t>(n));
    // A program file replaced or removed since it started.
    static const std::string deleted = " (deleted)";
    // Strips the suffix so "/opt/a (deleted)" compares as "/opt/a".
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::string baseName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string ProgramFileName(int pid)
{
    return baseName(programPath(pid));
}

int KillProcessByName(const std::string& name)
{
    if (name.empty())
        return 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    int ended = 0;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips ".", ".." and names such as "self"; "12x" fails the end check.
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string path = programPath(static_cast<int>(pid));
        if (path.empty())
            continue;
        if (::strcasecmp(baseName(path).c_str(), name.c_str()) != 0 && ::strcasecmp(path.c_str(), name.c_str()) != 0)
            continue;
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            ++ended;
    }
    ::closedir(proc);
    return ended;
}

} // namespace kv::x11
