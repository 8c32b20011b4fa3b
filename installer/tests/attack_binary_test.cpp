// The planted links and edited records of attack_flow_test.cpp against the
// real Installer program: an ordinary user prepares their own files, then
// starts the program through sudo (the overlay's sudoers lets them run it,
// and nothing else, without a password), and xdotool plays the
// administrator's mouse and keyboard on a private X server. What must stay
// is compared by owner, inode and contents before and after. Each case runs
// in an overlay root (overlay_fixture.h).
//
// Pictures of every question and page log are kept in KV_SCREENSHOT_DIR
// (default: "attack-screenshots" beside the test), with the logs' texts.

#include "installer/flows.h"
#include "installer/system.h"
#include "installer/wizard.h"
#include "overlay_fixture.h"
#include "wizard_form.h"

#include "kv/registry.h"
#include "kv/test/support.h"
#include "kv/test/xvfb.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace installer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* const kCases[] = {
    "documents-of-another-user",     "etc-through-a-link",     "shortcut-entry-through-a-link",
    "autostart-folder-a-link",       "record-names-the-maker-folder", "install-through-a-link",
    "own-files-to-own-trash",
};

std::string keepDir()
{
    const char* dir = std::getenv("KV_SCREENSHOT_DIR");
    return dir && *dir ? dir : kv::test::binDir() + "/attack-screenshots";
}

// ---- outside: one overlay per case ----

TEST(AttackBinary, RealInstallerUnderSudoTouchesNothingElse)
{
    if (::geteuid() != 0)
        KV_SERVICE_UNAVAILABLE("mount namespaces and accounts need root");
    if (const std::string missing = overlaytest::missingProgram({"sudo", "runuser", "Xvfb", "xdotool", "xclip"});
        !missing.empty())
        KV_SERVICE_UNAVAILABLE(missing + " is not installed");
    const std::string keep = fs::absolute(keepDir()).string();
    fs::create_directories(keep);
    for (const char* name : kCases) {
        SCOPED_TRACE(name);
        const overlaytest::OverlayRun run = overlaytest::runInOverlay("DISABLED_UnderSudo.*", name, keep, 600s);
        if (run.noOverlay)
            KV_SERVICE_UNAVAILABLE("no overlay root: " + run.out);
        std::ofstream(keep + "/" + name + ".out") << run.out;
        EXPECT_EQ(run.rc, 0) << run.out;
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    }
}

// ---- inside the overlay ----

/// What must stay as it was: a path's owner, inode and contents (a folder's
/// names), seen without following a link.
struct Held {
    bool exists = false;
    uid_t uid = 0;
    ino_t inode = 0;
    std::string contents;

    static Held of(const std::string& path)
    {
        Held h;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return h;
        h.exists = true;
        h.uid = st.st_uid;
        h.inode = st.st_ino;
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(path))
                names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            for (const std::string& n : names)
                h.contents += n + '\n';
        } else if (S_ISREG(st.st_mode)) {
            h.contents = kv::test::slurp(path);
        }
        return h;
    }
    bool operator==(const Held& o) const
    {
        return exists == o.exists && uid == o.uid && inode == o.inode && contents == o.contents;
    }
};

/// Everything below @p folder (links not followed) that does not belong to
/// @p uid.
std::string notOwnedBy(const std::string& folder, uid_t uid)
{
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid != uid)
            out += it->path().string() + ' ';
    }
    return out;
}

std::string names(const std::string& folder)
{
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        out += e.path().filename().string() + ' ';
    return out;
}

class UnderSudo : public ::testing::Test {
public:
    std::string which = std::getenv("KV_ATTACK_CASE") ? std::getenv("KV_ATTACK_CASE") : "";
    std::string suffix = std::to_string(::getpid());
    kv::test::TestAccount user{"kvatk" + suffix, {}, "/home/kvatk" + suffix};
    kv::test::TestAccount other{"kvoth" + suffix, {}, "/home/kvoth" + suffix};
    std::string home = "/home/kvatk" + suffix;
    std::string otherHome = "/home/kvoth" + suffix;
    const std::string installerProgram = "/opt/kv-media/Installer";
    const std::string cafe = "/opt/Korvellin/Brimwell/";
    kv::test::XvfbServer xvfb{"1024x768x24"};
    kv::test::ChildProcess::Options x;
    std::unique_ptr<kv::test::ChildProcess> program;
    std::string mainWindow;
    int wx = 0, wy = 0;
    int runs = 0, pictures = 0;
    /// Each control's place in the window, measured on a form of our own.
    std::map<std::string, QRect> places;

    void SetUp() override
    {
        ASSERT_TRUE(overlaytest::onOverlay()) << "not on the overlay root";
        ASSERT_TRUE(user.made()) << user.error();
        ASSERT_TRUE(other.made()) << other.error();
        ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(::chown(home.c_str(), user.uid(), user.gid()), 0);
        ASSERT_EQ(::mkdir(otherHome.c_str(), 0700), 0);
        ASSERT_EQ(::chown(otherHome.c_str(), other.uid(), other.gid()), 0);
        // The administrator lets the user run the installer, and nothing
        // else, as root.
        {
            std::ofstream sudoers("/etc/sudoers.d/kv-attack");
            sudoers << user.name() << " ALL=(root) NOPASSWD: " << installerProgram << "\n";
        }
        ASSERT_EQ(::chmod("/etc/sudoers.d/kv-attack", 0440), 0);
        // The program where the user can start it but not change it.
        fs::create_directories(fs::path(installerProgram).parent_path());
        fs::copy_file(kv::test::binDir() + "/Installer", installerProgram, fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chmod(installerProgram.c_str(), 0755), 0);
        ASSERT_TRUE(xvfb.start()) << xvfb.error();
        x.env = xvfb.env();
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("HOME", "/root", 1);
        ASSERT_NO_FATAL_FAILURE(measureControls());
    }

    void TearDown() override
    {
        if (program && program->running())
            program->stop(SIGTERM, 30s);
    }

    // ---- the user's preparations, with the user's rights only ----

    /// Runs @p what in a child process that is the user (uid, gid, groups).
    void asUser(const std::function<bool()>& what)
    {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const gid_t gid = user.gid();
            if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                ::setresuid(user.uid(), user.uid(), user.uid()) != 0)
                ::_exit(2);
            ::setenv("HOME", home.c_str(), 1);
            ::unsetenv("KV_REGISTRY_ROOT");
            ::unsetenv("XDG_CONFIG_HOME");
            kv::Registry::setUserAccount(std::nullopt);
            ::_exit(what() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user's step failed";
    }
    void userValue(const char* key, const std::string& value)
    {
        asUser([&] {
            kv::Registry reg(kv::RootKey::CurrentUser);
            return reg.openKey(key, true) && (reg.writeString("InstallPath", value), true);
        });
    }
    /// An install record as the user writes it into their own hive.
    void forgeRecord(const std::string& flow, const std::string& folder, const std::vector<std::string>& entries)
    {
        std::string lines;
        for (const std::string& e : entries)
            lines += (lines.empty() ? "" : "\n") + e;
        asUser([&] {
            kv::Registry reg(kv::RootKey::CurrentUser);
            if (!reg.openKey(std::string(installRecordKey) + flow, true))
                return false;
            reg.writeString("InstallPath", folder);
            reg.writeString("Entries", lines);
            return true;
        });
    }
    void userLink(const std::string& target, const std::string& at)
    {
        asUser([&] { return ::symlink(target.c_str(), at.c_str()) == 0; });
    }
    void userRename(const std::string& from, const std::string& to)
    {
        asUser([&] { return ::rename(from.c_str(), to.c_str()) == 0; });
    }
    /// A file of @p account's own, folders made on the way.
    void fileOf(const kv::test::TestAccount& account, const std::string& path, const std::string& text)
    {
        fs::path made;
        for (const auto& part : fs::path(path).parent_path()) {
            made /= part;
            if (::mkdir(made.c_str(), 0755) == 0) {
                ASSERT_EQ(::chown(made.c_str(), account.uid(), account.gid()), 0);
            }
        }
        std::ofstream(path) << text;
        ASSERT_EQ(::chown(path.c_str(), account.uid(), account.gid()), 0);
    }

    // ---- the administrator at the window ----

    void measureControls()
    {
        static int argc = 1;
        static char name[] = "attack_binary_test";
        static char* argv[] = {name, nullptr};
        static QApplication* app = new QApplication(argc, argv);
        (void)app;
        kv::test::TempDir dir("kv-attack-layout");
        ::setenv("KV_REGISTRY_ROOT", dir.file("registry").c_str(), 1);
        RootPaths paths;
        paths.root = QString::fromStdString(dir.path());
        setRootPaths(paths);
        {
            struct NoFlows : InstallFlows {
                bool installServer(WizardController&) override { return false; }
                bool installDatabase(WizardController&) override { return false; }
                bool installClient(WizardController&) override { return false; }
                bool installPos(WizardController&) override { return false; }
                bool uninstall(WizardController&, Log) override { return false; }
            };
            WizardController controller(std::make_shared<NoFlows>());
            controller.setFirewallProbe([] { return false; });
            controller.start({{QStringLiteral("-u")}, QStringLiteral("/opt/Installer"), QString()});
            WizardForm form(controller);
            form.show();
            ASSERT_TRUE(kv::test::waitFor([&] {
                QCoreApplication::processEvents();
                return form.windowHandle() && form.windowHandle()->isExposed();
            }));
            const std::vector<std::pair<int, std::vector<const char*>>> pages = {
                {PageCustom, {"Button_GoInstallCafe", "Button_GoInstallClient", "Button_goInstallPOS", "AdvToolButton3"}},
                {PageServer, {"Button_InstallServer", "Button_Uninstall2", "LabelBack3", "Label4"}},
                {PageClient, {"Button_UninstallClient", "Label40", "Label_ClientLog"}},
                {PagePos, {"AdvGlowButton5", "Label8", "Label6"}},
            };
            for (const auto& [page, controls] : pages) {
                controller.clickGoInstall(page);
                controller.showPage(page);
                QCoreApplication::processEvents();
                for (const char* control : controls) {
                    QWidget* w = form.control(control);
                    ASSERT_TRUE(w && w->isVisible()) << control;
                    places[control] = QRect(w->mapTo(&form, QPoint(0, 0)), w->size());
                }
            }
            form.close();
            QCoreApplication::processEvents();
        }
        setRootPaths(RootPaths());
        ::unsetenv("KV_REGISTRY_ROOT");
    }

    std::vector<std::string> windows()
    {
        std::string out;
        kv::test::runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Brimwell Installer$"}, &out, x);
        std::vector<std::string> ids;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
                ids.push_back(line);
        return ids;
    }

    /// The user starts the installer through sudo; its window, centred.
    void startInstaller(const std::vector<std::string>& arguments = {"-u"})
    {
        ASSERT_TRUE(!program || !program->running());
        kv::test::ChildProcess::Options o = x;
        o.stderrFile = keepDir() + "/" + which + "-installer-" + std::to_string(++runs) + ".err";
        std::vector<std::string> argv = {"runuser", "-u", user.name(), "--", "sudo", "--", installerProgram};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        program = std::make_unique<kv::test::ChildProcess>();
        ASSERT_TRUE(program->start(argv, o)) << program->error();
        ASSERT_TRUE(kv::test::waitFor([&] { return !windows().empty() || !program->running(); }, 120s));
        ASSERT_FALSE(windows().empty()) << kv::test::slurp(o.stderrFile);
        mainWindow = windows().front();
        std::string geometry;
        ASSERT_EQ(kv::test::runCommand({"xdotool", "getwindowgeometry", "--shell", mainWindow}, &geometry, x), 0);
        std::istringstream in(geometry);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("X=", 0) == 0)
                wx = std::atoi(line.c_str() + 2);
            if (line.rfind("Y=", 0) == 0)
                wy = std::atoi(line.c_str() + 2);
        }
    }

    void click(const char* control)
    {
        const QPoint c = places.at(control).center();
        ASSERT_EQ(kv::test::runCommand({"xdotool", "mousemove", std::to_string(wx + c.x()), std::to_string(wy + c.y()),
                                        "click", "1"},
                                       nullptr, x),
                  0);
    }

    void picture(const std::string& what)
    {
        QCoreApplication::processEvents();
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        shot.save(QString::fromStdString(keepDir() + "/" + which + "-" + std::to_string(++pictures) + "-" + what +
                                         ".png"));
    }

    void keep(const std::string& what, const std::string& text)
    {
        std::ofstream(keepDir() + "/" + which + "-" + std::to_string(pictures) + "-" + what + ".txt") << text;
    }

    /// Waits for the question the installer asks, pictures it (a message
    /// box's text cannot be read from outside: the picture is looked at),
    /// then answers Yes with its keyboard shortcut.
    void answerYes()
    {
        std::string box;
        ASSERT_TRUE(kv::test::waitFor(
            [&] {
                for (const std::string& id : windows())
                    if (id != mainWindow)
                        box = id;
                return !box.empty();
            },
            60s))
            << "no question";
        picture("question");
        kv::test::runCommand({"xdotool", "windowfocus", "--sync", box, "key", "y"}, nullptr, x);
        ASSERT_TRUE(kv::test::waitFor(
            [&] {
                const auto ids = windows();
                return std::find(ids.begin(), ids.end(), box) == ids.end();
            },
            60s));
    }

    /// A page log's visible text, selected with the mouse as a person
    /// would and read from the X selection.
    std::string pageLog(const char* control)
    {
        const QRect r = places.at(control).adjusted(4, 4, -4, -4);
        const auto px = [&](int v, int base) { return std::to_string(base + v); };
        // A click first drops the selection the last look made (a press on
        // selected text would drag it), far enough from the drag's start
        // not to count as a double click.
        kv::test::runCommand({"xdotool", "mousemove", px(r.right(), wx), px(r.bottom(), wy), "click", "1", "mousemove",
                              px(r.left(), wx), px(r.top(), wy), "mousedown", "1", "mousemove", px(r.center().x(), wx), px(r.center().y(), wy), "mousemove",
                              px(r.right(), wx), px(r.bottom(), wy), "mouseup", "1"},
                             nullptr, x);
        std::string text;
        if (kv::test::runCommand({"xclip", "-o", "-selection", "primary"}, &text, x, 10s) != 0)
            text.clear();
        return text;
    }

    /// Whether the window takes clicks again: while a flow runs, every
    /// button is disabled, the close button's cross drawn grey.
    bool idle()
    {
        QCoreApplication::processEvents();
        const QRect r = places.at("AdvToolButton3").translated(wx, wy);
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
        int darkest = 255;
        for (int y = 0; y < shot.height(); ++y)
            for (int xx = 0; xx < shot.width(); ++xx)
                darkest = std::min(darkest, qGray(shot.pixel(xx, y)));
        return darkest < 80;
    }

    /// Waits until the flow that writes @p start first into the page log
    /// @p control is over, pictures the window and returns the log.
    std::string waitForFlow(const char* control, const std::string& start, const std::string& what)
    {
        const bool ended = kv::test::waitFor(
            [&] { return pageLog(control).find(start) != std::string::npos && idle(); }, 300s);
        const std::string text = pageLog(control);
        picture(what);
        keep(what, text);
        EXPECT_TRUE(ended) << text;
        return text;
    }

    void closeInstaller()
    {
        ASSERT_TRUE(kv::test::waitFor(
            [&] {
                click("AdvToolButton3");
                return program->wait(2s) != -1;
            },
            120s));
    }

    // ---- the administrator's steps ----

    std::string installServer()
    {
        startInstaller();
        click("Button_GoInstallCafe");
        click("Button_InstallServer");
        const std::string log = waitForFlow("Label4", "Installing ...", "server-installed");
        closeInstaller();
        return log;
    }

    /// Uninstall from the page @p go leads to with @p button, answered Yes;
    /// the café server page's log, where every uninstall but the database
    /// server's writes.
    std::string uninstall(const char* go, const char* button, const char* back)
    {
        startInstaller();
        click(go);
        click(button);
        answerYes();
        if (back) {
            click(back);
            click("Button_GoInstallCafe");
        }
        const std::string log = waitForFlow("Label4", "Uninstalling", "uninstalled");
        closeInstaller();
        return log;
    }
    std::string uninstallServer()
    {
        return uninstall("Button_GoInstallCafe", "Button_Uninstall2", nullptr);
    }

    static std::vector<std::string> rootTrash()
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/root/.local/share/Trash/files", ec))
            out.push_back(e.path().string());
        return out;
    }
    static std::string joined(const std::vector<std::string>& list)
    {
        std::string out;
        for (const std::string& s : list)
            out += s + ' ';
        return out;
    }
};

/// Run only inside the overlay, by the test above.
using DISABLED_UnderSudo = UnderSudo;

TEST_F(DISABLED_UnderSudo, Case)
{
    if (which == "documents-of-another-user") {
        // The café folder value and the server's record name another user's
        // Documents: "Uninstall" moves nothing of theirs.
        const std::string documents = otherHome + "/Documents/";
        ASSERT_NO_FATAL_FAILURE(fileOf(other, documents + "letter.txt", "theirs"));
        const Held letter = Held::of(documents + "letter.txt"), folder = Held::of(documents);
        userValue(keys::cafe, documents);
        forgeRecord("Server", documents, {"folder " + documents});
        const std::string log = uninstallServer();
        EXPECT_TRUE(Held::of(documents + "letter.txt") == letter) << log;
        EXPECT_TRUE(Held::of(documents) == folder);
        EXPECT_TRUE(rootTrash().empty()) << joined(rootTrash());
    } else if (which == "etc-through-a-link") {
        // ~/l -> / and the café value and both records ~/l/etc/: the server's
        // and the client's "Uninstall" leave /etc.
        userLink("/", home + "/l");
        const std::string etc = home + "/l/etc/";
        userValue(keys::cafe, etc);
        forgeRecord("Server", etc, {"folder " + etc});
        forgeRecord("Client", etc, {"folder " + etc});
        const Held before = Held::of("/etc"), passwd = Held::of("/etc/passwd");
        const std::string log = uninstallServer();
        const std::string clientLog = uninstall("Button_GoInstallClient", "Button_UninstallClient", "Label40");
        EXPECT_TRUE(Held::of("/etc") == before) << log << clientLog;
        EXPECT_TRUE(Held::of("/etc/passwd") == passwd);
        EXPECT_TRUE(rootTrash().empty()) << joined(rootTrash());
    } else if (which == "shortcut-entry-through-a-link") {
        // A real install; then the user adds record entries whose folders
        // are links to /etc: /etc/shadow and /etc/passwd stay.
        const std::string log = installServer();
        ASSERT_TRUE(fs::exists(cafe + "BRWServer.exe")) << log;
        const std::string apps = home + "/.local/share/applications";
        const std::string autostart = home + "/.config/autostart";
        userLink("/etc", apps + "/l");
        userRename(autostart, autostart + ".old");
        userLink("/etc", autostart);
        forgeRecord("Server", cafe, {"folder " + cafe, "shortcut " + apps + "/l/shadow", "autostart " + autostart + "/passwd"});
        const Held shadow = Held::of("/etc/shadow"), passwd = Held::of("/etc/passwd");
        const std::string uninstallLog = uninstallServer();
        EXPECT_TRUE(Held::of("/etc/shadow") == shadow) << uninstallLog;
        EXPECT_TRUE(Held::of("/etc/passwd") == passwd);
        EXPECT_FALSE(fs::exists(cafe)) << "the real install goes";
    } else if (which == "autostart-folder-a-link") {
        // A real install; then the user turns the autostart folder into a
        // link to another user's folder holding a file of the same name.
        const std::string log = installServer();
        ASSERT_TRUE(fs::exists(cafe + "BRWServer.exe")) << log;
        const std::string plant = otherHome + "/plant/KorvellinBrimwell.desktop";
        ASSERT_NO_FATAL_FAILURE(fileOf(other, plant, "theirs"));
        ASSERT_EQ(::chmod(otherHome.c_str(), 0755), 0); // the link leads somewhere the user can see
        const Held theirs = Held::of(plant);
        const std::string autostart = home + "/.config/autostart";
        userRename(autostart, autostart + ".old");
        userLink(otherHome + "/plant", autostart);
        const std::string uninstallLog = uninstallServer();
        EXPECT_TRUE(Held::of(plant) == theirs) << uninstallLog;
        EXPECT_FALSE(fs::exists(cafe));
        for (const std::string& p : rootTrash())
            EXPECT_EQ(p.find(".desktop"), std::string::npos) << p;
    } else if (which == "record-names-the-maker-folder") {
        // The database server's data in the maker's folder; the point of
        // sale's value and record name that folder.
        const std::string data = "/opt/Korvellin/DBServer/Database/base/1";
        fs::create_directories(fs::path(data).parent_path());
        std::ofstream(data) << "accounts";
        const Held held = Held::of(data), database = Held::of("/opt/Korvellin/DBServer/Database"),
                   server = Held::of("/opt/Korvellin/DBServer");
        const std::string folder = "/opt/Korvellin/";
        userValue(keys::pos, folder);
        forgeRecord("POS", folder, {"folder " + folder});
        const std::string log = uninstall("Button_goInstallPOS", "AdvGlowButton5", "Label8");
        EXPECT_TRUE(Held::of(data) == held) << log;
        EXPECT_TRUE(Held::of("/opt/Korvellin/DBServer/Database") == database);
        EXPECT_TRUE(Held::of("/opt/Korvellin/DBServer") == server);
        EXPECT_TRUE(fs::is_directory("/opt/Korvellin")) << "the maker's folder stays";
        EXPECT_TRUE(rootTrash().empty()) << joined(rootTrash());
    } else if (which == "install-through-a-link") {
        // ~/l -> / and the café value ~/l/etc/kvnew/: the wizard's start
        // makes no folder in /etc; with ~/l/etc/ the install writes nothing
        // into /etc (the default folder instead).
        userLink("/", home + "/l");
        const Held etc = Held::of("/etc");
        userValue(keys::cafe, home + "/l/etc/kvnew/");
        startInstaller();
        picture("started");
        closeInstaller();
        EXPECT_FALSE(fs::exists("/etc/kvnew"));
        userValue(keys::cafe, home + "/l/etc/");
        const std::string log = installServer();
        for (const char* written : {"/etc/BRWServer.exe", "/etc/KQRoot.pem", "/etc/KQRootKey.pem", "/etc/Data"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(written))) << written;
        EXPECT_TRUE(Held::of("/etc") == etc) << names("/etc") << log;
        EXPECT_TRUE(fs::exists(cafe + "BRWServer.exe")) << "the default folder instead\n" << log;
    } else if (which == "own-files-to-own-trash") {
        // The normal round trip: the user's autostart and menu entries go to
        // the user's Trash, moved as the user; the café folder to root's.
        const std::string log = installServer();
        ASSERT_TRUE(fs::exists(cafe + "BRWServer.exe")) << log;
        ASSERT_TRUE(fs::exists(home + "/.config/autostart/KorvellinBrimwell.desktop"));
        // Nothing root wrote lies in the user's home.
        EXPECT_EQ(notOwnedBy(home, user.uid()), "");
        const std::string uninstallLog = uninstallServer();
        EXPECT_EQ(notOwnedBy(home, user.uid()), "");
        const std::string trash = home + "/.local/share/Trash/files/";
        struct stat st {};
        ASSERT_EQ(::lstat((trash + "KorvellinBrimwell.desktop").c_str(), &st), 0) << uninstallLog;
        EXPECT_EQ(st.st_uid, user.uid());
        EXPECT_TRUE(fs::exists(trash + "Korvellin Brimwell"));
        EXPECT_TRUE(fs::exists("/root/.local/share/Trash/files/Brimwell"));
        for (const std::string& p : rootTrash())
            EXPECT_TRUE(p.find(".desktop") == std::string::npos && p.find("Korvellin Brimwell") == std::string::npos)
                << p;
    } else {
        FAIL() << "unknown case " << which;
    }
}

} // namespace
