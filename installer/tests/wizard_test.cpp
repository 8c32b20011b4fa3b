// The wizard's controller against a temporary root and registry: start-up,
// version caption, navigation, skin chooser, folder values, the express
// flows over scripted installs, the automatic-logon panel with the
// display-manager file, Run and Reboot, and the root decision.

#include "installer/system.h"
#include "installer/wizard.h"

#include "kv/atomic_file.h"
#include "kv/registry.h"
#include "kv/test/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace installer;

namespace {

// Reports four accounts and treats every other name as unknown. The autologon tests accept kiosk
// (uid 1001) and expect root, daemon and nobody to be refused by uid even though they exist.
struct Users : SystemEnvironment {
    std::optional<UserInfo> userByName(const QString& name) const override
    {
        if (name == QLatin1String("kiosk"))
            return UserInfo{name, 1001, 1001, QStringLiteral("/home/kiosk")};
        if (name == QLatin1String("root"))
            return UserInfo{name, 0, 0, QStringLiteral("/root")};
        if (name == QLatin1String("daemon"))
            return UserInfo{name, 1, 1, QStringLiteral("/usr/sbin")};
        if (name == QLatin1String("nobody"))
            return UserInfo{name, 65534, 65534, QStringLiteral("/nonexistent")};
        return std::nullopt;
    }
};

/// Scripted installs: each reports what the test asks and records the call.
struct ScriptedFlows : InstallFlows {
    // Each flag is the result the matching install returns; all start as success, and tests flip
    // them to script a failure.
    bool server = true, database = true, client = true, pos = true;
    // Names of the installs in call order. The express tests compare this with the flow they
    // expect.
    QStringList calls;
    // Runs inside every scripted install while the controller is still in its flow. Tests use it
    // to read state mid-install or to try to start more work.
    std::function<void(WizardController&)> during;
    // Records the call first and then runs the hook, so a nested attempt started from the hook
    // shows up after the name of the install that is running.
    bool step(WizardController& w, const char* name, bool result)
    {
        calls << QString::fromLatin1(name);
        if (during)
            during(w);
        return result;
    }
    bool installServer(WizardController& w) override { return step(w, "server", server); }
    bool installDatabase(WizardController& w) override { return step(w, "database", database); }
    bool installClient(WizardController& w) override { return step(w, "client", client); }
    bool installPos(WizardController& w) override { return step(w, "pos", pos); }
    // Uninstall has no flag and always succeeds.
    bool uninstall(WizardController& w, Log) override { return step(w, "uninstall", true); }
};

// Each test gets a new temporary folder that serves both as the file-system root and as the
// registry's backing file, so stored folders and keys never leak between tests.
class Wizard : public ::testing::Test {
protected:
    kv::test::TempDir dir{"kv-wizard"};
    QString root = QString::fromStdString(dir.path());
    // Shared with every controller that start() makes, so the test can change results and read
    // calls across restarts.
    std::shared_ptr<ScriptedFlows> flows = std::make_shared<ScriptedFlows>();
    std::unique_ptr<WizardController> wizard;

    // The environment variables are set before any controller exists, so the registry the
    // controller opens is the file in the temporary folder.
    void SetUp() override
    {
        ::setenv("KV_REGISTRY_ROOT", dir.file("registry").c_str(), 1);
        ::setenv("KV_INSTALLER_WINDOWS", "linux", 1);
        RootPaths paths;
        paths.root = root;
        setRootPaths(paths);
        // The café folder is created one level deep only, so its parent must exist here for the
        // first-start test to find it made.
        QDir(root).mkpath(QStringLiteral("opt/Korvellin"));
        // The autologon tests need this folder; the LightDM test removes it to show that nothing
        // is written then.
        QDir(root).mkpath(QStringLiteral("etc/lightdm"));
        setSystemEnvironment(std::make_shared<Users>());
        // Records the reboot flags in place of a real reboot and reports success.
        setRebooter([this](unsigned flags) {
            rebootFlags = flags;
            return true;
        });
    }
    // The root paths, environment, rebooter and version provider are process-wide settings, so
    // each is reset for the tests that follow.
    void TearDown() override
    {
        ::unsetenv("KV_REGISTRY_ROOT");
        setRootPaths(RootPaths());
        setSystemEnvironment(nullptr);
        setRebooter(nullptr);
        setVersionProvider(nullptr);
    }

    // Builds a new controller each time, dropping the previous one. A second call acts as a second
    // start that reads back what the first one stored. The firewall probe reads the fixture's flag
    // when it is called, not when it is set.
    WizardController& start(const QStringList& args = {}, const QString& version = QStringLiteral("8.0.8.0"))
    {
        wizard = std::make_unique<WizardController>(flows);
        wizard->setAutologonPause(0);
        wizard->setFirewallProbe([this] { return firewall; });
        wizard->setLauncher([this](const QString& program, const QString& folder) {
            launched << program + QLatin1Char('|') + folder;
            return true;
        });
        // The installer path contains a space so that the quoting of the uninstall command can be
        // checked.
        wizard->start({args, QStringLiteral("/opt/my installer/Installer"), version});
        return *wizard;
    }

    // Returns different markers for a missing key and a missing value, so a test can tell which of
    // the two is absent.
    static std::string value(const char* key, const char* name)
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        if (!reg.openKeyReadOnly(key))
            return "<no key>";
        return reg.tryReadString(name).value_or("<absent>");
    }
    // A path under the test root's opt folder, as the defaults are laid out.
    QString c(const QString& rest) const { return root + QStringLiteral("/opt/") + rest; }

    bool firewall = true;
    unsigned rebootFlags = 0;
    QStringList launched;
};

TEST_F(Wizard, FirstStartWritesDefaultsKeysAndUninstallEntry)
{
    WizardController& w = start();
    EXPECT_EQ(w.page(), PageLicence);
    EXPECT_FALSE(w.nextEnabled());
    EXPECT_TRUE(w.checkNo());
    // Default install paths end with a separator.
    EXPECT_EQ(value(keys::cafe, "InstallPath"), c("Korvellin/Brimwell/").toStdString());
    EXPECT_EQ(value(keys::dbServer, "InstallPath"), c("Korvellin/DBServer/").toStdString());
    EXPECT_EQ(value(keys::pos, "InstallPath"), c("Korvellin/POS/").toStdString());
    EXPECT_EQ(w.folder(Folder::Cafe), c("Korvellin/Brimwell/"));
    // No value named x is ever written, so this only checks that each key was created.
    for (const char* key : {keys::run, keys::printAgent, keys::protection})
        EXPECT_NE(value(key, "x"), "<no key>") << key;
    // The path is quoted because of its space, and -u makes a later start open the custom page.
    EXPECT_EQ(value(keys::uninstall, "UninstallString"), "\"/opt/my installer/Installer\" -u");
    EXPECT_EQ(value(keys::uninstall, "DisplayName"), "Korvellin Brimwell");
    EXPECT_EQ(value(keys::uninstall, "Publisher"), "Korvellin");
    EXPECT_FALSE(value(keys::uninstall, "URLInfoAbout").empty());
    // The café folder is made, one level only.
    EXPECT_TRUE(QFileInfo(c("Korvellin/Brimwell")).isDir());
    EXPECT_TRUE(w.firewallAvailable());
    EXPECT_FALSE(w.windows9x());
}

// An empty result from editFolder means the text was accepted and stored.
TEST_F(Wizard, SecondStartKeepsChosenFoldersAndParentlessCafeFolderIsNotMade)
{
    start();
    const QString chosen = root + QStringLiteral("/srv/cafe");
    EXPECT_EQ(wizard->editFolder(Folder::Cafe, chosen), QString());
    WizardController& w = start();
    EXPECT_EQ(w.folder(Folder::Cafe), chosen + QLatin1Char('/'));
    // The root has no srv folder, so the café folder is stored but not created.
    EXPECT_FALSE(QFileInfo::exists(chosen)) << "parent missing: nothing is created";
}

// Only an exact lowercase -u as the first argument opens the custom page. An exact lowercase
// -autoupdate is recognised either first or after -u, and any other case or spelling of either is
// ignored.
TEST_F(Wizard, CommandLineTable)
{
    struct Case {
        QStringList args;
        int page;
        bool autoUpdate;
    } cases[] = {
        {{}, PageLicence, false},
        {{QStringLiteral("-u")}, PageCustom, false},
        {{QStringLiteral("-u"), QStringLiteral("-autoupdate")}, PageCustom, true},
        {{QStringLiteral("-U")}, PageLicence, false},
        {{QStringLiteral("/u")}, PageLicence, false},
        {{QStringLiteral("x"), QStringLiteral("-u")}, PageLicence, false},
        {{QStringLiteral("-autoupdate")}, PageLicence, true},
        {{QStringLiteral("-AUTOUPDATE")}, PageLicence, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args.join(QLatin1Char(' ')).toStdString());
        WizardController& w = start(k.args);
        EXPECT_EQ(w.page(), k.page);
        EXPECT_EQ(w.autoUpdateRequested(), k.autoUpdate);
    }
}

TEST_F(Wizard, VersionCaptionCutsOneTrailingZero)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("8.0.8.0"), QStringLiteral("V8.0.8<")},
        {QStringLiteral("8.1.0.0"), QStringLiteral("V8.1.0<")},
        {QStringLiteral("8.1.2.3"), QStringLiteral("V8.1.2.3<")},
        {QString(), QStringLiteral("V1.0.0<")}, // the build's own version
    };
    for (const auto& [version, shown] : cases) {
        SCOPED_TRACE(version.toStdString());
        const QString html = start({}, version).statusHtml();
        EXPECT_TRUE(html.startsWith(QStringLiteral("<P align=\"center\">Korvellin Brimwell  V"))) << html.toStdString();
        EXPECT_TRUE(html.contains(shown)) << html.toStdString();
    }
    // Called directly with an empty string, versionCaption prints a bare V with no fallback.
    EXPECT_EQ(versionCaption(QString()), QStringLiteral("<P align=\"center\">Korvellin Brimwell  V</P>"));
}

// The yes and no boxes mirror each other, and Next is enabled only while yes is ticked. Clearing
// no ticks yes.
TEST_F(Wizard, LicenceBoxesAndNavigation)
{
    WizardController& w = start();
    w.clickNext();
    EXPECT_EQ(w.page(), PageLicence) << "Next is disabled until the licence is accepted";
    w.clickCheckYes(true);
    EXPECT_TRUE(w.nextEnabled());
    EXPECT_FALSE(w.checkNo());
    w.clickCheckYes(false);
    EXPECT_FALSE(w.nextEnabled());
    EXPECT_TRUE(w.checkNo());
    w.clickCheckNo(false);
    EXPECT_TRUE(w.checkYes());
    w.clickNext();
    EXPECT_EQ(w.page(), PageChoose);
    w.clickCustomInstall();
    EXPECT_EQ(w.page(), PageCustom);
    // Each install page's back link returns to the custom page.
    for (int page : {PageServer, PageDatabase, PagePos}) {
        w.clickGoInstall(page);
        EXPECT_EQ(w.page(), page);
        w.clickBackToCustom();
        EXPECT_EQ(w.page(), PageCustom);
    }
    w.clickBackToChoose();
    w.clickUninstallLink();
    EXPECT_EQ(w.page(), PageUninstall);
}

// The version provider fixes the reported system profile before each start. Of the three profiles,
// only linux shows the shell box, and it starts ticked there.
TEST_F(Wizard, ShellBoxShownOnlyForTheWindows8Row)
{
    for (const auto& [profile, shown] : {std::pair{"linux", true}, std::pair{"7-x64", false}, std::pair{"xp", false}}) {
        SCOPED_TRACE(profile);
        // Dereferencing assumes versionProfile knows each of the three names.
        setVersionProvider([p = QString::fromLatin1(profile)] { return *versionProfile(p); });
        WizardController& w = start();
        w.clickGoInstallClient();
        EXPECT_EQ(w.page(), PageClient);
        EXPECT_EQ(w.shellBoxVisible(), shown);
        EXPECT_EQ(w.shellBoxTicked(), shown);
    }
}

// Every click stores the new skin name at once. Fifteen Next clicks from 2 end at 20, not 17, so
// the index moves by more than one per click and is held at 20. Entering the preview shows the
// picture after the skin's own, and leaving it goes back.
TEST_F(Wizard, SkinChooserStopsAtBothEndsAndWritesEachStep)
{
    WizardController& w = start();
    w.clickSkinPrev();
    EXPECT_EQ(w.skinName(), QStringLiteral("Clean"));
    EXPECT_EQ(value(keys::cafe, "ClientSkin"), "Clean");
    w.clickSkinNext();
    EXPECT_EQ(w.skinIndex(), 2);
    EXPECT_EQ(value(keys::cafe, "ClientSkin"), "Counter");
    EXPECT_EQ(w.clientDescription(), QStringLiteral("Client login screen - Counter skin"));
    for (int i = 0; i < 15; ++i)
        w.clickSkinNext();
    EXPECT_EQ(w.skinIndex(), 20);
    EXPECT_EQ(w.skinName(), QStringLiteral("Quad"));
    EXPECT_EQ(value(keys::cafe, "ClientSkin"), "Quad");
    w.previewEnter();
    EXPECT_EQ(w.previewImage(), 21);
    EXPECT_EQ(w.clientDescription(), QStringLiteral("Client menu interface - Quad skin"));
    w.previewLeave();
    EXPECT_EQ(w.previewImage(), 20);
}

// The timer runs for seven seconds and then restores the default client description; after one
// timeout it is no longer active.
TEST_F(Wizard, RollTimerRunsSevenSecondsThenRestoresTheText)
{
    WizardController& w = start();
    EXPECT_EQ(w.rollTimer().interval(), 7000);
    EXPECT_TRUE(w.rollTimer().isActive());
    w.clickSkinNext();
    EXPECT_NE(w.clientDescription(), QStringLiteral("Install on computers you wish to control"));
    // Fire it without waiting seven seconds.
    QMetaObject::invokeMethod(&w.rollTimer(), "timeout", Qt::DirectConnection);
    EXPECT_FALSE(w.rollTimer().isActive());
    EXPECT_EQ(w.clientDescription(), QStringLiteral("Install on computers you wish to control"));
}

// Refused texts include relative and empty paths, the root and its bare top folders, system
// folders and their subfolders, a home folder itself, .. parts and an embedded newline. Subfolders
// of a home folder or of a new top folder are accepted. The order matters: the last accepted text
// in the table sets the expected final value.
TEST_F(Wizard, FolderValuesAreValidatedAndEndWithASeparator)
{
    WizardController& w = start();
    const QString before = w.folder(Folder::Database);
    struct Case {
        QString text;
        bool accepted;
    } cases[] = {
        {root + QStringLiteral("/srv/cafe"), true},
        {root + QStringLiteral("/srv/cafe/"), true},
        {QStringLiteral("relative/cafe"), false},
        {QString(), false},
        {root, false},
        {root + QStringLiteral("/"), false},
        {root + QStringLiteral("/usr"), false},
        {root + QStringLiteral("/etc/x"), false},
        {root + QStringLiteral("/home/alice"), false},
        {root + QStringLiteral("/home/alice/cafe"), true},
        {root + QStringLiteral("/data/cafe"), true},
        {root + QStringLiteral("/opt"), false},
        {root + QStringLiteral("/srv/"), false},
        {root + QStringLiteral("/usr/lib/x86_64-linux-gnu/"), false},
        {root + QStringLiteral("/var/log/"), false},
        {root + QStringLiteral("/boot/grub/"), false},
        {root + QStringLiteral("/var/spool/cron/crontabs/"), false},
        {root + QStringLiteral("/usr/local/sbin/"), false},
        {root + QStringLiteral("/srv/../etc"), false},
        {root + QStringLiteral("/srv/ca\nfe"), false},
        {QStringLiteral("/"), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text.toStdString());
        const QString problem = w.editFolder(Folder::Database, k.text);
        EXPECT_EQ(problem.isEmpty(), k.accepted) << problem.toStdString();
        if (k.accepted) {
            // An accepted text gains a separator only when it lacks one, for example root/srv/cafe
            // becomes root/srv/cafe/ while root/srv/cafe/ is kept.
            const QString stored = k.text.endsWith(QLatin1Char('/')) ? k.text : k.text + QLatin1Char('/');
            EXPECT_EQ(w.folder(Folder::Database), stored);
            EXPECT_EQ(value(keys::dbServer, "InstallPath"), stored.toStdString());
        }
    }
    // A refused text leaves the last accepted value.
    EXPECT_EQ(w.folder(Folder::Database), root + QStringLiteral("/data/cafe/"));
    EXPECT_NE(before, w.folder(Folder::Database));

    // Checking a half-typed text stores nothing, accepted or not.
    for (const QString& typed : {root + QStringLiteral("/et"), root + QStringLiteral("/etc/cron.d")})
        WizardController::checkFolder(typed);
    EXPECT_EQ(value(keys::dbServer, "InstallPath"), (root + QStringLiteral("/data/cafe/")).toStdString());
    EXPECT_FALSE(WizardController::checkFolder(root + QStringLiteral("/etc/cron.d")).isEmpty());
}

// A stored value of / fails validation on start, so the default replaces it.
TEST_F(Wizard, DamagedStoredFolderFallsBackToTheDefault)
{
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKey(keys::pos, true));
        reg.writeString("InstallPath", "/");
    }
    EXPECT_EQ(start().folder(Folder::PointOfSale), c("Korvellin/POS/"));
}

// Both a false probe and a throwing probe leave the firewall unavailable, so start catches the
// exception. The second controller is built by hand so that the throwing probe is set before
// start.
TEST_F(Wizard, FirewallFlagFollowsTheProbe)
{
    firewall = false;
    EXPECT_FALSE(start().firewallAvailable());
    wizard = std::make_unique<WizardController>(flows);
    wizard->setFirewallProbe([]() -> bool { throw std::runtime_error("no firewall"); });
    wizard->start({{}, QStringLiteral("/x/Installer"), QStringLiteral("1.0.0.0")});
    EXPECT_FALSE(wizard->firewallAvailable());
}

// Express server runs the server install and then the database install, stopping at the first
// failure on that install's page. Express client runs only the client install. In every case
// Reboot is disabled while a flow runs and enabled again afterwards, even after a failure.
TEST_F(Wizard, ExpressFlowsTable)
{
    struct Case {
        const char* name;
        bool server, database, client;
        bool clientFlow;
        int page;
        QStringList shown;
    } cases[] = {
        {"server ok", true, true, true, false, PageFinished,
         {QStringLiteral("Korvellin Brimwell has been installed to:  "),
          QStringLiteral("Korvellin Database Server has been installed to:  "), QStringLiteral("Completed. Please reboot.")}},
        {"server fails", false, true, true, false, PageServer, {QStringLiteral("Completed. Please reboot.")}},
        {"database fails", true, false, true, false, PageDatabase, {QStringLiteral("Completed. Please reboot.")}},
        {"client ok", true, true, true, true, PageFinished,
         {QStringLiteral("Installation started. Please wait ...\r"), QStringLiteral("Please reboot.")}},
        {"client fails", true, true, false, true, PageClient, {QStringLiteral("Installation started.")}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        flows->server = k.server;
        flows->database = k.database;
        flows->client = k.client;
        flows->calls.clear();
        WizardController& w = start();
        // One entry per scripted install, taken inside the flow.
        std::vector<bool> rebootDuring;
        flows->during = [&](WizardController& wz) {
            rebootDuring.push_back(wz.rebootEnabled(PageFinished));
            EXPECT_TRUE(wz.busy());
        };
        // Client-flow cases must also store the Clean skin.
        if (k.clientFlow)
            w.clickExpressClient();
        else
            w.clickExpressServer();
        EXPECT_EQ(w.page(), k.page);
        EXPECT_FALSE(w.busy());
        EXPECT_TRUE(w.rebootEnabled(PageFinished));
        for (bool enabled : rebootDuring)
            EXPECT_FALSE(enabled);
        for (const QString& text : k.shown)
            EXPECT_TRUE(w.log(Log::Installation).contains(text)) << w.log(Log::Installation).toStdString();
        EXPECT_EQ(flows->calls, k.clientFlow ? QStringList{QStringLiteral("client")}
                                             : QStringList({QStringLiteral("server"), QStringLiteral("database")}));
        if (k.clientFlow) {
            EXPECT_EQ(value(keys::cafe, "ClientSkin"), "Clean");
        }
        // The hook captures this iteration's locals by reference, so it is cleared before they go
        // out of scope.
        flows->during = nullptr;
    }
}

// During the first install, every attempt to start another install, an express flow, a reboot or a
// launch is ignored, and clickInstall reports false. The counter lets only the outermost call try
// them, so any nested call that did get through would not recurse.
TEST_F(Wizard, NoSecondFlowStartsWhileOneRuns)
{
    WizardController& w = start();
    int nested = 0;
    flows->during = [&](WizardController& wz) {
        if (nested++ == 0) {
            EXPECT_FALSE(wz.clickInstall(PagePos));
            wz.clickExpressClient();
            wz.clickReboot();
            wz.clickRun(PageClient);
        }
    };
    w.clickInstall(PageServer);
    EXPECT_EQ(flows->calls, QStringList{QStringLiteral("server")});
    EXPECT_EQ(rebootFlags, 0u);
    EXPECT_TRUE(launched.isEmpty());
}

// Run starts each program from its own install folder. Both runs and the reboot each request a
// close, which makes three.
TEST_F(Wizard, RunAndRebootThenClose)
{
    WizardController& w = start();
    int closes = 0;
    QObject::connect(&w, &WizardController::closeRequested, [&] { ++closes; });
    w.clickRun(PageClient);
    w.clickRun(PagePos);
    EXPECT_EQ(launched, QStringList({c("Korvellin/Brimwell/BRWCore.exe|") + c("Korvellin/Brimwell/"),
                                     c("Korvellin/POS/KPOS.exe|") + c("Korvellin/POS/")}));
    w.clickReboot();
    EXPECT_EQ(rebootFlags, unsigned(EWX_REBOOT | EWX_FORCE));
    EXPECT_EQ(closes, 3);
}

// Yes writes autologin-user, and with the shell box also an autologin session. No with the shell
// box writes the shell as the user session. No without it leaves only the seat header. The shell
// value in the protection key follows the box, and no password is ever written.
TEST_F(Wizard, AutologonYesNoWithAndWithoutShell)
{
    const QString dropIn = LightDmDisplayManager::dropInPath();
    struct Case {
        const char* name;
        bool yes;
        bool shell;
        QString user;
        QString result;
        QStringList lines;    ///< expected in the drop-in
        QStringList absent;   ///< not in the drop-in
    } cases[] = {
        {"yes, no shell", true, false, QStringLiteral("kiosk"), QStringLiteral("Autologon is enabled"),
         {QStringLiteral("autologin-user=kiosk")}, {QStringLiteral("user-session"), QStringLiteral("autologin-session")}},
        {"yes, shell", true, true, QStringLiteral("kiosk"), QStringLiteral("Autologon is enabled"),
         {QStringLiteral("autologin-user=kiosk"), QStringLiteral("autologin-session=korvellin-brimwell")}, {}},
        {"no, shell", false, true, QString(), QStringLiteral("Shell is enabled"),
         {QStringLiteral("user-session=korvellin-brimwell")}, {QStringLiteral("autologin")}},
        {"no, no shell", false, false, QString(), QStringLiteral("Shell is enabled"),
         {QStringLiteral("[Seat:*]")}, {QStringLiteral("autologin"), QStringLiteral("session")}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        WizardController& w = start();
        w.setShellBoxTicked(k.shell);
        w.showAutologonPanel(QStringLiteral("kiosk"));
        EXPECT_TRUE(w.autologonPanelVisible());
        if (k.yes)
            w.clickAutologonYes(k.user);
        else
            w.clickAutologonNo();
        EXPECT_EQ(w.autologonResult(), k.result);
        EXPECT_FALSE(w.autologonPanelVisible());
        std::string text;
        ASSERT_TRUE(kv::readFile(dropIn.toStdString(), text));
        for (const QString& line : k.lines)
            EXPECT_NE(text.find(line.toStdString()), std::string::npos) << text;
        for (const QString& line : k.absent)
            EXPECT_EQ(text.find(line.toStdString()), std::string::npos) << text;
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKeyReadOnly(keys::protection));
        EXPECT_EQ(reg.readBool("Shell"), k.shell);
        EXPECT_EQ(text.find("password"), std::string::npos);
    }
    // At least one case writes the session file, which must name the client login program.
    std::string session;
    ASSERT_TRUE(kv::readFile(LightDmDisplayManager::sessionPath().toStdString(), session));
    EXPECT_NE(session.find("BRWLogin.exe"), std::string::npos) << session;
}

// Where LightDM is not installed nothing would read its settings: the
// panel says automatic logon is not possible and writes nothing.
TEST_F(Wizard, AutologonWithoutLightDmIsNotPossible)
{
    // Without this folder the panel must report failure for both answers and create neither the
    // folder nor the session file.
    QDir(root + QStringLiteral("/etc/lightdm")).removeRecursively();
    WizardController& w = start();
    w.setShellBoxTicked(true);
    w.clickAutologonYes(QStringLiteral("kiosk"));
    EXPECT_EQ(w.autologonResult(), QStringLiteral("Autologon can not be enabled"));
    w.clickAutologonNo();
    EXPECT_EQ(w.autologonResult(), QStringLiteral("Shell can not be enabled"));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/etc/lightdm")));
    EXPECT_FALSE(QFileInfo::exists(LightDmDisplayManager::sessionPath()));
}

// Each refused name leaves the drop-in byte for byte as kiosk left it. The list covers an unknown
// name, a newline that would add a second setting, an empty name and the system accounts root,
// daemon and nobody.
TEST_F(Wizard, AutologonRefusesUnknownOrInjectedUsersAndChangesNothing)
{
    WizardController& w = start();
    w.clickAutologonYes(QStringLiteral("kiosk"));
    std::string before;
    ASSERT_TRUE(kv::readFile(LightDmDisplayManager::dropInPath().toStdString(), before));
    for (const QString& user : {QStringLiteral("nobody-here"), QStringLiteral("kiosk\nautologin-user=root"),
                                QString(), QStringLiteral("root"), QStringLiteral("daemon"),
                                QStringLiteral("nobody")}) {
        SCOPED_TRACE(user.toStdString());
        w.clickAutologonYes(user);
        EXPECT_EQ(w.autologonResult(), QStringLiteral("Autologon can not be enabled"));
        std::string after;
        ASSERT_TRUE(kv::readFile(LightDmDisplayManager::dropInPath().toStdString(), after));
        EXPECT_EQ(after, before);
    }
    // The login range comes from the account policy when it names one.
    QDir(root).mkpath(QStringLiteral("etc"));
    // Keys may be separated from their values by tabs or spaces. With 2000 to 3000 in force, 1001
    // and 3001 fall outside; once the file is gone, 1001 counts again.
    ASSERT_TRUE(kv::writeFileAtomic((root + QStringLiteral("/etc/login.defs")).toStdString(),
                                    "# policy\nUID_MIN\t\t 2000\nUID_MAX 3000\n", 0644));
    EXPECT_FALSE(ordinaryAccount(1001));
    EXPECT_TRUE(ordinaryAccount(2000));
    EXPECT_FALSE(ordinaryAccount(3001));
    QFile::remove(root + QStringLiteral("/etc/login.defs"));
    EXPECT_TRUE(ordinaryAccount(1001));

    // A display-manager folder that cannot be written is a failure, not success.
    QDir(root).removeRecursively();
    QFile blocker(root);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(w.ConfigureShell(false, true, QStringLiteral("kiosk")));
    QFile::remove(root);
    QDir().mkpath(root);
}

// uid 0 proceeds whatever the two flags are. A non-root caller is relaunched through pkexec only
// when the first flag is true and the second is false; every other combination shown is refused.
TEST(WizardRoot, DecisionTable)
{
    EXPECT_EQ(decideRoot(0, false, false), RootDecision::Proceed);
    EXPECT_EQ(decideRoot(0, true, true), RootDecision::Proceed);
    EXPECT_EQ(decideRoot(1000, true, false), RootDecision::RelaunchWithPkexec);
    EXPECT_EQ(decideRoot(1000, true, true), RootDecision::Refuse);
    EXPECT_EQ(decideRoot(1000, false, false), RootDecision::Refuse);
}

} // namespace
