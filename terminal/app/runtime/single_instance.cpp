#include "kiostar/single_instance.h"

#include <QCryptographicHash>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace kiostar {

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
        folder = rt && *rt ? rt : "/tmp";
    }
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
