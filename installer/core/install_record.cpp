// What the flows share beyond one run: the secret comparison, the check
// before a program of an install folder runs, and the install records.

#include "installer/flows.h"

#include "installer/system.h"

#include "kv/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace installer {

namespace {

std::string s(const QString& text) { return text.toStdString(); }
std::string path8(const QString& path) { return QFile::encodeName(path).toStdString(); }

} // namespace

// ---- small helpers ----

bool sameSecret(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8(), y = b.toUtf8();
    unsigned diff = unsigned(x.size() ^ y.size());
    const int n = std::max(x.size(), y.size());
    for (int i = 0; i < n; ++i) {
        const unsigned char cx = i < x.size() ? uchar(x[i]) : 0;
        const unsigned char cy = i < y.size() ? uchar(y[i]) : 0;
        diff |= unsigned(cx ^ cy);
    }
    return diff == 0;
}

namespace {

/// Walks @p path from the root prefix (or "/") down, component by
/// component, never following a link: each component must be a real file or
/// folder that belongs to root or this process's user and that nobody else
/// can change. A missing component ends the walk, which is a problem only
/// when @p mustExist.
QString walkProblem(const QString& path, bool mustExist)
{
    const uid_t me = ::geteuid();
    const QString root = QDir::cleanPath(rootPaths().root);
    const QString p = QDir::cleanPath(path);
    if (!p.startsWith(u'/'))
        return p + QStringLiteral(" is not an absolute path");
    const bool belowRoot = root != QLatin1String("/") && (p == root || p.startsWith(root + u'/'));
    QString at = belowRoot ? root : QStringLiteral("/");
    const QStringList parts = p.mid(at.size()).split(u'/', Qt::SkipEmptyParts);
    auto check = [&](int fd) -> QString {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return at + QStringLiteral(" cannot be read");
        if (S_ISLNK(st.st_mode))
            return at + QStringLiteral(" is a link");
        if (st.st_uid != 0 && st.st_uid != me)
            return at + QStringLiteral(" belongs to another user");
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return at + QStringLiteral(" can be changed by other users");
        return {};
    };
    int fd = ::open(path8(at).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return at + QStringLiteral(" cannot be read");
    QString problem = check(fd);
    for (const QString& part : parts) {
        if (!problem.isEmpty())
            break;
        at = (at == QLatin1String("/") ? at : at + u'/') + part;
        const int next = ::openat(fd, path8(part).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int err = errno;
            ::close(fd);
            if (err == ENOENT && !mustExist)
                return {};
            return at + QStringLiteral(" cannot be read");
        }
        ::close(fd);
        fd = next;
        problem = check(fd);
    }
    ::close(fd);
    return problem;
}

} // namespace

QString runProblem(const QString& program)
{
    return walkProblem(program, true);
}

QString pathTrustProblem(const QString& path)
{
    return walkProblem(path, false);
}

// ---- install record ----

namespace {

/// Install records are believed only from a hive nobody but the acting
/// account can change: run as root, the machine hive (the invoking user's
/// own hive is that user's to edit); otherwise the user's own.
kv::RootKey recordHive()
{
    return ::geteuid() == 0 ? kv::RootKey::LocalMachine : kv::RootKey::CurrentUser;
}

bool insideFolder(const QString& path, const QString& folder)
{
    const QString f = QDir::cleanPath(folder);
    return !folder.isEmpty() && QDir::cleanPath(path).startsWith(f == QLatin1String("/") ? f : f + u'/');
}

} // namespace

void InstallRecord::begin(const QString& installFolder)
{
    const InstallRecord earlier = load(flow);
    QStringList all;
    if (!earlier.folder.isEmpty() && QDir::cleanPath(earlier.folder) == QDir::cleanPath(installFolder))
        all = earlier.entries;
    for (const QString& entry : entries)
        if (!all.contains(entry))
            all << entry;
    entries = all;
    folder = installFolder;
    storeEachEntry = true;
    store();
}

void InstallRecord::add(const QString& kind, const QString& what)
{
    const QString line = kind + u' ' + what;
    if (entries.contains(line))
        return;
    entries << line;
    // Files inside the install folder go with it; everything else is on
    // record before the flow goes on, so that a stopped install can be
    // removed too.
    if (storeEachEntry && !(kind == QLatin1String("file") && insideFolder(what, folder)))
        store();
}

void InstallRecord::store() const
{
    kv::Registry reg(recordHive());
    if (!reg.openKey(s(QLatin1String(installRecordKey) + flow), true))
        throw kv::RegistryError("cannot open the install record");
    reg.writeString("InstallPath", s(folder));
    reg.writeString("Entries", s(entries.join(u'\n')));
}

InstallRecord InstallRecord::load(const QString& flow)
{
    InstallRecord r;
    r.flow = flow;
    kv::Registry reg(recordHive());
    if (!reg.openKeyReadOnly(s(QLatin1String(installRecordKey) + flow)))
        return r;
    r.folder = QString::fromStdString(reg.tryReadString("InstallPath").value_or(std::string()));
    const QString e = QString::fromStdString(reg.tryReadString("Entries").value_or(std::string()));
    r.entries = e.split(u'\n', Qt::SkipEmptyParts);
    return r;
}

void InstallRecord::remove(const QString& flow)
{
    kv::Registry(recordHive()).deleteKey(s(QLatin1String(installRecordKey) + flow));
}

} // namespace installer
