/*
 * Unpacks a zip archive into a destination folder, refusing any entry whose name or link target
 * would land outside it. unzipArchive opens the archive with libzip and checks libzip's names
 * against the raw central directory bytes that rawNames reads. It then sums the declared sizes
 * against the limit and the free space before anything is written. Each entry is then either
 * refused (logged and recorded in the result, and the run goes on) or written below a descriptor
 * of the destination via openFolder, which never follows links. Files and links are written under
 * a temporary name first and renamed into place; errors throw UnzipError through fail.
 */
#include "installer/unzip.h"

#include "kv/atomic_file.h"
#include "kv/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace installer {
namespace {

// Owns one descriptor and closes it on destruction. Move assignment swaps, so the target's old
// descriptor goes to the moved-from object and is closed when that object dies, as with the
// temporary in `cur = Fd(fd)`.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() { if (fd >= 0) ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept { std::swap(fd, o.fd); return *this; }
};

// With err 0 the message stands alone; otherwise strerror's text is appended after a colon.
[[noreturn]] void fail(const QString& what, int err = 0)
{
    QString text = what;
    if (err)
        text += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err));
    throw UnzipError(text.toStdString());
}

// Shows control characters of a name as \xNN so a report cannot be
// garbled by them.
QString printable(const QString& text)
{
    QString out;
    for (QChar c : text) {
        // Each control becomes two hex digits, e.g. a tab (9) shows as \x09; C0 and C1 controls
        // both fit in two digits.
        if (c.category() == QChar::Other_Control)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// Checks raw bytes 0x00–0x1f and 0x7f only. Bytes from 0x80 up pass, so UTF-8 names are not
// refused here; C1 controls show up only after decoding, in hasControlChar.
bool hasControlByte(std::string_view bytes)
{
    for (unsigned char c : bytes)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

bool hasControlChar(const QString& text)
{
    for (QChar c : text)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

// Splits a stored name into safe path parts; the reason when it is unsafe.
QString safeParts(const QString& stored, QStringList& parts)
{
    QString name = stored;
    // Backslashes count as separators, so "a\..\x" is checked as "a/../x" and refused.
    name.replace(u'\\', u'/');
    if (hasControlChar(name))
        return QStringLiteral("control character in the name");
    // A leading slash or a drive letter is absolute; any name with ':' as its second character is
    // refused, e.g. "C:x" and also "a:b".
    if (name.startsWith(u'/') || (name.size() >= 2 && name[1] == u':'))
        return QStringLiteral("absolute name");
    parts.clear();
    // SkipEmptyParts drops doubled and trailing slashes, and "." parts are dropped, so "./dir//f/"
    // yields {dir, f}.
    for (const QString& p : name.split(u'/', Qt::SkipEmptyParts)) {
        if (p == QLatin1String(".."))
            return QStringLiteral("\"..\" in the name");
        if (p != QLatin1String("."))
            parts << p;
    }
    // Reached by names such as "./" that hold nothing but separators and dots.
    if (parts.isEmpty())
        return QStringLiteral("empty name");
    // An empty reason means safe; parts is only meaningful in that case.
    return {};
}

// The raw names of the central directory, in stored order. libzip turns a
// NUL inside a name into a space, so a name is checked against these bytes
// too. Empty when the directory cannot be walked.
std::vector<std::string> rawNames(int fd)
{
    // 22 bytes is the smallest end-of-central-directory record, so a shorter file cannot hold one.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 22)
        return {};
    const quint64 fileSize = quint64(st.st_size);
    // Fills out with n zeros, rejects a range past the end without overflowing the sum, and loops
    // because pread may return fewer bytes; end of file (0) counts as failure.
    auto readAt = [&](quint64 offset, size_t n, std::string& out) {
        out.assign(n, '\0');
        if (offset > fileSize || n > fileSize - offset)
            return false;
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd, out.data() + done, n - done, off_t(offset + done));
            if (r <= 0)
                return false;
            done += size_t(r);
        }
        return true;
    };
    // Little-endian: the last byte is shifted in first and so ends up most significant.
    auto le = [](const std::string& b, size_t at, int bytes) {
        quint64 v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(b[at + size_t(i)]);
        return v;
    };
    // End of central directory record: the last one within the final 64 KiB.
    const quint64 tailSize = std::min<quint64>(fileSize, 22 + 65535 + 20);
    std::string tail;
    if (!readAt(fileSize - tailSize, size_t(tailSize), tail))
        return {};
    const size_t eocd = tail.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos || tail.size() - eocd < 22)
        return {};
    // Offset 10 holds the total entry count and offset 16 the start of the central directory.
    quint64 count = le(tail, eocd + 10, 2);
    quint64 cdOffset = le(tail, eocd + 16, 4);
    // All-ones values mean the real ones live in the zip64 record; the locator 20 bytes earlier
    // gives its offset at byte 8, and the record keeps the count at 32 and the directory offset at
    // 48.
    if ((count == 0xffff || cdOffset == 0xffffffff) && eocd >= 20
        && tail.compare(eocd - 20, 4, std::string("PK\x06\x07", 4)) == 0) {
        std::string z64;
        if (!readAt(le(tail, eocd - 20 + 8, 8), 56, z64) || z64.compare(0, 4, std::string("PK\x06\x06", 4)) != 0)
            return {};
        count = le(z64, 32, 8);
        cdOffset = le(z64, 48, 8);
    }
    std::vector<std::string> names;
    quint64 pos = cdOffset;
    std::string header;
    // Each central header is 46 fixed bytes with name, extra and comment lengths at 28, 30 and 32;
    // pos skips all three variable fields to reach the next header. Any bad read or signature
    // returns empty, which only matches an archive with no entries.
    for (quint64 i = 0; i < count; ++i) {
        if (!readAt(pos, 46, header) || header.compare(0, 4, std::string("PK\x01\x02", 4)) != 0)
            return {};
        const quint64 nameLen = le(header, 28, 2);
        const quint64 extraLen = le(header, 30, 2);
        const quint64 commentLen = le(header, 32, 2);
        std::string name;
        if (!readAt(pos + 46, size_t(nameLen), name))
            return {};
        names.push_back(std::move(name));
        pos += 46 + nameLen + extraLen + commentLen;
    }
    return names;
}

// Opens (creating when absent) the folder @p parts below @p root, never
// following a link on the way.
Fd openFolder(int root, const QStringList& parts, const QString& stored)
{
    // Works on a duplicate so the caller's root stays open while cur is replaced and finally
    // returned; empty parts return a copy of root.
    Fd cur(::dup(root));
    for (const QString& p : parts) {
        const QByteArray n = QFile::encodeName(p);
        // O_NOFOLLOW with O_DIRECTORY makes a link in the path fail to open, so a link written by
        // an earlier entry cannot redirect later writes.
        int fd = ::openat(cur.fd, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST is tolerated when the folder appears in between; the second openat still
            // insists on a real folder.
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
bool linkStaysInside(const QStringList& parts, const std::string& target)
{
    if (target.empty() || target[0] == '/')
        return false;
    // Example: parts {a, b, l} gives depth 2; "../x" drops it to 1 and is accepted, "../../../x"
    // goes below 0 and "x/../y" meets ".." after a name, so both are refused.
    int depth = int(parts.size()) - 1; // folders above the link
    bool descended = false;
    size_t pos = 0;
    // Using <= processes the final part after the last slash; empty parts from "//" are skipped.
    while (pos <= target.size()) {
        size_t end = target.find('/', pos);
        if (end == std::string::npos)
            end = target.size();
        const std::string_view p(target.data() + pos, end - pos);
        if (p == "..") {
            if (descended || --depth < 0)
                return false;
        } else if (!p.empty() && p != ".") {
            descended = true;
        }
        pos = end + 1;
    }
    return true;
}

quint64 saturatingAdd(quint64 a, quint64 b)
{
    // Clamps at the maximum so many huge entries cannot wrap the total to a small number that
    // passes the limit.
    return a > std::numeric_limits<quint64>::max() - b ? std::numeric_limits<quint64>::max() : a + b;
}

// Free bytes for an unprivileged writer on the file system holding @p path
// or, while it does not exist yet, its nearest existing parent.
std::optional<quint64> freeSpace(QString path)
{
    struct statvfs vfs {};
    // On ENOENT climbs to the parent until statvfs succeeds; stops when the parent equals the
    // path, at the root.
    while (::statvfs(QFile::encodeName(path).constData(), &vfs) != 0) {
        if (errno != ENOENT)
            return std::nullopt;
        const QString parent = QFileInfo(path).absolutePath();
        if (parent == path)
            return std::nullopt;
        path = parent;
    }
    // f_bavail counts blocks available to unprivileged writers, in units of f_frsize.
    return quint64(vfs.f_bavail) * quint64(vfs.f_frsize);
}

} // namespace

QStringList UnzipResult::refusedNames() const
{
    QStringList names;
    for (const RefusedEntry& r : refused)
        names << r.name;
    return names;
}

UnzipResult unzipArchive(const QString& zipFile, const QString& destination, bool createDestination,
                         quint64 maxUnpackedBytes)
{
    // This descriptor stays with the code for rawNames; libzip gets its own duplicate.
    Fd zipFd(::open(QFile::encodeName(zipFile).constData(), O_RDONLY | O_CLOEXEC));
    if (zipFd.fd < 0)
        fail(QStringLiteral("cannot open the archive %1").arg(zipFile), errno);
    int zerr = 0;
    Fd forZip(::fcntl(zipFd.fd, F_DUPFD_CLOEXEC, 0));
    zip_t* opened = forZip.fd < 0 ? nullptr : zip_fdopen(forZip.fd, ZIP_RDONLY, &zerr);
    // After a successful zip_fdopen, libzip owns the descriptor and zip_discard closes it, so Fd
    // must not.
    if (opened)
        forZip.fd = -1; // libzip owns it now
    std::unique_ptr<zip_t, void (*)(zip_t*)> archive(opened, zip_discard);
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
    const std::vector<std::string> raw = rawNames(zipFd.fd);
    // Any mismatch in count or bytes aborts the whole archive rather than refusing one entry,
    // since names could not be checked reliably.
    bool sameNames = raw.size() == size_t(count);
    for (zip_int64_t i = 0; sameNames && i < count; ++i) {
        std::string seen = raw[size_t(i)];
        // Mirrors libzip's NUL-to-space change so that only the bytes that should agree are
        // compared.
        std::replace(seen.begin(), seen.end(), '\0', ' ');
        const char* name = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW);
        sameNames = name && seen == name;
    }
    if (!sameNames)
        fail(QStringLiteral("cannot read the entry names of the archive %1").arg(zipFile));

    // Before anything is written: what the entries declare must fit under
    // the limit and in the free space of the destination.
    std::vector<quint64> declared(size_t(count), 0);
    quint64 total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            fail(QStringLiteral("cannot read the size of entry %1 of %2").arg(i).arg(zipFile));
        declared[size_t(i)] = st.size;
        total = saturatingAdd(total, st.size);
    }
    // Example: limit 1000 with entries of 600 and 500 gives 1100 and fails before any write.
    if (total > maxUnpackedBytes)
        fail(QStringLiteral("the archive %1 unpacks to %2 bytes, more than the limit of %3")
                 .arg(zipFile).arg(total).arg(maxUnpackedBytes));
    // Measured before the destination is created, so freeSpace may fall back to its nearest
    // existing parent.
    const std::optional<quint64> space = freeSpace(destination);
    if (!space)
        fail(QStringLiteral("cannot read the free space at %1").arg(destination), errno);
    if (total > *space)
        fail(QStringLiteral("the archive %1 unpacks to %2 bytes, more than the %3 bytes free at %4")
                 .arg(zipFile).arg(total).arg(*space).arg(destination), ENOSPC);

    if (createDestination && !QDir().mkpath(destination))
        fail(QStringLiteral("cannot create %1").arg(destination), errno);
    Fd root(::open(QFile::encodeName(destination).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0)
        fail(QStringLiteral("cannot open %1").arg(destination), errno);

    for (zip_int64_t i = 0; i < count; ++i) {
        // The guessed-encoding name drives path checks; the raw bytes from rawNames drive the
        // control-byte check and the name shown for a refusal.
        const char* rawName = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        if (!rawName)
            fail(QStringLiteral("cannot read entry %1 of %2").arg(i).arg(zipFile));
        const QString stored = QString::fromUtf8(rawName);
        auto refuse = [&](const QString& shown, const QString& reason) {
            kv::log::warning(QStringLiteral("refused entry \"%1\" in %2: %3").arg(shown, zipFile, reason).toStdString());
            result.refused << RefusedEntry{shown, reason};
        };
        QStringList parts;
        QString why;
        // Raw bytes are checked first because a NUL appears as a space in libzip's name and would
        // pass safeParts.
        if (hasControlByte(raw[size_t(i)]))
            why = QStringLiteral("control character in the name");
        else
            why = safeParts(stored, parts);
        if (!why.isEmpty()) {
            refuse(printable(QString::fromUtf8(raw[size_t(i)])), why);
            continue;
        }

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive.get(), zip_uint64_t(i), 0, &opsys, &attributes);
        // Unix mode bits sit in the high 16 bits of the external attributes only for Unix-made
        // entries; otherwise 0, meaning no folder, no link and mode 0644.
        const mode_t unixMode = opsys == ZIP_OPSYS_UNIX ? mode_t(attributes >> 16) : 0;
        const bool isFolder = stored.endsWith(u'/') || stored.endsWith(u'\\') || S_ISDIR(unixMode);
        const bool isLink = S_ISLNK(unixMode);
        const quint64 size = declared[size_t(i)];

        if (isFolder) {
            // A folder entry is only created and opened; the descriptor closes at once and no mode
            // is applied.
            openFolder(root.fd, parts, stored);
            result.written << stored;
            continue;
        }

        // After takeLast, parts holds just the folders above the entry.
        const QString leaf = parts.takeLast();
        // readlinkat below reads into PATH_MAX bytes, so a target needs at most PATH_MAX − 1 bytes
        // to be compared whole.
        if (isLink && size >= PATH_MAX) {
            refuse(stored, QStringLiteral("link target longer than %1 bytes").arg(PATH_MAX - 1));
            continue;
        }
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(
            zip_fopen_index(archive.get(), zip_uint64_t(i), 0), zip_fclose);
        if (!entry)
            fail(QStringLiteral("cannot read %1 in %2: %3").arg(stored, zipFile,
                 QString::fromUtf8(zip_strerror(archive.get()))));

        if (isLink) {
            // Read one byte more than declared to see an entry that lies.
            std::string target(size_t(size) + 1, '\0');
            zip_int64_t got = 0;
            while (quint64(got) < size + 1) {
                zip_int64_t n = zip_fread(entry.get(), target.data() + got, size + 1 - quint64(got));
                if (n < 0)
                    fail(QStringLiteral("cannot read %1 in %2: %3").arg(stored, zipFile,
                         QString::fromUtf8(zip_file_strerror(entry.get()))));
                if (n == 0)
                    break;
                got += n;
            }
            // Catches both short data and data that runs past the declared size.
            if (quint64(got) != size)
                fail(QStringLiteral("the link %1 in %2 is not the %3 bytes it declares").arg(stored, zipFile).arg(size));
            target.resize(size_t(size));
            QStringList linkParts = parts;
            linkParts << leaf;
            // Checked as bytes and after decoding, so C1 controls are caught as well as C0.
            if (hasControlByte(target) || hasControlChar(QString::fromUtf8(target.data(), qsizetype(target.size())))) {
                refuse(stored, QStringLiteral("control character in the link target"));
                continue;
            }
            if (!linkStaysInside(linkParts, target)) {
                refuse(stored, QStringLiteral("link leads outside the destination"));
                continue;
            }
            // Folders are opened only after all checks, so a refused link creates nothing.
            Fd folder = openFolder(root.fd, parts, stored);
            const QByteArray name = QFile::encodeName(leaf);
            // The temporary sits in the same folder so renameat can put the link in place in one
            // step; a leftover of the same name is removed first.
            const QByteArray tmp = "." + name + ".tmp-link-" + QByteArray::number(::getpid());
            ::unlinkat(folder.fd, tmp.constData(), 0);
            if (::symlinkat(target.c_str(), folder.fd, tmp.constData()) != 0)
                fail(QStringLiteral("cannot write %1").arg(stored), errno);
            // The link is what was checked, byte for byte, before it takes
            // its name.
            char back[PATH_MAX];
            const ssize_t len = ::readlinkat(folder.fd, tmp.constData(), back, sizeof back);
            // readlinkat adds no NUL, so the comparison uses the returned length.
            if (len < 0 || std::string_view(back, size_t(len)) != target) {
                ::unlinkat(folder.fd, tmp.constData(), 0);
                fail(QStringLiteral("the link %1 was not created as checked").arg(stored));
            }
            if (::renameat(folder.fd, tmp.constData(), folder.fd, name.constData()) != 0) {
                // errno is saved before unlinkat can overwrite it.
                const int err = errno;
                ::unlinkat(folder.fd, tmp.constData(), 0);
                fail(QStringLiteral("cannot write %1").arg(stored), err);
            }
            result.written << stored;
            continue;
        }

        Fd folder = openFolder(root.fd, parts, stored);
        const QByteArray name = QFile::encodeName(leaf);
        QByteArray tmp;
        Fd out;
        // O_EXCL forces a fresh name; attempts 0 to 101 are tried before giving up. Mode 0600
        // holds until fchmod.
        for (int attempt = 0; out.fd < 0; ++attempt) {
            tmp = "." + name + ".tmp-" + QByteArray::number(::getpid()) + "-" + QByteArray::number(attempt);
            out = Fd(::openat(folder.fd, tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out.fd < 0 && (errno != EEXIST || attempt > 100))
                fail(QStringLiteral("cannot write %1").arg(stored), errno);
        }
        // Closes and removes the temporary before throwing, so a failed file leaves no partial
        // copy.
        auto discard = [&](const QString& what, int err) {
            out = Fd();
            ::unlinkat(folder.fd, tmp.constData(), 0);
            fail(what, err);
        };
        char buf[65536];
        quint64 written = 0;
        zip_int64_t n;
        while ((n = zip_fread(entry.get(), buf, sizeof buf)) > 0) {
            // written never exceeds size, so the subtraction cannot wrap; declared 100 with a
            // 150-byte chunk fails here.
            if (quint64(n) > size - written)
                discard(QStringLiteral("%1 in %2 writes more than the %3 bytes it declares")
                            .arg(stored, zipFile).arg(size), 0);
            if (!kv::writeAll(out.fd, buf, size_t(n)))
                discard(QStringLiteral("cannot write %1").arg(stored), errno);
            written += quint64(n);
        }
        if (n < 0)
            discard(QStringLiteral("cannot read %1 in %2: %3").arg(stored, zipFile,
                    QString::fromUtf8(zip_file_strerror(entry.get()))), 0);
        if (written != size)
            discard(QStringLiteral("%1 in %2 holds %3 of the %4 bytes it declares")
                        .arg(stored, zipFile).arg(written).arg(size), 0);
        // No group or world write, no set-id bits: files land in system
        // folders and programs run as root.
        const mode_t mode = unixMode ? (unixMode & 0755) : 0644;
        // fsync comes before the rename so the final name appears only for complete data.
        if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0)
            discard(QStringLiteral("cannot write %1").arg(stored), errno);
        if (::renameat(folder.fd, tmp.constData(), folder.fd, name.constData()) != 0)
            discard(QStringLiteral("cannot write %1").arg(stored), errno);
        result.written << stored;
    }
    return result;
}

} // namespace installer
