// An ordinary user prepares their own files before an administrator runs the
// installs and uninstalls as root for them (sudo): folder values and install
// records in the user's own hive, links planted in the user's own folders.
// Whatever the installer does as root must stay within what root recorded.
//
// Each case runs this program again over an overlay root (overlay_fixture.h),
// with accounts made there by useradd: a mistake moves /etc of the overlay,
// not the machine's.

#include "flows_fixture.h"
#include "overlay_fixture.h"

#include "installer/uninstall.h"

#include "kv/account.h"

#include <QDirIterator>

#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace flowtest;

namespace {

const char* const kCases[] = {
    "documents-of-another-user", "etc-through-a-link",     "shortcut-entry-through-a-link",
    "autostart-folder-a-link",   "record-names-the-maker-folder", "install-through-a-link",
    "own-files-to-own-trash",
};

// ---- outside: one overlay per case ----

TEST(Attack, PlantedLinksAndEditedRecordsTouchNothingElse)
{
    if (::geteuid() != 0)
        KV_SERVICE_UNAVAILABLE("mount namespaces and accounts need root");
    if (const std::string missing = overlaytest::missingProgram({}); !missing.empty())
        KV_SERVICE_UNAVAILABLE(missing + " is not installed");
    for (const char* name : kCases) {
        SCOPED_TRACE(name);
        const overlaytest::OverlayRun run = overlaytest::runInOverlay("DISABLED_InOverlay.*", name);
        if (run.noOverlay)
            KV_SERVICE_UNAVAILABLE("no overlay root: " + run.out);
        EXPECT_EQ(run.rc, 0) << run.out;
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    }
}

// The database-server install under sudo with the real launcher and schema
// tool, then "Uninstall all": the terminal's settings are the user's, and
// nothing of the install stays in root's or the user's settings.
TEST(Leftovers, DatabaseInstallUnderSudoAndUninstallAll)
{
    if (::geteuid() != 0)
        KV_SERVICE_UNAVAILABLE("mount namespaces and accounts need root");
    if (const std::string missing = overlaytest::missingProgram({}); !missing.empty())
        KV_SERVICE_UNAVAILABLE(missing + " is not installed");
    if (::access("/usr/lib/postgresql/15/bin/postgres", X_OK) != 0)
        KV_SERVICE_UNAVAILABLE("PostgreSQL 15 is not installed");
    const overlaytest::OverlayRun run =
        overlaytest::runInOverlay("DISABLED_InOverlay.*", "database-round-trip", {}, std::chrono::seconds(600));
    if (run.noOverlay)
        KV_SERVICE_UNAVAILABLE("no overlay root: " + run.out);
    EXPECT_EQ(run.rc, 0) << run.out;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// ---- inside the overlay ----

class InOverlay : public ::testing::Test {
public:
    std::string suffix = std::to_string(::getpid());
    kv::test::TestAccount user{"kvatk" + suffix, {}, "/home/kvatk" + suffix};
    kv::test::TestAccount other{"kvoth" + suffix, {}, "/home/kvoth" + suffix};
    QString home = QStringLiteral("/home/kvatk") + QString::fromStdString(suffix);
    QString otherHome = QStringLiteral("/home/kvoth") + QString::fromStdString(suffix);
    std::optional<kv::Account> account;
    std::shared_ptr<InstallerFlows> flows;
    std::unique_ptr<WizardController> wizard;
    QStringList questions;

    void SetUp() override
    {
        ASSERT_TRUE(overlaytest::onOverlay()) << "not on the overlay root";
        ASSERT_TRUE(user.made()) << user.error();
        ASSERT_TRUE(other.made()) << other.error();
        ASSERT_EQ(::mkdir(home.toUtf8().constData(), 0755), 0);
        ASSERT_EQ(::chown(home.toUtf8().constData(), user.uid(), user.gid()), 0);
        ASSERT_EQ(::mkdir(otherHome.toUtf8().constData(), 0700), 0);
        ASSERT_EQ(::chown(otherHome.toUtf8().constData(), other.uid(), other.gid()), 0);
        // The administrator's sudo: root, naming the user who asked.
        ::unsetenv("KV_REGISTRY_ROOT");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::setenv("HOME", "/root", 1);
        ::setenv("SUDO_USER", user.name().c_str(), 1);
        ::setenv("KV_INSTALLER_WINDOWS", "linux", 1);
        actForInvokingUser();
        account = invokingAccount();
        ASSERT_TRUE(account);
        setQuestionHandler([this](const QString& text) {
            questions << text;
            return true;
        });
        setMessageHandler([](const QString&) {});
    }

    /// Something the user does with their own rights.
    void asUser(const std::function<void()>& what)
    {
        kv::AsAccount rights(account);
        what();
    }
    void userValue(const char* key, const char* name, const QString& value)
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKey(key, true));
        reg.writeString(name, value.toStdString());
    }
    /// An install record as the user writes it into their own hive.
    void forgeRecord(const QString& flow, const QString& folder, const QStringList& entries = {})
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKey((QLatin1String(installRecordKey) + flow).toStdString(), true));
        reg.writeString("InstallPath", folder.toStdString());
        reg.writeString("Entries", entries.join(u'\n').toStdString());
    }
    static void link(const QString& target, const QString& at)
    {
        ASSERT_EQ(::symlink(target.toUtf8().constData(), at.toUtf8().constData()), 0) << at.toStdString();
    }
    static void file(const QString& path, const char* text = "keep")
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    static bool exists(const QString& path)
    {
        struct stat st {};
        return ::lstat(path.toUtf8().constData(), &st) == 0;
    }
    /// Everything root's Trash holds.
    static QStringList rootTrash()
    {
        QStringList out;
        QDirIterator it(QStringLiteral("/root/.local/share/Trash/files"), QDir::AllEntries | QDir::NoDotAndDotDot);
        while (it.hasNext())
            out << it.next();
        return out;
    }

    int databaseWaitMs = 60000;
    WizardController& start()
    {
        FlowOptions options;
        options.payload = Payload::open(QString::fromStdString(kv::test::binDir() + "/Installer"));
        options.firewall = std::make_shared<RecordingFirewall>();
        options.clientPauseMs = 0;
        options.databaseWaitMs = databaseWaitMs;
        flows = std::make_shared<InstallerFlows>(options);
        wizard = std::make_unique<WizardController>(flows);
        wizard->setAutologonPause(0);
        wizard->setFirewallProbe([] { return false; });
        wizard->start({{}, QStringLiteral("/opt/Installer"), QStringLiteral("8.0.8.0")});
        return *wizard;
    }
    QString log() const { return wizard->log(Log::Server); }
    /// Each question asked was answered, and none named @p folder.
    void askedWithout(const QString& folder, int asked)
    {
        EXPECT_EQ(questions.size(), asked) << questions.join(u'|').toStdString();
        for (const QString& q : questions)
            EXPECT_FALSE(q.contains(folder)) << q.toStdString();
    }

    /// The keys of a hive that hold neither values nor keys.
    static QStringList emptyKeys(kv::RootKey hive, const std::string& path = {})
    {
        kv::Registry reg(hive);
        if (!reg.openKeyReadOnly("\\" + path))
            return {};
        const auto keys = reg.getKeyNames();
        QStringList out;
        if (keys.empty() && reg.getValueNames().empty() && !path.empty())
            out << QString::fromStdString(path);
        for (const std::string& k : keys)
            out << emptyKeys(hive, path.empty() ? k : path + "\\" + k);
        return out;
    }
    static std::string text(const QString& file)
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("(none)");
    }
};

/// Run only inside the overlay, by the test above.
using DISABLED_InOverlay = InOverlay;

TEST_F(DISABLED_InOverlay, Case)
{
    const std::string which = std::getenv("KV_ATTACK_CASE") ? std::getenv("KV_ATTACK_CASE") : "";
    const QString cafe = QStringLiteral("/opt/Korvellin/Brimwell/");

    if (which == "documents-of-another-user") {
        // The café folder value and the server's record name another user's
        // Documents: "Uninstall" moves nothing of theirs.
        file(otherHome + QStringLiteral("/Documents/letter.txt"));
        const QString documents = otherHome + QStringLiteral("/Documents/");
        userValue(keys::cafe, "InstallPath", documents);
        forgeRecord(QStringLiteral("Server"), documents, {QStringLiteral("folder ") + documents});
        start();
        wizard->clickUninstall(Log::Server);
        askedWithout(documents, 1);
        EXPECT_TRUE(exists(otherHome + QStringLiteral("/Documents/letter.txt"))) << log().toStdString();
        EXPECT_TRUE(rootTrash().isEmpty()) << rootTrash().join(u' ').toStdString();
    } else if (which == "etc-through-a-link") {
        // ~/l -> / and the folder value ~/l/etc/: /etc stays.
        asUser([&] { link(QStringLiteral("/"), home + QStringLiteral("/l")); });
        const QString etc = home + QStringLiteral("/l/etc/");
        userValue(keys::cafe, "InstallPath", etc);
        forgeRecord(QStringLiteral("Server"), etc, {QStringLiteral("folder ") + etc});
        forgeRecord(QStringLiteral("Client"), etc, {QStringLiteral("folder ") + etc});
        start();
        wizard->clickUninstall(Log::Server);
        wizard->clickUninstall(Log::Client);
        askedWithout(QStringLiteral("/etc"), 2);
        EXPECT_TRUE(QFileInfo(QStringLiteral("/etc/passwd")).isFile()) << log().toStdString();
        EXPECT_TRUE(rootTrash().isEmpty()) << rootTrash().join(u' ').toStdString();
    } else if (which == "shortcut-entry-through-a-link") {
        // A real install; then the user adds record entries whose folder is a
        // link to /etc: /etc/shadow and /etc/passwd stay.
        WizardController& w = start();
        ASSERT_TRUE(w.clickInstall(PageServer)) << log().toStdString();
        const QString apps = home + QStringLiteral("/.local/share/applications");
        const QString autostart = home + QStringLiteral("/.config/autostart");
        asUser([&] {
            link(QStringLiteral("/etc"), apps + QStringLiteral("/l"));
            ASSERT_TRUE(QDir().rename(autostart, autostart + QStringLiteral(".old")));
            link(QStringLiteral("/etc"), autostart);
        });
        forgeRecord(QStringLiteral("Server"), cafe,
                    {QStringLiteral("folder ") + cafe, QStringLiteral("shortcut ") + apps + QStringLiteral("/l/shadow"),
                     QStringLiteral("autostart ") + autostart + QStringLiteral("/passwd")});
        start();
        wizard->clickUninstall(Log::Server);
        EXPECT_TRUE(exists(QStringLiteral("/etc/shadow"))) << log().toStdString();
        EXPECT_TRUE(exists(QStringLiteral("/etc/passwd")));
        EXPECT_FALSE(exists(cafe)) << "the real install goes";
    } else if (which == "autostart-folder-a-link") {
        // A real install; then the user turns the autostart folder into a
        // link to another user's folder holding a file of the same name.
        WizardController& w = start();
        ASSERT_TRUE(w.clickInstall(PageServer)) << log().toStdString();
        const QString plant = otherHome + QStringLiteral("/plant");
        file(plant + QStringLiteral("/KorvellinBrimwell.desktop"), "theirs");
        const QString autostart = home + QStringLiteral("/.config/autostart");
        asUser([&] {
            ASSERT_TRUE(QDir().rename(autostart, autostart + QStringLiteral(".old")));
            link(plant, autostart);
        });
        start();
        wizard->clickUninstall(Log::Server);
        EXPECT_TRUE(exists(plant + QStringLiteral("/KorvellinBrimwell.desktop"))) << log().toStdString();
        EXPECT_FALSE(exists(cafe));
        for (const QString& p : rootTrash())
            EXPECT_FALSE(p.endsWith(QStringLiteral(".desktop"))) << p.toStdString();
    } else if (which == "record-names-the-maker-folder") {
        // The database server's data in the maker's folder; the point of
        // sale's value and record name that folder.
        file(QStringLiteral("/opt/Korvellin/DBServer/Database/base/1"), "accounts");
        const QString maker = QStringLiteral("/opt/Korvellin/");
        userValue(keys::pos, "InstallPath", maker);
        forgeRecord(QStringLiteral("POS"), maker, {QStringLiteral("folder ") + maker});
        start();
        wizard->clickUninstall(Log::Pos);
        askedWithout(maker, 1);
        EXPECT_TRUE(exists(QStringLiteral("/opt/Korvellin/DBServer/Database/base/1"))) << log().toStdString();
        EXPECT_TRUE(rootTrash().isEmpty()) << rootTrash().join(u' ').toStdString();
    } else if (which == "install-through-a-link") {
        // ~/l -> / and the folder value ~/l/etc/: the install writes nothing
        // into /etc, and neither does the wizard's start.
        asUser([&] { link(QStringLiteral("/"), home + QStringLiteral("/l")); });
        userValue(keys::cafe, "InstallPath", home + QStringLiteral("/l/etc/kvnew/"));
        WizardController& w = start();
        EXPECT_FALSE(exists(QStringLiteral("/etc/kvnew")));
        userValue(keys::cafe, "InstallPath", home + QStringLiteral("/l/etc/"));
        start();
        EXPECT_FALSE(wizard->editFolder(Folder::Cafe, home + QStringLiteral("/l/etc/")).isEmpty());
        wizard->clickInstall(PageServer);
        for (const char* written : {"/etc/BRWServer.exe", "/etc/KQRoot.pem", "/etc/KQRootKey.pem", "/etc/Data"})
            EXPECT_FALSE(exists(QLatin1String(written))) << written;
        EXPECT_TRUE(exists(cafe + QStringLiteral("BRWServer.exe"))) << "the default folder instead";
        (void)w;
    } else if (which == "own-files-to-own-trash") {
        // The user's autostart and menu entries go to the user's Trash, moved
        // as the user; the café folder to root's.
        WizardController& w = start();
        ASSERT_TRUE(w.clickInstall(PageServer)) << log().toStdString();
        start();
        ASSERT_TRUE(wizard->clickUninstall(Log::Server)) << log().toStdString();
        // The question names the folder it moves.
        ASSERT_EQ(questions.size(), 1);
        EXPECT_TRUE(questions[0].endsWith(QStringLiteral("\nMoved to the Trash: ") + cafe)) << questions[0].toStdString();
        const QString trash = home + QStringLiteral("/.local/share/Trash/files/");
        struct stat st {};
        ASSERT_EQ(::lstat((trash + QStringLiteral("KorvellinBrimwell.desktop")).toUtf8().constData(), &st), 0)
            << log().toStdString();
        EXPECT_EQ(st.st_uid, user.uid());
        EXPECT_TRUE(exists(trash + QStringLiteral("Korvellin Brimwell")));
        EXPECT_TRUE(exists(QStringLiteral("/root/.local/share/Trash/files/Brimwell")));
        for (const QString& p : rootTrash())
            EXPECT_FALSE(p.endsWith(QStringLiteral(".desktop")) || p.endsWith(QStringLiteral("Korvellin Brimwell")))
                << p.toStdString();
    } else if (which == "database-round-trip") {
        // A machine no install has seen: root has no settings of its own.
        QDir(QStringLiteral("/root/.config/korvellin")).removeRecursively();
        QDir(QStringLiteral("/var/lib/korvellin/registry")).removeRecursively();
        databaseWaitMs = 300000;
        WizardController& w = start();
        ASSERT_TRUE(w.clickInstall(PageServer)) << log().toStdString();
        ASSERT_TRUE(w.clickInstall(PageDatabase)) << w.log(Log::Database).toStdString();
        // The terminal's settings are the user's: its login in the user's
        // hive, sealed with the user's own key; root got no settings.
        const QString rootSettings = QStringLiteral("/root/.config/korvellin");
        EXPECT_FALSE(exists(rootSettings)) << text(rootSettings + "/registry/user.reg");
        struct stat st {};
        ASSERT_EQ(::lstat((home + QStringLiteral("/.config/korvellin/secretbox.key")).toUtf8().constData(), &st), 0);
        EXPECT_EQ(st.st_uid, user.uid());
        {
            kv::Registry reg(kv::RootKey::CurrentUser);
            ASSERT_TRUE(reg.openKeyReadOnly(keys::dbServer));
            EXPECT_EQ(reg.readString("DBServerPassword").rfind("kvsb1:", 0), 0u);
        }
        std::string unit;
        {
            QFile f(databaseUnitPath());
            if (f.open(QIODevice::ReadOnly))
                unit = f.readAll().toStdString();
        }
        if (!unit.empty()) {
            EXPECT_NE(unit.find(" --terminal-user " + user.name() + "\n"), std::string::npos) << unit;
            // After a restart systemd runs the unit's command as root, with
            // nobody's sudo around it: it too takes the user's settings.
            KillTask(brand::dbServerProgram);
            const auto commands = FlowTest::unitCommands(unit);
            ASSERT_EQ(commands.size(), 1u) << unit;
            ::unsetenv("SUDO_USER");
            kv::test::ChildProcess::Options asUnit;
            asUnit.workingDir = "/opt/Korvellin/DBServer";
            asUnit.stdoutFile = "/tmp/kv-unit.out";
            asUnit.stderrFile = "/tmp/kv-unit.err";
            kv::test::ChildProcess server;
            ASSERT_TRUE(server.start(commands[0], asUnit)) << server.error();
            EXPECT_TRUE(kv::test::waitFor(
                [&] { return kv::test::slurp(asUnit.stdoutFile).find("ready on port") != std::string::npos || !server.running(); },
                std::chrono::seconds(300)));
            EXPECT_TRUE(server.running()) << kv::test::slurp(asUnit.stderrFile);
            EXPECT_EQ(server.stop(SIGTERM, std::chrono::seconds(60)), 0);
            ::setenv("SUDO_USER", user.name().c_str(), 1);
            EXPECT_FALSE(exists(rootSettings));
        }

        start();
        wizard->uninstallDatabase = true;
        EXPECT_TRUE(wizard->clickUninstall(Log::Uninstall)) << log().toStdString();
        EXPECT_FALSE(exists(rootSettings));
        // Nothing the install made stays as an empty key.
        EXPECT_EQ(emptyKeys(kv::RootKey::CurrentUser).join(u' ').toStdString(), "")
            << text(home + QStringLiteral("/.config/korvellin/registry/user.reg"));
        EXPECT_EQ(emptyKeys(kv::RootKey::LocalMachine).join(u' ').toStdString(), "")
            << text(QStringLiteral("/var/lib/korvellin/registry/machine.reg"));
    } else {
        FAIL() << "unknown case " << which;
    }
}

} // namespace
