#include "kiostar/single_instance.h"

#include <QCryptographicHash>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiostar {
namespace {

// Without a runtime folder the lock lives in a folder of our own under /tmp,
// so another local user cannot take the lock name first.
std::string privateTmpFolder()
{
    const std::string folder = "/tmp/kiostar-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 077) != 0)
        return {}; // acquire() then fails with the reason
    return folder;
}

} // namespace

SingleInstance::SingleInstance(const std::string& programPath, const std::string& lockFolder)
{
    std::error_code ec;
    std::string canonical = std::filesystem::weakly_canonical(programPath, ec).string();
    if (ec || canonical.empty())
        canonical = programPath;
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(canonical),
                                                     QCryptographicHash::Sha256)
                                .toHex()
                                .left(32);
    std::string folder = lockFolder;
    if (folder.empty()) {
        const char* rt = std::getenv("XDG_RUNTIME_DIR");
        folder = rt && *rt ? rt : privateTmpFolder();
    }
    if (folder.empty())
        error_ = "no private folder for the instance lock";
    else
        lockPath_ = folder + "/kiostar-" + hash.toStdString() + ".lock";
    endpoint_ = "Kiostar-" + hash.toStdString();
}

SingleInstance::~SingleInstance()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool SingleInstance::acquire()
{
    if (fd_ >= 0)
        return true;
    if (lockPath_.empty())
        return false;
    int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = "cannot open " + lockPath_ + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            error_ = "cannot lock " + lockPath_ + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

} // namespace kiostar
