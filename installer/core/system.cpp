/*
 * Keeps process-wide settings (the system environment, root paths, message handler and rebooter),
 * each replaceable through a setter under one mutex, and builds on them. Identifies the invoking
 * user behind sudo, pkexec or a login session, joins root-relative paths, runs programs
 * synchronously, writes desktop-entry shortcuts, finds the user's XDG folders, reboots and waits.
 * Code that asks about the user or the system goes through systemEnvironment(), so a replacement
 * installed with setSystemEnvironment() changes every later answer.
 */
#include "installer/system.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/registry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace installer {
namespace {

// Guards the replaceable globals below; setters and the copies taken by showMessage and
// RebootWindows lock it.
std::mutex g_mutex;
std::shared_ptr<SystemEnvironment> g_environment;
RootPaths g_roots;
MessageHandler g_messages;
Rebooter g_rebooter;

// A null entry means getpwnam_r or getpwuid_r found no such user, so it becomes nullopt.
std::optional<UserInfo> fromPasswd(const passwd* pw)
{
    if (!pw)
        return std::nullopt;
    return UserInfo{QString::fromLocal8Bit(pw->pw_name), pw->pw_uid, pw->pw_gid, QString::fromLocal8Bit(pw->pw_dir)};
}

// An empty root counts as "/", and leading slashes of the relative part are dropped. For example
// ("", "/etc") gives "/etc", and ("/mnt/x", "usr/") gives "/mnt/x/usr/".
QString joined(const QString& root, const QString& relative)
{
    QString r = root.isEmpty() ? QStringLiteral("/") : root;
    if (!r.endsWith(u'/'))
        r += u'/';
    QString rel = relative;
    while (rel.startsWith(u'/'))
        rel.remove(0, 1);
    return r + rel;
}

} // namespace

// ---- environment ----

QString SystemEnvironment::variable(const char* name) const
{
    const char* v = std::getenv(name);
    return v ? QString::fromLocal8Bit(v) : QString();
}

std::optional<UserInfo> SystemEnvironment::userByName(const QString& name) const
{
    passwd pw{};
    passwd* out = nullptr;
    // A lookup error such as a buffer too small returns nonzero and yields nullopt, as does a
    // missing user (0 with out left null).
    char buf[16384];
    const QByteArray n = name.toLocal8Bit();
    return ::getpwnam_r(n.constData(), &pw, buf, sizeof buf, &out) == 0 ? fromPasswd(out) : std::nullopt;
}

std::optional<UserInfo> SystemEnvironment::userById(uid_t uid) const
{
    passwd pw{};
    passwd* out = nullptr;
    char buf[16384];
    return ::getpwuid_r(uid, &pw, buf, sizeof buf, &out) == 0 ? fromPasswd(out) : std::nullopt;
}

uid_t SystemEnvironment::realUid() const { return ::getuid(); }
uid_t SystemEnvironment::effectiveUid() const { return ::geteuid(); }

std::optional<uid_t> SystemEnvironment::loginUid() const
{
    QFile f(QStringLiteral("/proc/self/loginuid"));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    const qulonglong v = f.readAll().trimmed().toULongLong(&ok);
    if (!ok || v == 4294967295ULL) // not set
        return std::nullopt;
    return uid_t(v);
}

void setSystemEnvironment(std::shared_ptr<SystemEnvironment> environment)
{
    std::lock_guard lock(g_mutex);
    g_environment = std::move(environment);
}

const SystemEnvironment& systemEnvironment()
{
    // Used whenever no replacement has been set.
    static SystemEnvironment real;
    std::lock_guard lock(g_mutex);
    return g_environment ? *g_environment : real;
}

std::optional<UserInfo> invokingUser()
{
    const SystemEnvironment& env = systemEnvironment();
    // The lookup order is SUDO_USER, then PKEXEC_UID, then the login uid, then the real uid. Each
    // step falls through when its user cannot be found, and a non-root process goes straight to
    // the real uid.
    if (env.effectiveUid() == 0) {
        // sudo and pkexec name the user who asked; they are only believed
        // when we do run as root.
        const QString sudoUser = env.variable("SUDO_USER");
        if (!sudoUser.isEmpty())
            if (auto u = env.userByName(sudoUser))
                return u;
        bool ok = false;
        const uint pkexecUid = env.variable("PKEXEC_UID").toUInt(&ok);
        if (ok)
            if (auto u = env.userById(uid_t(pkexecUid)))
                return u;
        if (auto login = env.loginUid())
            if (auto u = env.userById(*login))
                return u;
    }
    return env.userById(env.realUid());
}

std::optional<kv::Account> invokingAccount()
{
    const auto user = invokingUser();
    // There is no account when not running as root, when the invoking user is root itself, or when
    // the home is not absolute.
    if (!user || systemEnvironment().effectiveUid() != 0 || user->uid == 0 || !user->home.startsWith(u'/'))
        return std::nullopt;
    return kv::Account{user->uid, user->gid, QFile::encodeName(user->home).toStdString()};
}

void actForInvokingUser()
{
    kv::Registry::setUserAccount(invokingAccount());
}

QString GetCurrentUserName()
{
    auto u = invokingUser();
    // A missing user or an empty name both give "Unknown".
    return u && !u->name.isEmpty() ? u->name : QStringLiteral("Unknown");
}

QString GetNetworkUserName()
{
    auto u = invokingUser();
    return u ? u->name : QString();
}

// ---- folders ----

void setRootPaths(const RootPaths& paths)
{
    std::lock_guard lock(g_mutex);
    g_roots = paths;
}

const RootPaths& rootPaths()
{
    return g_roots;
}

QString SystemRootDir()
{
    // SystemRootDir always ends in a slash. GetSystemDir below strips trailing slashes but keeps a
    // bare "/".
    QString p = joined(g_roots.root, g_roots.systemRoot);
    return p.endsWith(u'/') ? p : p + u'/';
}

QString GetSystemDir()
{
    QString p = joined(g_roots.root, g_roots.systemDirectory);
    while (p.size() > 1 && p.endsWith(u'/'))
        p.chop(1);
    return p;
}

// ---- messages and starting programs ----

void setMessageHandler(MessageHandler handler)
{
    std::lock_guard lock(g_mutex);
    g_messages = std::move(handler);
}

void showMessage(const QString& text)
{
    // The handler is copied under the lock and called outside it. A handler that sets a handler or
    // shows a message then does not block on the non-recursive mutex.
    MessageHandler h;
    {
        std::lock_guard lock(g_mutex);
        h = g_messages;
    }
    if (h)
        h(text);
    else
        kv::log::error(text.toStdString());
}

ExecResult ExecAndWait(const QString& file, const QStringList& arguments, bool visible, const QString& workingFolder,
                       QString* output)
{
    Q_UNUSED(visible); // programs started here have no console to show or hide
    ExecResult result;
    // Turns an errno into the result's error text, shows it, and returns with started still false.
    auto failed = [&](int err) {
        result.error = QString::fromLocal8Bit(std::strerror(err));
        showMessage(result.error);
        return result;
    };
    const QByteArray path = QFile::encodeName(file);
    struct stat st {};
    // These checks run before QProcess so the error carries the system's reason, for example
    // ENOENT for an empty name or EISDIR for a folder.
    if (file.isEmpty() || ::stat(path.constData(), &st) != 0)
        return failed(file.isEmpty() ? ENOENT : errno);
    if (S_ISDIR(st.st_mode))
        return failed(EISDIR);
    if (!workingFolder.isEmpty() && !QFileInfo(workingFolder).isDir())
        return failed(ENOENT);

    QProcess process;
    // With an output string, stdout and stderr are merged and captured. Otherwise they go to this
    // process's own channels.
    process.setProcessChannelMode(output ? QProcess::MergedChannels : QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ManagedInputChannel);
    // A ".bat" file is handed to /bin/sh as its first argument, so it needs no execute bit, unlike
    // other files.
    if (file.endsWith(QLatin1String(".bat"), Qt::CaseInsensitive)) {
        process.setProgram(QStringLiteral("/bin/sh"));
        process.setArguments(QStringList{file} + arguments);
    } else {
        if (::access(path.constData(), X_OK) != 0)
            return failed(errno);
        process.setProgram(file);
        process.setArguments(arguments);
    }
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);

    QEventLoop loop;
    // The loop ends on finish or on a failed start. Other errors keep it waiting, and a crash
    // still emits finished.
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            loop.quit();
    });
    process.start();
    // A start can fail at once, before any event loop runs.
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart) {
        result.error = process.errorString();
        showMessage(result.error);
        return result;
    }
    // Closing stdin gives the child end-of-file, so it cannot block waiting for input.
    process.closeWriteChannel();
    if (process.state() != QProcess::NotRunning)
        loop.exec();
    if (process.error() == QProcess::FailedToStart) {
        result.error = process.errorString();
        showMessage(result.error);
        return result;
    }
    result.started = true;
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    // A crashed program reports exit code -1.
    result.exitCode = result.crashed ? -1 : process.exitCode();
    // Nothing is read while the loop runs, so the whole merged output is still buffered here.
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return result;
}

// ---- shortcuts ----

QString desktopExec(const QStringList& arguments)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QStringList parts;
    for (const QString& arg : arguments) {
        QString a = arg;
        bool quote = a.isEmpty();
        for (QChar c : a)
            quote = quote || reserved.contains(c);
        if (quote) {
            QString q;
            for (QChar c : a) {
                if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                    q += u'\\';
                q += c;
            }
            a = u'"' + q + u'"';
        }
        a.replace(u'%', QStringLiteral("%%"));
        parts << a;
    }
    // The value is a string: its backslashes are escaped once more.
    return parts.join(u' ').replace(u'\\', QStringLiteral("\\\\"));
}

namespace {

// Code points below 0x20 and DEL count as control characters.
bool hasControl(const QString& s)
{
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    return false;
}

// Backslashes are escaped first, so the backslashes added for \n, \t and \r are not doubled.
QString escapeValue(const QString& s)
{
    QString out = s;
    out.replace(u'\\', QStringLiteral("\\\\"));
    out.replace(u'\n', QStringLiteral("\\n"));
    out.replace(u'\t', QStringLiteral("\\t"));
    out.replace(u'\r', QStringLiteral("\\r"));
    return out;
}

} // namespace

QString CreateShortcut(const QString& target, const QString& folder, const QString& description)
{
    if (folder.isEmpty())
        return {};
    if (hasControl(target)) {
        kv::log::warning("no shortcut for a program path with control characters");
        return {};
    }
    const QFileInfo info(target);
    // A name such as ".hidden" has an empty complete base name, so the whole file name is used.
    // "tool.sh" gives "tool".
    const QString name = info.completeBaseName().isEmpty() ? info.fileName() : info.completeBaseName();
    QString dir = folder;
    while (dir.size() > 1 && dir.endsWith(u'/'))
        dir.chop(1);
    // For example, folder "/x/apps//" with target "/opt/tool.sh" gives "/x/apps/tool.desktop".
    const QString link = dir + u'/' + name + QStringLiteral(".desktop");
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\n");
    text += QStringLiteral("Name=") + escapeValue(name) + u'\n';
    if (!description.isEmpty())
        text += QStringLiteral("Comment=") + escapeValue(description) + u'\n';
    text += QStringLiteral("Exec=") + desktopExec({target}) + u'\n';
    text += QStringLiteral("Path=") + escapeValue(info.absolutePath()) + u'\n';
    text += QStringLiteral("Terminal=false\n");
    // The entry is written through an atomic file write with mode 0644. A failure is logged and
    // yields an empty path.
    kv::WriteResult w = kv::writeFileAtomic(QFile::encodeName(link).toStdString(), text.toUtf8().toStdString(), 0644);
    if (!w) {
        kv::log::error(w.message);
        return {};
    }
    return link;
}

namespace {
/// The invoking user's XDG base folder: @p variable when this process is
/// that user's and it is absolute, else <home>/<fallback>; empty without a home.
QString userBaseDir(const char* variable, const QString& fallback)
{
    const SystemEnvironment& env = systemEnvironment();
    auto user = invokingUser();
    // When this process runs as root for another user, its XDG variables and HOME are root's. The
    // user's passwd home is used instead.
    const bool otherUser = user && user->uid != env.effectiveUid();
    if (!otherUser) {
        const QString xdg = env.variable(variable);
        if (xdg.startsWith(u'/'))
            return xdg;
    }
    QString home = otherUser ? user->home : env.variable("HOME");
    if (home.isEmpty() && user)
        home = user->home;
    // A relative home or a home of "/" gives no folder.
    if (!home.startsWith(u'/') || home == QLatin1String("/"))
        return {};
    return home + u'/' + fallback;
}
} // namespace

QString GetProgramsDir()
{
    const QString base = userBaseDir("XDG_DATA_HOME", QStringLiteral(".local/share"));
    // An empty base stays empty, so callers see that there is no folder rather than a relative
    // path.
    return base.isEmpty() ? base : base + QStringLiteral("/applications");
}

QString GetAutostartDir()
{
    const QString base = userBaseDir("XDG_CONFIG_HOME", QStringLiteral(".config"));
    return base.isEmpty() ? base : base + QStringLiteral("/autostart");
}

// ---- misc ----

QString GetOwnVersion()
{
    return QStringLiteral(KV_INSTALLER_VERSION);
}

void setRebooter(Rebooter rebooter)
{
    std::lock_guard lock(g_mutex);
    g_rebooter = std::move(rebooter);
}

bool RebootWindows(unsigned flags)
{
    Rebooter r;
    {
        std::lock_guard lock(g_mutex);
        r = g_rebooter;
    }
    if (r)
        return r(flags);
    QString verb;
    // The reboot flag wins over shutdown or poweroff. Any other flags run nothing and return
    // false.
    if (flags & EWX_REBOOT)
        verb = QStringLiteral("reboot");
    else if (flags & (EWX_SHUTDOWN | EWX_POWEROFF))
        verb = QStringLiteral("poweroff");
    else
        return false;
    // This is true only when systemctl exits with 0. QProcess::execute returns negative values
    // when the program cannot start or crashes.
    return QProcess::execute(QStringLiteral("systemctl"), {verb}) == 0;
}

void BusyWait(int milliseconds)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // The event loop keeps other events flowing during the wait. The clock is read again after
        // each wait, and any time still left is waited out again.
        const qint64 left = milliseconds - clock.elapsed();
        if (left <= 0)
            return;
        QEventLoop loop;
        QTimer::singleShot(int(left), Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

} // namespace installer
