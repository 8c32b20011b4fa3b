// Our own freedesktop trash: the folder moves into "files/" of the trash and
// a ".trashinfo" record in "info/" says where it came from. The record is
// made first under an exclusive name, so two removals never share a name.

#include "installer/system.h"

#include "kv/atomic_file.h"
#include "kv/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace installer {
namespace {

// Creates @p path as a folder of ours with mode 0700 when absent; refuses a
// link or a folder of another user.
bool ownFolder(const QString& path, uid_t uid)
{
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0) {
        if (errno != ENOENT || !QDir().mkpath(path))
            return false;
        ::chmod(p.constData(), 0700);
        return ::lstat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// The mount point holding @p path: the highest folder above it on the same
// file system.
QString mountPointOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    QString cur = path;
    for (;;) {
        const QString parent = QFileInfo(cur).absolutePath();
        struct stat pst {};
        if (parent == cur || ::stat(QFile::encodeName(parent).constData(), &pst) != 0 || pst.st_dev != st.st_dev)
            return cur;
        cur = parent;
    }
}

QString homeTrash()
{
    const SystemEnvironment& env = systemEnvironment();
    QString dataHome = env.variable("XDG_DATA_HOME");
    if (!dataHome.startsWith(u'/')) {
        QString home = env.variable("HOME");
        if (!home.startsWith(u'/'))
            if (auto u = env.userById(env.effectiveUid()))
                home = u->home;
        if (!home.startsWith(u'/') || home == QLatin1String("/"))
            return {};
        dataHome = home + QStringLiteral("/.local/share");
    }
    return dataHome + QStringLiteral("/Trash");
}

dev_t deviceOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(-1);
}

bool moveIntoTrash(const QString& folder, const QString& trash, uid_t uid)
{
    if (!ownFolder(trash, uid) || !ownFolder(trash + QStringLiteral("/files"), uid)
        || !ownFolder(trash + QStringLiteral("/info"), uid))
        return false;
    const QString base = QFileInfo(folder).fileName();
    const QString info = QStringLiteral("[Trash Info]\nPath=%1\nDeletionDate=%2\n")
                             .arg(QString::fromLatin1(QUrl::toPercentEncoding(folder, "/")),
                                  QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    const std::string part = QFile::encodeName(trash + QStringLiteral("/info/.") + base + QStringLiteral(".part")).toStdString();
    kv::WriteResult w = kv::writeFileAtomic(part, info.toUtf8().toStdString(), 0600);
    if (!w) {
        kv::log::error(w.message);
        return false;
    }
    bool moved = false;
    for (int n = 1; n < 10000 && !moved; ++n) {
        const QString name = n == 1 ? base : QStringLiteral("%1.%2").arg(base).arg(n);
        const QByteArray infoPath = QFile::encodeName(trash + QStringLiteral("/info/") + name + QStringLiteral(".trashinfo"));
        const QByteArray filesPath = QFile::encodeName(trash + QStringLiteral("/files/") + name);
        struct stat st {};
        if (::lstat(filesPath.constData(), &st) == 0)
            continue;
        if (::link(part.c_str(), infoPath.constData()) != 0) {
            if (errno == EEXIST)
                continue;
            break;
        }
        if (::rename(QFile::encodeName(folder).constData(), filesPath.constData()) == 0) {
            moved = true;
        } else {
            const int err = errno;
            ::unlink(infoPath.constData());
            if (err != EEXIST && err != ENOTEMPTY)
                break;
        }
    }
    ::unlink(part.c_str());
    return moved;
}

} // namespace

namespace {

bool trashAs(const QString& folder, bool filesToo, const QString& home, uid_t uid)
{
    // Like the Windows removal it stands for, a path longer than 255
    // characters is refused.
    if (folder.isEmpty() || folder.size() > 255)
        return false;
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || path == QLatin1String("/"))
        return false;
    if (!S_ISDIR(st.st_mode) && !(filesToo && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))))
        return false;
    // The home trash when the folder is on the home trash's file system,
    // else the trash at the top of the folder's own file system.
    if (!home.isEmpty()) {
        QString existing = home;
        while (deviceOf(existing) == dev_t(-1) && existing.size() > 1)
            existing = QFileInfo(existing).absolutePath();
        // A file's own device number may be its layer's (overlay file
        // systems): the folder holding it tells the file system it moves in.
        const dev_t device = S_ISDIR(st.st_mode) ? st.st_dev : deviceOf(QFileInfo(path).absolutePath());
        if (deviceOf(existing) == device)
            return moveIntoTrash(path, home, uid);
    }
    const QString top = mountPointOf(QFileInfo(path).absolutePath());
    if (top.isEmpty())
        return false;
    const QString trash = (top == QLatin1String("/") ? QString() : top) + QStringLiteral("/.Trash-%1").arg(uid);
    return moveIntoTrash(path, trash, uid);
}

bool trash(const QString& folder, bool filesToo)
{
    return trashAs(folder, filesToo, homeTrash(), systemEnvironment().effectiveUid());
}

} // namespace

bool DeleteToRecycleBin(const QString& folder)
{
    return trash(folder, false);
}

bool MoveToTrash(const QString& path)
{
    return trash(path, true);
}

bool MoveToTrashAs(const QString& path, const std::optional<kv::Account>& account)
{
    if (!account)
        return trash(path, true);
    // Everything below runs with the user's rights: the user can move
    // nothing the user could not move anyway, whatever links lie on the way.
    kv::AsAccount rights(account);
    const QString home = QString::fromStdString(account->home);
    if (!home.startsWith(u'/') || home == QLatin1String("/"))
        return false;
    return trashAs(path, true, home + QStringLiteral("/.local/share/Trash"), account->uid);
}

} // namespace installer
