// The uninstall flows in a temporary root: round trips (snapshot, install,
// uninstall, compare with what is meant to stay), folder values that must
// not be removed, the refusal while a program runs, the one question of the
// uninstall of all parts and the database it names.

#include "flows_fixture.h"

#include "installer/uninstall.h"

#include <QDirIterator>
#include <QProcess>

#include <set>

using namespace flowtest;

namespace {

// Adds to the flow fixture a recorded question handler, a Trash inside the temporary root and
// snapshot helpers that show which files an install left behind after its uninstall.
class Uninstall : public FlowTest {
public:
    // Every question text a flow asks, in the order asked; tests clear it before an uninstall so
    // they count only that uninstall's questions.
    QStringList questions;
    // What each question returns: true lets the flow go on, false is the user's No.
    bool answer = true;

    void SetUp() override
    {
        // Runs first because the paths below are built from root; XDG_DATA_HOME then points into
        // the root, so items sent to the Trash under the freedesktop layout land in
        // home/kiosk/.local/share/Trash here and not in the real home.
        FlowTest::SetUp();
        ::setenv("XDG_DATA_HOME", (root + QStringLiteral("/home/kiosk/.local/share")).toLocal8Bit().constData(), 1);
        // The handler captures this, so TearDown must remove it before the fixture goes away.
        setQuestionHandler([this](const QString& text) {
            questions << text;
            return answer;
        });
        // Made up front so the Trash's files and info folders can be checked and removed case by
        // case; snapshot ignores it either way.
        QDir(root).mkpath(QStringLiteral("home/kiosk/.local/share/Trash"));
    }
    void TearDown() override
    {
        // Handlers are reset before the base TearDown so no callback holding this fixture is still
        // installed for a later test.
        setQuestionHandler(nullptr);
        setWindowLookup(nullptr);
        ::unsetenv("XDG_DATA_HOME");
        FlowTest::TearDown();
    }

    // With no argument it gives the Trash folder with a trailing slash; trash("files") gives root
    // + "/home/kiosk/.local/share/Trash/files".
    QString trash(const QString& rest = {}) const { return root + QStringLiteral("/home/kiosk/.local/share/Trash/") + rest; }

    /// Every file and folder below the root but the registry store, the
    /// stand-ins' log and the Trash.
    std::set<QString> snapshot() const
    {
        std::set<QString> out;
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            // Paths are made relative to the root by dropping root and its slash: with root
            // "/tmp/r", "/tmp/r/opt/a" becomes "opt/a". Hidden is needed so .local and .config are
            // listed, as kKept names them.
            const QString p = it.next().mid(root.size() + 1);
            // Prefix matches drop each excluded folder together with everything below it.
            if (p.startsWith(QLatin1String("registry")) || p == QLatin1String("standin.log") ||
                p.startsWith(QLatin1String("home/kiosk/.local/share/Trash")))
                continue;
            out.insert(p);
        }
        return out;
    }
    // Lists paths present after but not before, in the set's sorted order; paths that disappeared
    // are not reported.
    static QStringList added(const std::set<QString>& before, const std::set<QString>& after)
    {
        QStringList out;
        for (const QString& p : after)
            if (!before.count(p))
                out << p;
        return out;
    }
};

// What an install leaves on purpose: the maker's folder the default folders
// share, and the per-user folders the menu entries and autostart files went
// into (the user's own, which may hold other programs' entries).
const std::set<QString> kKept = {
    QStringLiteral("opt/Korvellin"),
    QStringLiteral("home"), QStringLiteral("home/kiosk"), QStringLiteral("home/kiosk/.local"),
    QStringLiteral("home/kiosk/.local/share"), QStringLiteral("home/kiosk/.local/share/applications"),
    QStringLiteral("home/kiosk/.config"), QStringLiteral("home/kiosk/.config/autostart"),
};

// Leftovers minus the folders kept on purpose; a round trip passes only when this comes back
// empty.
QStringList unexpected(const QStringList& left)
{
    QStringList out;
    for (const QString& p : left)
        if (!kKept.count(p))
            out << p;
    return out;
}

TEST_F(Uninstall, EachPartRoundTripsToItsDocumentedLeftovers)
{
    // One part's round trip: the page whose install button is clicked, the log whose uninstall
    // button is clicked, the name of its install record and the line its uninstall writes after
    // "Uninstalling".
    struct Case {
        const char* name;
        int installPage;
        Log button;
        const char* record;
        const char* doneLine;
        bool thenPos;   ///< the server's install brings the point of sale along
    };
    const Case cases[] = {
        {"point of sale", PagePos, Log::Pos, "POS", "POS files removed", false},
        {"café server", PageServer, Log::Server, "Server", "Files removed", true},
        {"client", PageClient, Log::Client, "Client", "Files removed", false},
    };
    // Made before the first snapshot so the folder does not count as added; the client's install
    // writes its print backend file into it, and it is checked for below.
    QDir(root).mkpath(QStringLiteral("usr/lib/cups/backend"));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Taken per case after the previous case emptied the Trash, so each case compares only
        // against what its own install adds.
        const std::set<QString> before = snapshot();
        WizardController& w = start();
        ASSERT_TRUE(w.clickInstall(k.installPage));
        // The record must be present before the uninstall, so an empty entries list afterwards
        // shows that the uninstall cleared it.
        ASSERT_FALSE(InstallRecord::load(QLatin1String(k.record)).folder.isEmpty());
        ASSERT_FALSE(firewall->authorised.isEmpty());
        // Cleared here so the install's questions do not count; exactly one question is expected
        // from the uninstall.
        questions.clear();
        ASSERT_TRUE(w.clickUninstall(k.button)) << w.log(Log::Server).toStdString();
        const QString log = w.log(Log::Server);
        EXPECT_EQ(questions.size(), 1);
        // The server install also put the point of sale in place, so that part is uninstalled too
        // before the snapshot is compared; its question comes after the count was taken.
        if (k.thenPos) {
            EXPECT_TRUE(exists(c(QStringLiteral("Korvellin/POS/KPOS.exe"))));
            ASSERT_TRUE(w.clickUninstall(Log::Pos));
        }

        EXPECT_EQ(unexpected(added(before, snapshot())), QStringList()) << log.toStdString();
        // Log lines are separated by \r; for the point of sale the start must read
        // "Uninstalling\rPOS files removed\rRegistry deleted\r".
        EXPECT_TRUE(log.startsWith(QStringLiteral("Uninstalling\r") + QLatin1String(k.doneLine) +
                                   QStringLiteral("\rRegistry deleted\r"))) << log.toStdString();
        EXPECT_TRUE(log.endsWith(QStringLiteral(" has been uninstalled \rThank you for using Korvellin software. Please reboot.")))
            << log.toStdString();
        EXPECT_TRUE(w.rebootEnabled(PageServer));
        // Firewall entries, certificates and the record went with the part;
        // the folder values are the defaults again.
        EXPECT_TRUE(firewall->authorised.isEmpty()) << firewall->authorised.join(u' ').toStdString();
        // The certificate check runs only if the trusted publisher key still opens; a missing key
        // passes as having no certificates.
        kv::Registry certificates(kv::RootKey::CurrentUser);
        if (certificates.openKeyReadOnly(trustedPublisherKey)) {
            EXPECT_TRUE(certificates.getKeyNames().empty());
        }
        EXPECT_TRUE(InstallRecord::load(QLatin1String(k.record)).entries.isEmpty());
        // Both folder values must equal their defaults, whichever part was removed.
        EXPECT_EQ(userValue(keys::pos, "InstallPath"), c(QStringLiteral("Korvellin/POS/")).toStdString());
        EXPECT_EQ(userValue(keys::cafe, "InstallPath"), cafe().toStdString());
        // Nothing was deleted: the folders are in the Trash.
        EXPECT_FALSE(QDir(trash(QStringLiteral("files"))).isEmpty());
        EXPECT_FALSE(QDir(trash(QStringLiteral("info"))).isEmpty());
        // Emptied so the next case's Trash checks see only what its own uninstall sent there.
        QDir(trash()).removeRecursively();
    }
    // After all three round trips, the client's print backend, its logon run value and the print
    // agent value must all be gone.
    EXPECT_FALSE(exists(root + QStringLiteral("/usr/lib/cups/backend/dellisor")));
    EXPECT_FALSE(userValue(keys::run, "KorvellinBrimwellClient").has_value());
    EXPECT_FALSE(userValue(keys::printAgent, "PrintAgentPlugin").has_value());
}

TEST_F(Uninstall, AFolderThatIsNotTheRecordedInstallIsNeverRemoved)
{
    // The folder value and the record both edited (the registry is the
    // operator's to change), or the value moved to a folder never installed.
    QDir(root).mkpath(QStringLiteral("home/kiosk/Documents"));
    // usr/share will hold a file the edited record names, which the uninstall must not delete.
    QDir(root).mkpath(QStringLiteral("usr/share"));
    // The never-installed folder holds a subfolder, so it is not empty when the uninstall reaches
    // it.
    QDir(root).mkpath(QStringLiteral("srv/never/Data"));
    // The default point of sale folder, removed at the end of each case so the next install starts
    // from nothing.
    const QString pos = c(QStringLiteral("Korvellin/POS/"));
    const struct {
        const char* name;
        QString value;
        bool viaEdit;
    } cases[] = {
        {"file-system root", root + u'/', false},
        {"home folder", root + QStringLiteral("/home/kiosk/"), false},
        {"system folder", root + QStringLiteral("/usr/"), false},
        {"folder holding the homes", root + QStringLiteral("/home/"), false},
        {"folder never installed", root + QStringLiteral("/srv/never/"), true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        WizardController& w = start();
        ASSERT_TRUE(w.clickInstall(PagePos));
        // Taken after the install so that whatever it created under the protected prefixes must
        // still be there afterwards.
        const std::set<QString> installed = snapshot();
        if (k.viaEdit) {
            // Goes through the wizard's folder editor; an empty result means the edit was
            // accepted.
            ASSERT_TRUE(w.editFolder(Folder::PointOfSale, k.value).isEmpty());
        } else {
            // Otherwise the record and the registry value are edited directly: the record's folder
            // becomes the protected folder, and it also lists a machine registry key and a file
            // outside any install, both created here, that must survive.
            InstallRecord r = InstallRecord::load(QStringLiteral("POS"));
            r.folder = k.value;
            r.add(QStringLiteral("registry"), QStringLiteral("machine \\System\\Other|"));
            r.add(QStringLiteral("file"), root + QStringLiteral("/usr/share/keep"));
            write(root + QStringLiteral("/usr/share/keep"), "x");
            kv::Registry(kv::RootKey::LocalMachine).createKey("\\System\\Other");
            r.store();
            kv::Registry reg(kv::RootKey::CurrentUser);
            ASSERT_TRUE(reg.openKey(keys::pos, true));
            reg.writeString("InstallPath", k.value.toStdString());
            // Started again so the wizard reads the edited values; the lines below go through
            // wizard, the fixture's current one, not w.
            start();
        }
        ASSERT_TRUE(wizard->clickUninstall(Log::Pos));
        const std::set<QString> after = snapshot();
        // Everything under these prefixes that existed after the install is still present, the
        // real point of sale folder included: the log must not report POS files removed, and
        // nothing named POS reaches the Trash.
        for (const QString& p : installed) {
            if (p.startsWith(QLatin1String("srv")) || p.startsWith(QLatin1String("usr")) ||
                p.startsWith(QLatin1String("home/kiosk/Documents")) || p.startsWith(QLatin1String("opt/Korvellin/POS"))) {
                EXPECT_TRUE(after.count(p)) << p.toStdString();
            }
        }
        EXPECT_TRUE(wizard->log(Log::Server).contains(QStringLiteral(" is not removed: ")))
            << wizard->log(Log::Server).toStdString();
        EXPECT_FALSE(wizard->log(Log::Server).contains(QStringLiteral("POS files removed")));
        EXPECT_FALSE(exists(trash(QStringLiteral("files/POS"))));
        // Only the direct-edit cases created the key and the file, so the viaEdit term skips these
        // checks for the editor case.
        EXPECT_TRUE(kv::Registry(kv::RootKey::LocalMachine).keyExists("\\System\\Other") || k.viaEdit);
        EXPECT_TRUE(exists(root + QStringLiteral("/usr/share/keep")) || k.viaEdit);
        // Clean up for the next case.
        QDir(pos).removeRecursively();
        // The POS record is deleted too, so the next case's install writes a fresh one.
        kv::Registry(kv::RootKey::CurrentUser).deleteKey(std::string(installRecordKey) + "POS");
    }
}

// An install that stopped half-way is on record up to where it stopped: its
// uninstall takes what it left (autostart entries that would start the
// programs at every logon, the terminal, the print backend), and says so.
TEST_F(Uninstall, AStoppedInstallIsRemovedWithWhatItLeft)
{
    QDir(root).mkpath(QStringLiteral("usr/lib/cups/backend"));
    const struct {
        const char* name;
        // Prepares a failure before the install runs.
        std::function<void(Uninstall&)> stop;
    } cases[] = {
        {"the menu folder cannot be made",
         [](Uninstall& t) { t.write(t.options.programsDir + QStringLiteral("/Korvellin Brimwell"), "a file"); }},
        {"the firewall refuses", [](Uninstall& t) { t.firewall->refuse = true; }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::set<QString> before = snapshot();
        k.stop(*this);
        WizardController& w = start();
        // The install fails, yet its autostart entry and print backend are already written, so the
        // record must cover steps taken before the stop.
        EXPECT_FALSE(w.clickInstall(PageClient));
        ASSERT_TRUE(exists(options.autostartDir + QStringLiteral("/KorvellinBrimwellClient.desktop")));
        ASSERT_TRUE(exists(root + QStringLiteral("/usr/lib/cups/backend/dellisor")));
        // The obstacle is removed and the firewall allowed again so the uninstall itself can run;
        // the file would otherwise also show up as added.
        QFile::remove(options.programsDir + QStringLiteral("/Korvellin Brimwell"));
        firewall->refuse = false;
        ASSERT_TRUE(w.clickUninstall(Log::Client)) << w.log(Log::Server).toStdString();
        const QString log = w.log(Log::Server);
        EXPECT_EQ(unexpected(added(before, snapshot())), QStringList()) << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("\rFiles removed\r"))) << log.toStdString();
        EXPECT_TRUE(log.endsWith(QStringLiteral(" has been uninstalled \rThank you for using Korvellin software. Please reboot.")))
            << log.toStdString();
        EXPECT_TRUE(InstallRecord::load(QStringLiteral("Client")).entries.isEmpty());
        QDir(trash()).removeRecursively();
    }
}

// What an uninstall leaves although it was to go is its last line: here the
// café folder, which holds the point of sale installed inside it.
TEST_F(Uninstall, TheLastLineSaysWhatStayed)
{
    WizardController& w = start();
    // The point of sale folder is moved inside the café folder before the server install, which
    // brings the point of sale along into it.
    ASSERT_TRUE(w.editFolder(Folder::PointOfSale, cafe(QStringLiteral("POS/"))).isEmpty());
    ASSERT_TRUE(w.clickInstall(PageServer));
    ASSERT_TRUE(exists(cafe(QStringLiteral("POS/KPOS.exe"))));
    ASSERT_TRUE(w.clickUninstall(Log::Server));
    const QString log = w.log(Log::Server);
    // The café folder stays because the point of sale folder is inside it, and the last line names
    // it, ending in a full stop.
    EXPECT_TRUE(log.contains(cafe() + QStringLiteral(" is not removed: it holds the folder of POS"))) << log.toStdString();
    EXPECT_TRUE(log.endsWith(QStringLiteral("Korvellin Brimwell has not been uninstalled completely. Still in place: ") +
                             cafe() + u'.'))
        << log.toStdString();
    EXPECT_TRUE(exists(cafe(QStringLiteral("POS/KPOS.exe"))));
}

TEST_F(Uninstall, AFolderAwayFromTheDefaultIsRemovedAndTheValueGoesBack)
{
    WizardController& w = start();
    // A café folder outside the default; srv is made so the folder's parent exists when the editor
    // accepts it.
    const QString away = root + QStringLiteral("/srv/cafe/");
    QDir(root).mkpath(QStringLiteral("srv"));
    ASSERT_TRUE(w.editFolder(Folder::Cafe, away).isEmpty());
    ASSERT_TRUE(w.clickInstall(PageServer));
    ASSERT_TRUE(exists(away + QStringLiteral("BRWServer.exe")));
    ASSERT_TRUE(w.clickUninstall(Log::Server));
    EXPECT_FALSE(exists(away));
    // The folder keeps its last name, cafe, in the Trash.
    EXPECT_TRUE(QFileInfo(trash(QStringLiteral("files/cafe/BRWServer.exe"))).isFile());
    // The .trashinfo Path is the original location without its trailing slash: root + "/srv/cafe/"
    // chopped by one gives root + "/srv/cafe".
    EXPECT_TRUE(read(trash(QStringLiteral("info/cafe.trashinfo"))).find("Path=" + away.chopped(1).toStdString()) !=
                std::string::npos);
    // The wizard's field and the registry value both return to the default café folder.
    EXPECT_EQ(w.folder(Folder::Cafe), cafe());
    EXPECT_EQ(userValue(keys::cafe, "InstallPath"), cafe().toStdString());
}

TEST_F(Uninstall, ARunningProgramOrANoStopsBeforeAnythingIsRemoved)
{
    WizardController& w = start();
    ASSERT_TRUE(w.clickInstall(PageServer));
    ASSERT_TRUE(w.clickInstall(PagePos));
    // Taken after both installs; neither refusal below may change it.
    const std::set<QString> installed = snapshot();

    // Reports the main window as open, so both the server and the full uninstall refuse with a
    // message before asking anything.
    setWindowLookup([](const QString& title) { return title == QLatin1String("Korvellin Brimwell"); });
    EXPECT_FALSE(w.clickUninstall(Log::Server));
    EXPECT_FALSE(w.clickUninstall(Log::Uninstall));
    EXPECT_EQ(messages, QStringList(2, QStringLiteral("Korvellin Brimwell can not be uninstalled while running.")));
    EXPECT_TRUE(questions.isEmpty());
    setWindowLookup([](const QString&) { return false; });

    // No: nothing removed, but the client's programs were ended before the
    // question, as the client uninstall does.
    const QString running = root + QStringLiteral("/running/");
    // A helper program is copied in under the core program's name; its settings file names a ready
    // file, and the wait below makes sure the process is up before the uninstall.
    QDir().mkpath(running);
    ASSERT_TRUE(QFile::copy(QString::fromStdString(kv::test::binDir() + "/kv-standin"), running + brand::coreProgram));
    write(running + brand::coreProgram + QStringLiteral(".standin"),
          "ready=" + (running + QStringLiteral("ready")).toStdString() + " stay");
    QProcess core;
    core.start(running + brand::coreProgram, {});
    ASSERT_TRUE(kv::test::waitFor([&] { return exists(running + QStringLiteral("ready")); }));
    // Removed so the final snapshot matches the one taken after the installs; on Linux a running
    // program continues after its file is deleted.
    QDir(running).removeRecursively();

    // From here every question is answered No.
    answer = false;
    EXPECT_FALSE(w.clickUninstall(Log::Pos));
    EXPECT_FALSE(w.clickUninstall(Log::Client));
    // The client uninstall ends the core program before it asks, so by now it has ended or must
    // end within 10 seconds.
    EXPECT_TRUE(core.state() == QProcess::NotRunning || core.waitForFinished(10000));
    EXPECT_FALSE(w.clickUninstall(Log::Uninstall));
    // Nothing changed on disk, and the log never reached "Uninstalling" in any of the three
    // attempts.
    EXPECT_EQ(snapshot(), installed);
    EXPECT_FALSE(w.log(Log::Server).contains(QStringLiteral("Uninstalling")));
}

TEST_F(Uninstall, TheDriverGoesAsEachVersionInstalledIt)
{
    const QString system = root + QStringLiteral("/usr/local/lib/korvellin/system/");
    const struct {
        const char* profile;
        const char* key;
        const char* file;
        bool tool;
    } cases[] = {
        {"7-x64", "\\System\\CurrentControlSet\\Services\\NDISKW", "Drivers/ndiskw.sys", true},
        {"98", "\\System\\CurrentControlSet\\Services\\VxD\\NDISKW", "NDISKW.VxD", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.profile);
        const QString profile = QLatin1String(k.profile);
        // The lambda copies the profile name, so each case's provider returns its own version
        // profile.
        setVersionProvider([profile] { return *versionProfile(profile); });
        WizardController& w = start();
        ASSERT_TRUE(w.clickInstall(PageServer));
        // Only the first profile's install prepares the gateway cards and writes the gateway unit;
        // the tool column says which.
        EXPECT_EQ(gatewayStatus().find("card0 twin qt") != std::string::npos, k.tool) << gatewayStatus();
        EXPECT_EQ(exists(gatewayUnitPath()), k.tool);
        // Windows 7 also meets a legacy service key and driver file left by
        // an older install.
        kv::Registry machine(kv::RootKey::LocalMachine);
        // A service key with Start set and a driver file under the system folder are added after
        // the install; the uninstall must remove both.
        ASSERT_TRUE(machine.openKey(k.key, true));
        machine.writeInteger("Start", 1);
        machine.closeKey();
        write(system + QLatin1String(k.file), "driver");
        QFile::remove(root + QStringLiteral("/standin.log"));

        ASSERT_TRUE(w.clickUninstall(Log::Server)) << w.log(Log::Server).toStdString();
        EXPECT_FALSE(machine.keyExists(k.key));
        EXPECT_FALSE(exists(system + QLatin1String(k.file)));
        EXPECT_TRUE(w.log(Log::Server).contains(QStringLiteral("Registry deleted\rDriver deleted\r")))
            << w.log(Log::Server).toStdString();
        // The cards the install prepared for the gateway are given back, and
        // the unit that prepared them at every start is disabled and gone.
        EXPECT_EQ(gatewayStatus(), "");
        EXPECT_FALSE(exists(gatewayUnitPath()));
        // The unit's enabling link is gone while the folder that held it remains.
        EXPECT_FALSE(QFileInfo(gatewayUnitLink()).isSymLink());
        EXPECT_TRUE(QFileInfo(gatewayUnitLink()).absoluteDir().exists());
        EXPECT_FALSE(w.log(Log::Server).contains(QStringLiteral("snetcfg.exe failed")));
        // The server install brought the point of sale along, so it is uninstalled too, then the
        // Trash is emptied before the next profile.
        ASSERT_TRUE(w.clickUninstall(Log::Pos));
        QDir(trash()).removeRecursively();
    }
    // A unit of that name the installer did not write is left alone.
    setVersionProvider(nullptr);
    WizardController& w = start();
    ASSERT_TRUE(w.clickInstall(PageServer));
    // The unit file is replaced after the install with content the installer did not write; the
    // uninstall must leave it as it is and report no failure.
    write(gatewayUnitPath(), "[Service]\nExecStart=/bin/true\n");
    ASSERT_TRUE(w.clickUninstall(Log::Server));
    EXPECT_EQ(read(gatewayUnitPath()), "[Service]\nExecStart=/bin/true\n");
    EXPECT_FALSE(w.log(Log::Server).contains(QStringLiteral("could not be removed")));
}

// Adds a database server, set up by hand as its install would leave it, to the uninstall fixture.
class UninstallAll : public Uninstall {
public:
    /// A database server as its install leaves it, beside the terminal's own
    /// connection settings in the same key.
    QString database()
    {
        // Writes a data file and a record naming only InstallPath and the run value; Host is not
        // on the record, so the uninstall must keep it. Returns the folder with its trailing
        // slash.
        const QString db = c(QStringLiteral("Korvellin/DBServer/"));
        write(db + QStringLiteral("Database/base/1"), "accounts");
        InstallRecord r;
        r.flow = QStringLiteral("DBServer");
        r.folder = db;
        r.add(QStringLiteral("registry"), QStringLiteral("user %1|InstallPath").arg(QLatin1String(keys::dbServer)));
        r.add(QStringLiteral("registry"), QStringLiteral("user %1|Korvellin DBServer AsService").arg(QLatin1String(keys::run)));
        r.store();
        kv::Registry reg(kv::RootKey::CurrentUser);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(reg.openKey(keys::dbServer, true));
        reg.writeString("InstallPath", db.toStdString());
        reg.writeString("Host", "10.0.0.5");
        EXPECT_TRUE(reg.openKey(keys::run, true));
        reg.writeBool("Korvellin DBServer AsService", false);
        return db;
    }
};

TEST_F(UninstallAll, AsksOnceNamingTheDatabaseAndRemovesEveryPart)
{
    QDir(root).mkpath(QStringLiteral("usr/lib/cups/backend"));
    const std::set<QString> before = snapshot();
    WizardController& w = start();
    ASSERT_TRUE(w.clickInstall(PagePos));
    ASSERT_TRUE(w.clickInstall(PageServer));
    ASSERT_TRUE(w.clickInstall(PageClient));
    // Written after the installs, so the database server is on record when the full uninstall
    // starts.
    const QString db = database();

    // One uninstall of all parts; exactly one question for all of them.
    ASSERT_TRUE(w.clickUninstall(Log::Uninstall)) << w.log(Log::Server).toStdString();
    ASSERT_EQ(questions.size(), 1);
    // The question names the database folder, here db + "Database".
    EXPECT_TRUE(questions[0].contains(db + QStringLiteral("Database"))) << questions[0].toStdString();
    EXPECT_EQ(unexpected(added(before, snapshot())), QStringList()) << w.log(Log::Server).toStdString();
    // The database data went to the Trash under the folder's last name, DBServer.
    EXPECT_TRUE(QFileInfo(trash(QStringLiteral("files/DBServer/Database/base/1"))).isFile());
    // Only what the database install wrote left its key.
    EXPECT_EQ(userValue(keys::dbServer, "Host"), "10.0.0.5");
    // InstallPath still reads the path database() wrote, beside the untouched Host.
    EXPECT_EQ(userValue(keys::dbServer, "InstallPath"), db.toStdString());
    // Either the run key no longer opens or the database's run value is gone from it.
    EXPECT_FALSE(kv::Registry(kv::RootKey::CurrentUser).openKeyReadOnly(keys::run) &&
                 kv::Registry(kv::RootKey::CurrentUser).valueExists("Korvellin DBServer AsService"));
    EXPECT_TRUE(firewall->authorised.isEmpty());

    const QString log = w.log(Log::Server);
    // Each part writes its own closing line into the server log.
    for (const char* line : {"Korvellin POS has been uninstalled.\r",
                             "Korvellin Brimwell driver has been uninstalled \rThank you for using Korvellin software. Please reboot.",
                             "Korvellin Brimwell has been uninstalled \rThank you for using Korvellin software. Please reboot."})
        EXPECT_TRUE(log.contains(QLatin1String(line))) << line << "\n" << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("not removed"))) << log.toStdString();
    // Each phase starts on a line of its own.
    EXPECT_FALSE(log.contains(QStringLiteral("reboot.Uninstalling"))) << log.toStdString();
    // The database uninstall writes its closing line into its own log, and the uninstall log notes
    // it as well.
    EXPECT_TRUE(w.log(Log::Database).endsWith(
        QStringLiteral("\rKorvellin DBServer has been uninstalled \rThank you for using Korvellin software. Please reboot.")));
    EXPECT_TRUE(w.log(Log::Uninstall).contains(QStringLiteral("\rKorvellin DBServer has been uninstalled.")));
}

TEST_F(UninstallAll, WithTheDatabaseBoxUntickedTheDatabaseServerStays)
{
    WizardController& w = start();
    ASSERT_TRUE(w.clickInstall(PagePos));
    const QString db = database();
    // The database box is unticked, so the single question does not mention the database server.
    w.uninstallDatabase = false;
    ASSERT_TRUE(w.clickUninstall(Log::Uninstall));
    ASSERT_EQ(questions.size(), 1);
    EXPECT_FALSE(questions[0].contains(QStringLiteral("DBServer")));
    // The database files, the value that is not on record, and the record itself all stay, while
    // the point of sale folder is removed.
    EXPECT_EQ(read(db + QStringLiteral("Database/base/1")), "accounts");
    EXPECT_EQ(userValue(keys::dbServer, "Host"), "10.0.0.5");
    EXPECT_FALSE(InstallRecord::load(QStringLiteral("DBServer")).entries.isEmpty());
    EXPECT_FALSE(exists(c(QStringLiteral("Korvellin/POS"))));
    EXPECT_FALSE(w.log(Log::Database).contains(QStringLiteral("uninstalled")));
}

} // namespace
