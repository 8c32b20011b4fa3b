/*
 * Writes one item of a payload to a file. Execute finds the item by category and name and loads it
 * with its checksum check. It rejects targets it cannot replace, then writes the bytes atomically
 * with the chosen mode. The outcome is reported both by signal and by return code.
 */
#include "installer/resource_export.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/paths.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace installer {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err)
{
    throw ExportError(what + " " + path + ": " + std::strerror(err), err);
}

} // namespace

// A null @p payload falls back to the program's own payload from Payload::self.
TResourceExport::TResourceExport(QObject* owner, std::shared_ptr<const Payload> payload)
    : QObject(owner), payload_(payload ? std::move(payload) : Payload::self())
{
}

// Returns 0 on success and 1 when the item is missing, which also covers a payload that failed to
// open, since it then has no items. It returns 2 when the bytes fail to load and 4 when the file
// exists and overwrite_ is off; other failures throw ExportError.
int TResourceExport::Execute()
{
    const PayloadItem* item = payload_->find(resourceCategory_, resourceName_);
    if (!item) {
        kv::log::warning(QStringLiteral("payload item %1 (%2) is missing").arg(resourceName_, resourceCategory_).toStdString());
        emit OnResourceNotFound(this);
        return 1;
    }
    QString why;
    std::optional<std::string_view> bytes = payload_->load(*item, &why);
    if (!bytes) {
        kv::log::error(why.toStdString());
        emit OnLoadResourceError(this);
        return 2;
    }

    const std::string path = QFile::encodeName(exportFileName_).toStdString();
    struct stat st {};
    // Uses lstat so that an existing link is judged as a link; the checks below then skip it
    // instead of testing its target.
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && !overwrite_) {
        emit OnWriteFileError(this);
        return 4;
    }
    if (path.empty())
        fail("cannot create", "(no file name)", ENOENT);

    // Check before writing what replacing the file in place would have
    // refused, so the rename cannot get around it.
    if (exists) {
        if (S_ISDIR(st.st_mode))
            fail("cannot create", path, EISDIR);
        if (!S_ISLNK(st.st_mode) && ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0))
            fail("cannot create", path, EACCES);
    }
    const std::string folder = kv::folderOf(path);
    struct stat dst {};
    if (::stat(folder.c_str(), &dst) != 0)
        fail("cannot create", path, errno);
    if (!S_ISDIR(dst.st_mode))
        fail("cannot create", path, ENOTDIR);

    // A packed mode keeps no group or world write bit: a build made under a
    // permissive umask must not install group-writable programs.
    const mode_t mode = fileMode_ ? fileMode_ : (item->mode ? (item->mode & 0755) : 0644);
    kv::WriteResult r = kv::writeFileAtomic(path, *bytes, mode);
    if (!r)
        throw ExportError(r.message, r.error);
    emit OnSuccess(this, qint64(bytes->size()));
    return 0;
}

} // namespace installer
