#include "kv/atomic_file.h"
#include "kv/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {
namespace {

WriteResult failure(const std::string& what, const std::string& path)
{
    int err = errno;
    WriteResult r;
    r.error = err;
    r.message = what + " " + path + ": " + std::strerror(err);
    return r;
}

WriteResult writeAtomic(const std::string& path, std::string_view data, mode_t mode, const FileOwner* owner);

} // namespace

bool writeAll(int fd, const void* data, size_t size)
{
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

WriteResult writeFileAtomic(const std::string& path, std::string_view data, mode_t mode)
{
    return writeAtomic(path, data, mode, nullptr);
}

WriteResult writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, const FileOwner& owner)
{
    return writeAtomic(path, data, mode, &owner);
}

namespace {

WriteResult writeAtomic(const std::string& path, std::string_view data, mode_t mode, const FileOwner* owner)
{
    const std::string folder = folderOf(path);
    // The temporary name is the target's name with ".tmp-XXXXXX" added; a
    // name near the length limit is shortened first so that a file whose own
    // name is valid can always be written.
    constexpr size_t kSuffix = sizeof(".tmp-XXXXXX") - 1;
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string tmpl = path.substr(0, base + std::min(path.size() - base, size_t(NAME_MAX) - kSuffix));
    tmpl += ".tmp-XXXXXX";
    // Close-on-exec: a program another thread starts meanwhile must not
    // inherit the half-written file.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return failure("cannot create a temporary file beside", path);
    auto cleanup = [&](const char* what) {
        WriteResult r = failure(what, path);
        ::close(fd);
        ::unlink(tmpl.c_str());
        return r;
    };
    if (owner && ::fchown(fd, owner->uid, owner->gid) != 0)
        return cleanup("cannot set the owner of");
    // After the owner: a change of owner may drop set-id bits.
    if (::fchmod(fd, mode) != 0)
        return cleanup("cannot set the mode of");
    if (!writeAll(fd, data.data(), data.size()))
        return cleanup("cannot write");
    if (::fsync(fd) != 0)
        return cleanup("cannot sync");
    if (::close(fd) != 0) {
        WriteResult r = failure("cannot close", path);
        ::unlink(tmpl.c_str());
        return r;
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        WriteResult r = failure("cannot replace", path);
        ::unlink(tmpl.c_str());
        return r;
    }
    // The new contents are in place: a failed folder sync is not reported.
    syncFolder(folder);
    WriteResult ok;
    ok.ok = true;
    return ok;
}

} // namespace

bool readFile(const std::string& path, std::string& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

std::string keepAside(const std::string& path)
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    std::string target = path + ".bad-" + stamp;
    // Never overwrite an earlier copy kept aside in the same second.
    for (int i = 1; ::access(target.c_str(), F_OK) == 0; ++i)
        target = path + ".bad-" + stamp + "-" + std::to_string(i);
    if (::rename(path.c_str(), target.c_str()) != 0)
        return {};
    return target;
}

} // namespace kv
