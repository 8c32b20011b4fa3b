#include "installer/unzip.h"

#include "kv/atomic_file.h"
#include "kv/log.h"

#include <QDir>
#include <QFile>

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace installer {
namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() { if (fd >= 0) ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept { std::swap(fd, o.fd); return *this; }
};

[[noreturn]] void fail(const QString& what, int err = 0)
{
    QString text = what;
    if (err)
        text += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err));
    throw UnzipError(text.toStdString());
}

// Splits a stored name into safe path parts; empty when the name is unsafe.
bool safeParts(const QString& stored, QStringList& parts)
{
    QString name = stored;
    name.replace(u'\\', u'/');
    if (name.startsWith(u'/') || (name.size() >= 2 && name[1] == u':') || name.contains(QChar(0)))
        return false;
    parts.clear();
    for (const QString& p : name.split(u'/', Qt::SkipEmptyParts)) {
        if (p == QLatin1String(".."))
            return false;
        if (p != QLatin1String("."))
            parts << p;
    }
    return !parts.isEmpty();
}

// Opens (creating when absent) the folder @p parts below @p root, never
// following a link on the way.
Fd openFolder(int root, const QStringList& parts, const QString& stored)
{
    Fd cur(::dup(root));
    for (const QString& p : parts) {
        const QByteArray n = QFile::encodeName(p);
        int fd = ::openat(cur.fd, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(cur.fd, n.constData(), 0755) != 0 && errno != EEXIST)
                fail(QStringLiteral("cannot create the folder for %1").arg(stored), errno);
            fd = ::openat(cur.fd, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0)
            fail(QStringLiteral("cannot open the folder for %1").arg(stored), errno);
        cur = Fd(fd);
    }
    return cur;
}

// True when a link stored at @p parts (last part the link's name) pointing
// to @p target stays inside the destination. Leading ".." parts climb
// through the link's own folders, which are real folders (never links), so
// counting them is exact. A ".." after a name is refused: that name may be
// another link of the archive, and "link/.." climbs from wherever it points.
bool linkStaysInside(const QStringList& parts, const QString& target)
{
    if (target.isEmpty() || target.startsWith(u'/'))
        return false;
    int depth = int(parts.size()) - 1; // folders above the link
    bool descended = false;
    for (const QString& p : target.split(u'/', Qt::SkipEmptyParts)) {
        if (p == QLatin1String("..")) {
            if (descended || --depth < 0)
                return false;
        } else if (p != QLatin1String(".")) {
            descended = true;
        }
    }
    return true;
}

} // namespace

UnzipResult unzipArchive(const QString& zipFile, const QString& destination, bool createDestination)
{
    if (createDestination && !QDir().mkpath(destination))
        fail(QStringLiteral("cannot create %1").arg(destination), errno);
    Fd root(::open(QFile::encodeName(destination).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0)
        fail(QStringLiteral("cannot open %1").arg(destination), errno);

    int zerr = 0;
    std::unique_ptr<zip_t, int (*)(zip_t*)> archive(
        zip_open(QFile::encodeName(zipFile).constData(), ZIP_RDONLY, &zerr), zip_close);
    if (!archive) {
        zip_error_t e;
        zip_error_init_with_code(&e, zerr);
        QString why = QString::fromUtf8(zip_error_strerror(&e));
        zip_error_fini(&e);
        fail(QStringLiteral("cannot open the archive %1: %2").arg(zipFile, why));
    }

    UnzipResult result;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    result.entries = int(count);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* rawName = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        if (!rawName)
            fail(QStringLiteral("cannot read entry %1 of %2").arg(i).arg(zipFile));
        const QString stored = QString::fromUtf8(rawName);
        QStringList parts;
        if (!safeParts(stored, parts)) {
            kv::log::warning(QStringLiteral("refused unsafe entry \"%1\" in %2").arg(stored, zipFile).toStdString());
            result.refused << stored;
            continue;
        }

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive.get(), zip_uint64_t(i), 0, &opsys, &attributes);
        const mode_t unixMode = opsys == ZIP_OPSYS_UNIX ? mode_t(attributes >> 16) : 0;
        const bool isFolder = stored.endsWith(u'/') || stored.endsWith(u'\\') || S_ISDIR(unixMode);
        const bool isLink = S_ISLNK(unixMode);

        if (isFolder) {
            openFolder(root.fd, parts, stored);
            result.written << stored;
            continue;
        }

        const QString leaf = parts.takeLast();
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(
            zip_fopen_index(archive.get(), zip_uint64_t(i), 0), zip_fclose);
        if (!entry)
            fail(QStringLiteral("cannot read %1 in %2: %3").arg(stored, zipFile,
                 QString::fromUtf8(zip_strerror(archive.get()))));

        if (isLink) {
            std::string target;
            char buf[4096];
            zip_int64_t n;
            while ((n = zip_fread(entry.get(), buf, sizeof buf)) > 0)
                target.append(buf, size_t(n));
            QStringList linkParts = parts;
            linkParts << leaf;
            if (n < 0 || !linkStaysInside(linkParts, QString::fromStdString(target))) {
                kv::log::warning(QStringLiteral("refused link \"%1\" in %2").arg(stored, zipFile).toStdString());
                result.refused << stored;
                continue;
            }
            Fd folder = openFolder(root.fd, parts, stored);
            const QByteArray name = QFile::encodeName(leaf);
            const QByteArray tmp = "." + name + ".tmp-link";
            ::unlinkat(folder.fd, tmp.constData(), 0);
            if (::symlinkat(target.c_str(), folder.fd, tmp.constData()) != 0
                || ::renameat(folder.fd, tmp.constData(), folder.fd, name.constData()) != 0)
                fail(QStringLiteral("cannot write %1").arg(stored), errno);
            result.written << stored;
            continue;
        }

        Fd folder = openFolder(root.fd, parts, stored);
        const QByteArray name = QFile::encodeName(leaf);
        QByteArray tmp;
        Fd out;
        for (int attempt = 0; out.fd < 0; ++attempt) {
            tmp = "." + name + ".tmp-" + QByteArray::number(::getpid()) + "-" + QByteArray::number(attempt);
            out = Fd(::openat(folder.fd, tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out.fd < 0 && (errno != EEXIST || attempt > 100))
                fail(QStringLiteral("cannot write %1").arg(stored), errno);
        }
        auto discard = [&](const QString& what, int err) {
            ::unlinkat(folder.fd, tmp.constData(), 0);
            fail(what, err);
        };
        char buf[65536];
        zip_int64_t n;
        while ((n = zip_fread(entry.get(), buf, sizeof buf)) > 0) {
            if (!kv::writeAll(out.fd, buf, size_t(n)))
                discard(QStringLiteral("cannot write %1").arg(stored), errno);
        }
        if (n < 0)
            discard(QStringLiteral("cannot read %1 in %2: %3").arg(stored, zipFile,
                    QString::fromUtf8(zip_file_strerror(entry.get()))), 0);
        const mode_t mode = unixMode ? (unixMode & 0777) : 0644;
        if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0)
            discard(QStringLiteral("cannot write %1").arg(stored), errno);
        if (::renameat(folder.fd, tmp.constData(), folder.fd, name.constData()) != 0)
            discard(QStringLiteral("cannot write %1").arg(stored), errno);
        result.written << stored;
    }
    return result;
}

} // namespace installer
