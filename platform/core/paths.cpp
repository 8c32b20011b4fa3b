/*
 * Stateless POSIX helpers for splitting paths, finding the home folder, creating a chain of
 * folders with separate modes and syncing a folder; each reports failure only through its return
 * value.
 */
#include "kv/paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

std::string folderOf(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For example, "a/b/c" gives "a/b" and "/x" gives "/"; a trailing slash, as in "a/", gives
    // "a".
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string homeFolder()
{
    if (const char* h = std::getenv("HOME"); h && *h)
        return h;
    struct passwd pw {};
    struct passwd* res = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
        return res->pw_dir;
    return "/";
}

bool makeFolders(const std::string& folder, mode_t parentMode, mode_t leafMode)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // Each prefix that ends before a slash, or at the end, is made in turn. For "/a/b" that is
    // "/a" with parentMode, then "/a/b" with leafMode. Starting at 1 avoids an empty prefix for a
    // leading slash.
    for (size_t i = 1; i <= folder.size(); ++i) {
        if (i != folder.size() && folder[i] != '/')
            continue;
        const mode_t mode = i == folder.size() ? leafMode : parentMode;
        if (::mkdir(folder.substr(0, i).c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    // Checked again because EEXIST at the last step may come from a non-folder of that name.
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool syncFolder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace kv
