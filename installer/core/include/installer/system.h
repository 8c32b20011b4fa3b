#pragma once
// Small stateless helpers over the system that the installer's flows share:
// the emulated Windows version, processes, starting a program and waiting,
// shortcuts, the trash, user names, the own version, the reboot, a wait that
// keeps the event loop running, and the window lookup.
//
// Every effect that tests must steer goes through a seam set here: the
// version provider, the system environment (variables, user database), the
// folder roots, the rebooter, the message shown to the operator and the
// window lookup.

#include "kv/account.h"
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace installer {

// ---- Windows version ----

enum class Platform { Windows9x, NT, Other };
enum class Wow64 { Missing, No, Yes, CallFails };

/// The version record a Windows program would read about its system.
struct WinVersion {
    bool ok = true;          ///< false: the version query failed
    Platform platform = Platform::NT;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;
    QString servicePack;     ///< " A" on Windows 98 Second Edition
    Wow64 wow64 = Wow64::Missing;
};

/// Named profiles: "95", "98", "98se", "me", "nt4", "2000", "xp", "2003",
/// "xp-x64", "vista", "7-x86", "7-x64", "8", "8.1-x86", "8.1-x64", "linux",
/// "unknown" (the query fails).
std::optional<WinVersion> versionProfile(const QString& name);
QStringList versionProfileNames();

/// The version every test below reads. The default takes the profile named
/// by KV_INSTALLER_WINDOWS, else "linux": NT 6.2 under WOW64, what current
/// 64-bit Windows reports to a 32-bit program without a compatibility list.
using VersionProvider = std::function<WinVersion()>;
void setVersionProvider(VersionProvider provider); ///< empty restores the default
WinVersion currentVersion();

int GetWinVersionIndex(); ///< 0..10, -1 unknown
bool IsWin95();
bool IsWinME();
bool IsWinNT();
bool IsNT5OrLater();
bool IsWinXP();
bool IsNT6();
/// Throws std::runtime_error("Bad process handle") when the query fails.
bool IsWow64();

// ---- Folders ----

/// Where the installer's folders are: @c root is the file-system root ("/"
/// in production, a temporary folder in tests); @c systemRoot stands for the
/// Windows drive "C:\"; @c systemDirectory for the Windows system folder.
/// The last two are relative to @c root.
struct RootPaths {
    QString root = QStringLiteral("/");
    QString systemRoot = QStringLiteral("opt");
    QString systemDirectory = QStringLiteral("usr/local/lib/korvellin/system");
};
void setRootPaths(const RootPaths& paths);
const RootPaths& rootPaths();
QString SystemRootDir();  ///< the "C:\" folder, with a trailing '/'
QString GetSystemDir();   ///< without a trailing '/'
/// Why root may not write or remove @p path: a link on its way, or a file or
/// folder on its way (below the root prefix) that is not owned by root or
/// this user, or that group or others can write. Every component is opened
/// without following links, so what is checked is the real path; a part
/// that does not exist yet ends the walk. Empty when it is safe.
QString pathTrustProblem(const QString& path);

// ---- Environment and users ----

struct UserInfo {
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;
    QString home;
};

/// The process's view of its environment; tests replace it.
class SystemEnvironment {
public:
    virtual ~SystemEnvironment() = default;
    virtual QString variable(const char* name) const;
    virtual std::optional<UserInfo> userByName(const QString& name) const;
    virtual std::optional<UserInfo> userById(uid_t uid) const;
    virtual uid_t realUid() const;
    virtual uid_t effectiveUid() const;
    virtual std::optional<uid_t> loginUid() const; ///< /proc/self/loginuid when set
};
void setSystemEnvironment(std::shared_ptr<SystemEnvironment> environment); ///< null restores the default
const SystemEnvironment& systemEnvironment();

/// The user who started the installer: under sudo or pkexec (running as
/// root) the invoking user, else the login user, else the real user.
std::optional<UserInfo> invokingUser();
/// The invoking user's account while the installer runs as root for another
/// user (sudo, pkexec): per-user effects are made with that account's rights
/// (kv::AsAccount). nullopt when the installer acts for itself.
std::optional<kv::Account> invokingAccount();
/// Makes the current user's registry hive the invoking user's, used with
/// that user's rights (kv::Registry::setUserAccount); nothing when the
/// installer acts for itself.
void actForInvokingUser();
QString GetCurrentUserName();  ///< "Unknown" when no user is found
QString GetNetworkUserName();  ///< empty when no user is found

// ---- Processes ----

/// Adds the executable path of every running process (argv[0] when the
/// executable cannot be read).
void ListProcesses(QStringList& list);
/// True when a process's executable file name (or argv[0]'s) equals
/// @p name, ignoring case.
bool IsProcessRunning(const QString& name);
/// Ends every process whose executable (file name or whole path, ignoring
/// case) is @p name: SIGTERM, up to @p graceMs for them to go, then
/// SIGKILL, and waits until they have ended. Never ends this process.
/// Returns how many processes matched.
int KillTask(const QString& name, int graceMs = 3000);

// ---- Starting programs ----

struct ExecResult {
    bool started = false;
    int exitCode = -1;     ///< when started and ended normally
    bool crashed = false;  ///< ended by a signal
    QString error;         ///< why it did not start
};

/// Starts @p file with @p arguments (an argument list; never a shell
/// command line) in @p workingFolder (empty: the current folder) and waits
/// for it to end while the event loop keeps running. "*.bat" files run
/// through /bin/sh. When it cannot start, the system's text for the error
/// is shown to the operator and returned.
/// With @p output, what the program writes (standard output and error)
/// is returned there instead of going to the installer's own.
ExecResult ExecAndWait(const QString& file, const QStringList& arguments, bool visible,
                       const QString& workingFolder = {}, QString* output = nullptr);

/// How messages reach the operator; the default writes them to the log.
using MessageHandler = std::function<void(const QString& text)>;
void setMessageHandler(MessageHandler handler); ///< empty restores the default
void showMessage(const QString& text);

// ---- Shortcuts ----

/// Writes "<folder>/<target's base name>.desktop" starting @p target in its
/// own folder, and returns its path; empty (and nothing written) when the
/// folder is empty or the target holds control characters.
QString CreateShortcut(const QString& target, const QString& folder, const QString& description);
/// The invoking user's applications folder ($XDG_DATA_HOME/applications),
/// empty when no home folder can be found. Nothing is created.
QString GetProgramsDir();
/// The invoking user's autostart folder ($XDG_CONFIG_HOME/autostart), empty
/// when no home folder can be found. Nothing is created.
QString GetAutostartDir();
/// Exec= value for @p arguments, quoted and escaped for a desktop entry.
QString desktopExec(const QStringList& arguments);

// ---- Trash ----

/// Moves @p folder into the effective user's freedesktop trash (the home
/// trash, or "<mount>/.Trash-<uid>" when the folder is on another file
/// system) with its ".trashinfo" record. False when the folder does not
/// exist, its path is longer than 255 characters, or it cannot be moved;
/// nothing is asked or shown.
bool DeleteToRecycleBin(const QString& folder);
/// The same for a file or link as well as a folder.
bool MoveToTrash(const QString& path);
/// Moves a user's own file or folder (autostart and menu entries) with that
/// user's rights into that user's home trash ("<home>/.local/share/Trash",
/// or "<mount>/.Trash-<uid>" on another file system); MoveToTrash without an
/// account.
bool MoveToTrashAs(const QString& path, const std::optional<kv::Account>& account);

// ---- Misc ----

/// "major.minor.release.build" of this program.
QString GetOwnVersion();

/// ExitWindowsEx flags understood by RebootWindows.
enum : unsigned { EWX_LOGOFF = 0, EWX_SHUTDOWN = 1, EWX_REBOOT = 2, EWX_FORCE = 4, EWX_POWEROFF = 8 };
using Rebooter = std::function<bool(unsigned flags)>;
void setRebooter(Rebooter rebooter); ///< empty restores the default (systemctl)
/// True when the system accepted the request.
bool RebootWindows(unsigned flags);

/// Returns after @p milliseconds, running the event loop meanwhile (so
/// other handlers may run, as they may while a program is awaited).
void BusyWait(int milliseconds);

/// True when a top-level window with this title exists (titles are cut to
/// 32 characters): a window-message endpoint of that name, or an X window
/// of the session whose title matches without regard to case.
bool IsWindowOpen(const QString& title);
using WindowLookup = std::function<bool(const QString& title)>;
void setWindowLookup(WindowLookup lookup); ///< empty restores the default

} // namespace installer
