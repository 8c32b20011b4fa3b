/*
 * Tests the host-facing helpers from installer/system.h: Windows version profiles and their Is...
 * tests, the invoking user and the folders derived from it, finding and ending processes, starting
 * programs and waiting, desktop shortcuts, the trash and a few hooks. The process and exec tests
 * run real programs, copies made by standinCopy of the built kv-standin program under the names
 * the helpers look for, each with a behaviour file beside it. The user, trash and version tests
 * install FakeEnvironment through EnvironmentGuard, whose constructor sets it as the system
 * environment and whose destructor clears it, so the guard must exist before the calls it should
 * affect. Other hooks (version provider, root paths, rebooter, window lookup, message handler) are
 * set inside a test and reset before it ends.
 */
#include "installer/system.h"

#include "kv/atomic_file.h"
#include "kv/test/support.h"
#ifdef KV_HAVE_WINMSG
#include "kv/winmsg.h"
#endif

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace installer;

namespace {

using kv::test::slurp;

// ---- a scripted environment ----

struct FakeEnvironment : SystemEnvironment {
    // Read by variable(); a name not in the map reads as a null QString, like an unset variable.
    std::map<std::string, QString> vars;
    std::vector<UserInfo> users;
    // Both start at 1000, a non-root user; tests set them to 0 to run as root.
    uid_t real = 1000, effective = 1000;
    // Empty means that no login uid is known.
    std::optional<uid_t> login;

    QString variable(const char* name) const override
    {
        auto it = vars.find(name);
        return it == vars.end() ? QString() : it->second;
    }
    // Returns the first user of that name in list order; userById below does the same by uid.
    std::optional<UserInfo> userByName(const QString& name) const override
    {
        for (const auto& u : users)
            if (u.name == name)
                return u;
        return std::nullopt;
    }
    std::optional<UserInfo> userById(uid_t uid) const override
    {
        for (const auto& u : users)
            if (u.uid == uid)
                return u;
        return std::nullopt;
    }
    uid_t realUid() const override { return real; }
    uid_t effectiveUid() const override { return effective; }
    std::optional<uid_t> loginUid() const override { return login; }
};

// Holds the environment by shared_ptr, so it stays alive while installed; the destructor passes
// nullptr so later tests fall back to the default environment.
struct EnvironmentGuard {
    std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
    EnvironmentGuard() { setSystemEnvironment(env); }
    ~EnvironmentGuard() { setSystemEnvironment(nullptr); }
};

// A copy of the stand-in program under an outside program's name.
std::string standinCopy(const std::string& folder, const std::string& name, const std::string& behaviour = "")
{
    // Every copy comes from this one built program; when it cannot be read, an empty path is
    // returned and the callers skip their test.
    const std::string source = kv::test::binDir() + "/kv-standin";
    std::string bytes;
    if (!kv::readFile(source, bytes))
        return {};
    ::mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/" + name;
    // Mode 0755, so the copy can be run under its new name.
    if (!kv::writeFileAtomic(path, bytes, 0755))
        return {};
    // The behaviour text goes into a file named after the copy plus ".standin"; none is written
    // when it is empty, and a failed write is not reported.
    if (!behaviour.empty())
        kv::writeFileAtomic(path + ".standin", behaviour);
    return path;
}

} // namespace

// ---- version ----

struct VersionCase {
    // profile is the name given to versionProfile; the flags are the results expected from the
    // Is... tests for it.
    const char* profile;
    int index;
    bool win95, me, nt, nt5, xp, nt6, wow64;
};

TEST(Version, EveryProfileGivesItsIndexAndTests)
{
    // Several profiles share an index: 2003 and xp-x64 give 7, and 8, 8.1 and linux all give 10.
    const VersionCase cases[] = {
        {"95", 0, true, false, false, false, false, false, false},
        {"98", 1, false, false, false, false, false, false, false},
        {"98se", 2, false, false, false, false, false, false, false},
        {"me", 3, false, true, false, false, false, false, false},
        {"nt4", 4, false, false, true, false, false, false, false},
        {"2000", 5, false, false, true, true, false, false, false},
        {"xp", 6, false, false, true, true, true, false, false},
        {"2003", 7, false, false, true, true, false, false, false},
        {"xp-x64", 7, false, false, true, true, false, false, true},
        {"vista", 8, false, false, true, true, false, true, false},
        {"7-x86", 9, false, false, true, true, false, true, false},
        {"7-x64", 9, false, false, true, true, false, true, true},
        {"8", 10, false, false, true, true, false, true, true},
        {"8.1-x86", 10, false, false, true, true, false, true, false},
        {"8.1-x64", 10, false, false, true, true, false, true, true},
        {"linux", 10, false, false, true, true, false, true, true},
        {"unknown", -1, false, false, false, false, false, false, false},
    };
    // Every profile name needs a row, so adding a profile without one here fails.
    ASSERT_EQ(versionProfileNames().size(), qsizetype(std::size(cases)));
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.profile);
        // Dereferenced at once, so every name in the table must be a known profile.
        const WinVersion v = *versionProfile(c.profile);
        setVersionProvider([v] { return v; });
        EXPECT_EQ(GetWinVersionIndex(), c.index);
        EXPECT_EQ(IsWin95(), c.win95);
        EXPECT_EQ(IsWinME(), c.me);
        EXPECT_EQ(IsWinNT(), c.nt);
        EXPECT_EQ(IsNT5OrLater(), c.nt5);
        EXPECT_EQ(IsWinXP(), c.xp);
        EXPECT_EQ(IsNT6(), c.nt6);
        EXPECT_EQ(IsWow64(), c.wow64);
    }
    WinVersion odd = *versionProfile("98");
    odd.servicePack = "A"; // the second character decides, not the first
    setVersionProvider([odd] { return odd; });
    // So "98" with service pack "A" stays at index 1 and is not taken for 98se.
    EXPECT_EQ(GetWinVersionIndex(), 1);
    odd = *versionProfile("8");
    odd.minor = 4;
    setVersionProvider([odd] { return odd; });
    // Minor version 4 on profile 8's major version matches no index, giving -1.
    EXPECT_EQ(GetWinVersionIndex(), -1);
    odd.wow64 = Wow64::CallFails;
    setVersionProvider([odd] { return odd; });
    // A failing WOW64 query throws instead of answering false.
    EXPECT_THROW(IsWow64(), std::runtime_error);

    // With no provider, the version comes from the environment: the Linux default while
    // KV_INSTALLER_WINDOWS is unset, the named profile once FakeEnvironment's map sets it.
    setVersionProvider({});
    EnvironmentGuard g;
    EXPECT_EQ(GetWinVersionIndex(), 10) << "the Linux default";
    EXPECT_TRUE(IsWow64());
    g.env->vars["KV_INSTALLER_WINDOWS"] = "98se";
    EXPECT_EQ(GetWinVersionIndex(), 2);
}

// ---- users and folders ----

TEST(Users, InvokingUserUnderSudoPkexecAndLogin)
{
    EnvironmentGuard g;
    g.env->users = {{"root", 0, 0, "/root"}, {"alice", 1000, 1000, "/home/alice"}, {"bob", 1001, 1001, "/home/bob"}};
    g.env->vars["HOME"] = "/home/alice";
    // Not root, so the name comes from the real uid 1000.
    EXPECT_EQ(GetCurrentUserName(), "alice");
    // With XDG_DATA_HOME unset the folder is HOME plus .local/share/applications; once set, it is
    // that folder plus applications.
    EXPECT_EQ(GetProgramsDir(), "/home/alice/.local/share/applications");
    g.env->vars["XDG_DATA_HOME"] = "/data/alice";
    EXPECT_EQ(GetProgramsDir(), "/data/alice/applications");

    // Not root: SUDO_USER means nothing.
    g.env->vars["SUDO_USER"] = "bob";
    EXPECT_EQ(GetCurrentUserName(), "alice");

    // Root under sudo: the user who asked, with that user's folders.
    g.env->real = g.env->effective = 0;
    g.env->vars["HOME"] = "/root";
    EXPECT_EQ(GetCurrentUserName(), "bob");
    EXPECT_EQ(GetNetworkUserName(), "bob");
    // bob's folder comes from his user entry, not from HOME, which still says /root.
    EXPECT_EQ(GetProgramsDir(), "/home/bob/.local/share/applications");

    g.env->vars.erase("SUDO_USER");
    // PKEXEC_UID is read as a uid: 1000 gives alice.
    g.env->vars["PKEXEC_UID"] = "1000";
    EXPECT_EQ(GetCurrentUserName(), "alice");
    g.env->vars.erase("PKEXEC_UID");
    // Without sudo or pkexec variables the login uid decides; without that too, the name is
    // root's.
    g.env->login = 1001;
    EXPECT_EQ(GetCurrentUserName(), "bob");
    g.env->login.reset();
    EXPECT_EQ(GetCurrentUserName(), "root");

    // Nobody to be found.
    g.env->users.clear();
    g.env->vars.clear();
    // When no user is found the name is "Unknown", while the network name is empty.
    EXPECT_EQ(GetCurrentUserName(), "Unknown");
    EXPECT_EQ(GetNetworkUserName(), "");
    EXPECT_EQ(GetProgramsDir(), "") << "never the file-system root";
}

TEST(Folders, SystemFoldersUnderTheRoot)
{
    RootPaths p;
    // The root's trailing separator is not doubled: SystemRootDir is the root plus "opt/", and
    // GetSystemDir has no trailing separator.
    p.root = "/tmp/kv-root/";
    setRootPaths(p);
    EXPECT_EQ(SystemRootDir(), "/tmp/kv-root/opt/");
    EXPECT_EQ(GetSystemDir(), "/tmp/kv-root/usr/local/lib/korvellin/system");
    // An empty RootPaths gives the system's own folders.
    setRootPaths(RootPaths{});
    EXPECT_EQ(GetSystemDir(), "/usr/local/lib/korvellin/system");
}

// ---- processes ----

TEST(Processes, KillTaskEndsEveryCopyWhateverItsLetterCase)
{
    // Names of this run only, so that no other test's processes are hit.
    const std::string tag = std::to_string(::getpid());
    // With pid 4321 the name is BRWServer4321.exe.
    const QString server = QString::fromStdString("BRWServer" + tag + ".exe");
    kv::test::TempDir dir("kv-procs");
    // a writes its ready file and stays; b also ignores SIGTERM and differs from a only in folder
    // and letter case; c is another program.
    const std::string a = standinCopy(dir.file("Brimwell"), "BRWServer" + tag + ".exe", "ready=" + dir.file("a") + " stay");
    const std::string b = standinCopy(dir.file("other"), "brwserver" + tag + ".EXE",
                                      "ignore-term ready=" + dir.file("b") + " stay");
    const std::string c = standinCopy(dir.file("Other"), "KDBServer" + tag + ".exe", "ready=" + dir.file("c") + " stay");
    // Only a is checked: all three copies come from the same program, so if a was made the others
    // were too.
    if (a.empty())
        KV_SERVICE_UNAVAILABLE("the stand-in program is not built");
    kv::test::ChildProcess pa, pb, pc;
    ASSERT_TRUE(pa.start({a}));
    ASSERT_TRUE(pb.start({b, "--flag"}));
    ASSERT_TRUE(pc.start({c}));
    // All three are set up (not only forked).
    ASSERT_TRUE(kv::test::waitFor([&] {
        return ::access(dir.file("a").c_str(), F_OK) == 0 && ::access(dir.file("b").c_str(), F_OK) == 0
            && ::access(dir.file("c").c_str(), F_OK) == 0;
    }));
    QStringList list;
    ListProcesses(list);
    EXPECT_TRUE(list.contains(QString::fromStdString(a)));
    // Matching ignores letter case; a name without .exe, or an empty one, matches nothing.
    EXPECT_TRUE(IsProcessRunning(server.toLower()));
    EXPECT_TRUE(IsProcessRunning(QString::fromStdString("KDBSERVER" + tag + ".EXE")));
    EXPECT_FALSE(IsProcessRunning(QString::fromStdString("BRWServer" + tag)));
    EXPECT_FALSE(IsProcessRunning(""));

    // Both copies of the server name are ended, whatever their folder or case, and only they are
    // counted.
    EXPECT_EQ(KillTask(server, 300), 2);
    const int sa = pa.wait(std::chrono::seconds(2));
    const int sb = pb.wait(std::chrono::seconds(2));
    EXPECT_TRUE(WIFSIGNALED(sa) && WTERMSIG(sa) == SIGTERM) << "asked to stop first";
    // b, which ignores SIGTERM, is ended with SIGKILL instead.
    EXPECT_TRUE(WIFSIGNALED(sb) && WTERMSIG(sb) == SIGKILL) << "the copy that ignores SIGTERM is killed";
    EXPECT_TRUE(pc.running()) << "other programs are left alone";

    // The whole path matches too.
    EXPECT_EQ(KillTask(QString::fromStdString(c), 1000), 1);
    EXPECT_GE(pc.wait(std::chrono::seconds(2)), 0);
    // Nothing left to end gives 0.
    EXPECT_EQ(KillTask(server, 100), 0);
}

// ---- starting programs ----

TEST(Exec, WaitsWithTheEventLoopRunningAndRecordsTheRun)
{
    kv::test::TempDir dir("kv-exec");
    // The program stays until a timer of ours, ticking while we wait, ends it.
    const std::string ready = dir.file("ready");
    const std::string prog = standinCopy(dir.file("db"), "KDBConfigurator.exe", "ready=" + ready + " stay");
    if (prog.empty())
        KV_SERVICE_UNAVAILABLE("the stand-in program is not built");
    ::mkdir(dir.file("work").c_str(), 0755);
    // The program writes each run to this log, read at the end of the test.
    const std::string log = dir.file("runs.log");
    ::setenv("KV_STANDIN_LOG", log.c_str(), 1);

    int ticks = 0;
    bool ended = false;
    QTimer timer;
    // The handler runs only while the event loop does; after five ticks, and once the program is
    // ready, it ends the program.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++ticks >= 5 && !ended && ::access(ready.c_str(), F_OK) == 0)
            ended = KillTask(QString::fromStdString(prog)) > 0;
    });
    timer.start(20);
    // The arguments hold a space, a dollar sign and a semicolon; the log check below shows that
    // they reach the program unchanged.
    ExecResult r = ExecAndWait(QString::fromStdString(prog), {"/silent", "two words", "$HOME;ls"}, false,
                               QString::fromStdString(dir.file("work")));
    timer.stop();
    EXPECT_TRUE(r.started);
    // Ended by a signal, the run counts as crashed.
    EXPECT_TRUE(r.crashed) << "ended by the timer's KillTask";
    EXPECT_GE(ticks, 5) << "the event loop ran while waiting";

    // The exit code comes back.
    ASSERT_TRUE(kv::writeFileAtomic(prog + ".standin", "exit=3"));
    r = ExecAndWait(QString::fromStdString(prog), {}, false);
    ::unsetenv("KV_STANDIN_LOG");
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.exitCode, 3);
    const std::string line = slurp(log);
    EXPECT_NE(line.find("\"name\":\"KDBConfigurator.exe\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"/silent\",\"two words\",\"$HOME;ls\"]"), std::string::npos) << line;
    // The working folder passed in is the one the program ran in.
    EXPECT_NE(line.find("\"cwd\":\"" + dir.file("work") + "\""), std::string::npos) << line;
}

TEST(Exec, MissingFileIsReportedAtOnceAndBatRunsThroughTheShell)
{
    kv::test::TempDir dir("kv-exec");
    QStringList shown;
    // Collects every message the helpers show, so the test can count them.
    setMessageHandler([&](const QString& t) { shown << t; });
    QElapsedTimer clock;
    clock.start();
    ExecResult r = ExecAndWait(QString::fromStdString(dir.file("nothing.exe")), {}, true);
    // A missing file must fail at once rather than after a wait.
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_FALSE(r.started);
    // The message is the system's text for a missing file, in the local encoding.
    EXPECT_EQ(shown, QStringList{QString::fromLocal8Bit(std::strerror(ENOENT))});

    // A .bat file runs through the shell even with mode 0644; this script writes its first
    // argument to a file in its working folder and exits with 7.
    ASSERT_TRUE(kv::writeFileAtomic(dir.file("Install.bat"), "echo \"$1\" > \"$(pwd)/ran\"\nexit 7\n", 0644));
    ::mkdir(dir.file("w").c_str(), 0755);
    r = ExecAndWait(QString::fromStdString(dir.file("Install.bat")), {"arg one"}, false,
                    QString::fromStdString(dir.file("w")));
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 7);
    // "arg one" arrives as one argument, in the working folder given.
    EXPECT_EQ(slurp(dir.file("w/ran")), "arg one\n");

    // A file that may not be run is refused the same way.
    ASSERT_TRUE(kv::writeFileAtomic(dir.file("plain.exe"), "data", 0644));
    // Mode 0644 and not a .bat, so not started, and a second message is shown.
    r = ExecAndWait(QString::fromStdString(dir.file("plain.exe")), {}, false);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(shown.size(), 2);
    setMessageHandler({});
}

// ---- shortcuts ----

TEST(Shortcuts, DesktopEntriesAreQuotedAndValid)
{
    EXPECT_EQ(desktopExec({"/opt/Korvellin/Brimwell/BRWServer.exe"}), "/opt/Korvellin/Brimwell/BRWServer.exe");
    // A space makes the whole argument quoted.
    EXPECT_EQ(desktopExec({"/opt/My Cafe/a.exe"}), "\"/opt/My Cafe/a.exe\"");
    // Inside quotes, each of $, ` and " gets two backslashes in front, since the entry's string
    // escaping takes one away.
    EXPECT_EQ(desktopExec({"/opt/$x`y\"z/a.exe"}), "\"/opt/\\\\$x\\\\`y\\\\\"z/a.exe\"");
    // A percent sign is doubled, with no quoting needed.
    EXPECT_EQ(desktopExec({"/opt/100%/a.exe"}), "/opt/100%%/a.exe");
    // A backslash inside quotes becomes four.
    EXPECT_EQ(desktopExec({"/opt/back\\slash"}), "\"/opt/back\\\\\\\\slash\"");

    kv::test::TempDir dir("kv-links");
    // An empty folder gives an empty result.
    EXPECT_EQ(CreateShortcut("/opt/a/BRWServer.exe", "", "Server"), "");
    // A newline in the target is refused and nothing is written, as the next check shows.
    EXPECT_EQ(CreateShortcut("/opt/a/bad\nname.exe", QString::fromStdString(dir.path()), "x"), "");
    EXPECT_TRUE(QDir(QString::fromStdString(dir.path())).isEmpty());

    const QString target = "/opt/Korvellin/My $Cafe (1)/BRWServer.exe";
    const QString link = CreateShortcut(target, QString::fromStdString(dir.path()), "Korvellin Brimwell server");
    // The link is named after the program's file name without extension, plus .desktop.
    EXPECT_EQ(link, QString::fromStdString(dir.file("BRWServer.desktop")));
    const std::string text = slurp(link.toStdString());
    EXPECT_NE(text.find("Exec=\"/opt/Korvellin/My \\\\$Cafe (1)/BRWServer.exe\"\n"), std::string::npos) << text;
    // Path holds the folder as it is, unescaped.
    EXPECT_NE(text.find("Path=/opt/Korvellin/My $Cafe (1)\n"), std::string::npos) << text;
    // Name is the program's name, not the description passed in.
    EXPECT_NE(text.find("Name=BRWServer\n"), std::string::npos) << text;

    const std::string validate = kv::test::findProgram("desktop-file-validate");
    if (validate.empty())
        KV_SERVICE_UNAVAILABLE("desktop-file-validate is not installed");
    std::string out;
    EXPECT_EQ(kv::test::runCommand({validate, link.toStdString()}, &out), 0) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

// ---- trash ----

TEST(Trash, MovesFoldersIntoOurOwnTrash)
{
    kv::test::TempDir dir("kv-trash");
    EnvironmentGuard g;
    // The effective uid is the test's own, so the trash folders are made as the user running it.
    g.env->effective = ::geteuid();
    // The data folder does not exist yet: it is created, not skipped.
    g.env->vars["XDG_DATA_HOME"] = QString::fromStdString(dir.file("home/.local/share"));

    // A missing folder gives false, and nothing is made under the data folder.
    EXPECT_FALSE(DeleteToRecycleBin(QString::fromStdString(dir.file("missing"))));
    EXPECT_NE(::access(dir.file("home").c_str(), F_OK), 0) << "nothing made for a missing folder";

    const std::string cafe = dir.file("opt/Korvellin/Brimwell");
    // The same folder is trashed twice: the second copy is stored as Brimwell.2 beside the first.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(cafe + "/Skins")));
        ASSERT_TRUE(kv::writeFileAtomic(cafe + "/Skins/a.txt", "round " + std::to_string(round)));
        ASSERT_TRUE(DeleteToRecycleBin(QString::fromStdString(cafe)));
        EXPECT_NE(::access(cafe.c_str(), F_OK), 0);
    }
    const std::string trash = dir.file("home/.local/share/Trash");
    EXPECT_EQ(slurp(trash + "/files/Brimwell/Skins/a.txt"), "round 1");
    EXPECT_EQ(slurp(trash + "/files/Brimwell.2/Skins/a.txt"), "round 2");
    const std::string info = slurp(trash + "/info/Brimwell.trashinfo");
    // rfind at position 0 checks that the record starts with the header, the trashed path and the
    // date key.
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + cafe + "\nDeletionDate=", 0), 0u) << info;
    // 13 is the length of "[Trash Info]\n", so Path is the record's second line.
    EXPECT_EQ(slurp(trash + "/info/Brimwell.2.trashinfo").find("Path=" + cafe + "\n"), 13u);
    struct stat st {};
    ASSERT_EQ(::stat(trash.c_str(), &st), 0);
    // The trash folder is made private to its owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    QDir infoDir(QString::fromStdString(trash + "/info"));
    // One record per trashed folder and no temporary file left.
    EXPECT_EQ(infoDir.entryList(QDir::Files | QDir::Hidden).size(), 2) << "no leftover records";

    // A path that needs escaping in the record.
    const std::string odd = dir.file("My Café %");
    ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
    ASSERT_TRUE(DeleteToRecycleBin(QString::fromStdString(odd)));
    // The path in the record is percent-encoded: a space becomes %20, é its two UTF-8 bytes
    // %C3%A9, and % itself %25.
    EXPECT_NE(slurp(trash + "/info/My Café %.trashinfo").find("Path=" + dir.file("My%20Caf%C3%A9%20%25") + "\n"),
              std::string::npos);

    // Paths of up to 255 characters are taken, longer ones refused.
    for (const size_t length : {size_t(255), size_t(256)}) {
        std::string path = dir.file("long");
        // A separator is added when the length reaches 99 and 199, so no part is too long; a
        // trailing separator is replaced so the length stays exact.
        while (path.size() < length)
            path += path.size() % 100 == 99 ? '/' : 'x';
        if (path.back() == '/')
            path.back() = 'y';
        ASSERT_EQ(path.size(), length);
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path)));
        // 255 characters are trashed; 256 are refused and the folder stays.
        EXPECT_EQ(DeleteToRecycleBin(QString::fromStdString(path)), length == 255) << length;
        EXPECT_EQ(::access(path.c_str(), F_OK) == 0, length == 256) << length;
    }
}

// ---- misc ----

TEST(Misc, OwnVersionRebootAndBusyWait)
{
    // Four dot-separated numbers.
    EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+\\.\\d+$").match(GetOwnVersion()).hasMatch());

    unsigned seen = 0;
    // The hook gets the flags passed to RebootWindows, and its result is returned.
    setRebooter([&](unsigned flags) { seen = flags; return true; });
    EXPECT_TRUE(RebootWindows(EWX_REBOOT | EWX_FORCE));
    EXPECT_EQ(seen, unsigned(EWX_REBOOT | EWX_FORCE));
    setRebooter({});
    // With the hook cleared, EWX_LOGOFF is refused.
    EXPECT_FALSE(RebootWindows(EWX_LOGOFF)) << "only reboot and power-off are understood";

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    // Only user CPU time is compared, so time spent sleeping in the wait does not count.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    QElapsedTimer clock;
    clock.start();
    BusyWait(200);
    const qint64 elapsed = clock.elapsed();
    ::getrusage(RUSAGE_SELF, &after);
    timer.stop();
    EXPECT_GE(elapsed, 200);
    // The ticker is due long before the wait ends, so it fires inside the
    // wait however late the loop gets to run.
    EXPECT_GE(ticks, 1) << "other handlers run while waiting";
    // Seconds and microseconds combined into milliseconds: 0 s and 35000 µs give 35.
    const long cpuMs = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000 +
                       (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1000;
    // Under 120 ms of CPU over a wait of at least 200 ms.
    EXPECT_LT(cpuMs, 120) << "the wait does not spin";

    // The lookup hook decides IsWindowOpen: here only "BRWCore" counts as open.
    setWindowLookup([](const QString& t) { return t == "BRWCore"; });
    EXPECT_TRUE(IsWindowOpen("BRWCore"));
    EXPECT_FALSE(IsWindowOpen("BRWMenu"));
    setWindowLookup({});
}

#ifdef KV_HAVE_WINMSG
TEST(Windows, AWindowMessageEndpointCountsAsAnOpenWindow)
{
    kv::test::TempDir dir("kv-winmsg");
    // Endpoints are looked up in this folder; it is reset at the end.
    kv::winmsg::setRuntimeFolder(dir.file("run"));
    ::unsetenv("DISPLAY"); // no X session: only the endpoints answer
    // The pid suffix keeps the name apart from any other run's.
    const std::string name = "BRWCore" + std::to_string(::getpid());
    EXPECT_FALSE(IsWindowOpen(QString::fromStdString(name)));
    {
        kv::winmsg::Endpoint endpoint;
        // While the endpoint is open its name counts as an open window; closing it at the end of
        // the block makes it count as closed.
        ASSERT_TRUE(endpoint.open(name));
        EXPECT_TRUE(IsWindowOpen(QString::fromStdString(name)));
    }
    EXPECT_FALSE(IsWindowOpen(QString::fromStdString(name)));
    kv::winmsg::setRuntimeFolder("");
}
#endif
