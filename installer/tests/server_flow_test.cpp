// The server install in a temporary root with the stand-in programs: what
// it writes and in which order, its log, the driver step on every Windows
// version profile, re-runs, and a failure at each step that can fail.

#include "flows_fixture.h"

#include <QCoreApplication>

#include <algorithm>
#include <functional>
#include <net/if.h>

#include "kv/test/netns.h"

using namespace flowtest;

namespace {

// The closing line of a server install's own log; the tests below match the log's end or middle
// against this one text, so its wording is changed here only.
const char* kServerLog = "Korvellin Brimwell has been installed. Please install DBServer then reboot.";

// Server adds nothing to FlowTest: each test takes its temporary root, options, firewall, messages
// and helpers such as start(), cafe(), runs() and gatewayStatus() from the fixture.
class Server : public FlowTest {};

TEST_F(Server, DefaultFolderOnAFreshRootGetsEverythingAndIsRecorded)
{
    WizardController& w = start();
    // clickInstall reports whether the install ran through; it is false when a write ends it
    // early, as the missing-parent case in FailuresAtEachStep shows, so every check after this
    // depends on it.
    ASSERT_TRUE(w.clickInstall(PageServer));
    EXPECT_TRUE(w.serverInstalled);
    EXPECT_TRUE(w.rebootEnabled(PageServer));

    // Folders, one level at a time from the default's parents.
    for (const char* sub : {"www/Themes/Default", "Pages", "Files/In", "Files/XML", "Files/Images", "Data",
                            "Skins/Skins", "Skins/XML", "Skins/Images", "PrintJobFiles", "Files/Updates"})
        EXPECT_TRUE(QFileInfo(cafe(QLatin1String(sub))).isDir()) << sub;
    // Items, zips unpacked, the key private.
    for (const char* file : {"BRWServer.exe", "Quorlen.dll", "KDBConfigurator.exe", "Dellisor.dll", "KQRoot.pem",
                             "Language/French.txt", "Language/Farsi.txt", "Files/Master.KSkype",
                             "Skins/Skins/Stealth.zip", "Templates/POS Shift Manager - Default.fr3"})
        EXPECT_TRUE(exists(cafe(QLatin1String(file)))) << file;
    // The loop above only checks that the theme folder exists, so this checks that it was also
    // filled.
    EXPECT_FALSE(QDir(cafe(QStringLiteral("www/Themes/Default"))).isEmpty());
    // Any group or other read bit on the private key fails this check; the owner's bits are not
    // looked at.
    EXPECT_FALSE(QFile(cafe(QStringLiteral("KQRootKey.pem"))).permissions() &
                 (QFileDevice::ReadGroup | QFileDevice::ReadOther));
    // The archive stays in place as Stealth.zip, and no folder named after its stem is made beside
    // it.
    EXPECT_FALSE(exists(cafe(QStringLiteral("Skins/Skins/Stealth"))));

    // Compared as whole strings, so the stored value must match cafe() exactly, a trailing
    // separator included.
    EXPECT_EQ(userValue(keys::cafe, "InstallPath"), cafe().toStdString());
    EXPECT_EQ(userValue(keys::run, "KorvellinBrimwell"), cafe(QStringLiteral("BRWServer.exe")).toStdString());
    // The search is for the bare path right after Exec=, so it passes only while the café path
    // needs no quoting in a desktop entry.
    const std::string autostart = read(options.autostartDir + QStringLiteral("/KorvellinBrimwell.desktop"));
    EXPECT_NE(autostart.find("Exec=" + cafe(QStringLiteral("BRWServer.exe")).toStdString()), std::string::npos)
        << autostart;
    const std::string shortcut =
        read(options.programsDir + QStringLiteral("/Korvellin Brimwell/BRWServer.desktop"));
    EXPECT_NE(shortcut.find("Comment=Korvellin Brimwell"), std::string::npos) << shortcut;

    // The two publisher certificates under their thumbprints.
    kv::Registry reg(kv::RootKey::CurrentUser);
    // ASSERT, since listing the subkeys of a key that failed to open would make the count below
    // meaningless.
    ASSERT_TRUE(reg.openKeyReadOnly(trustedPublisherKey));
    const auto thumbprints = reg.getKeyNames();
    // Exactly two subkeys: a third certificate, or one written twice under another name, fails
    // here.
    ASSERT_EQ(thumbprints.size(), 2u);
    for (const std::string& t : thumbprints) {
        ASSERT_TRUE(reg.openKeyReadOnly(std::string(trustedPublisherKey) + t));
        const std::string blob = reg.readBinary("Blob");
        ASSERT_GT(blob.size(), 40u);
        // The first 12 bytes of each blob must equal this fixed header.
        EXPECT_EQ(blob.substr(0, 12), std::string("\x03\0\0\0\x01\0\0\0\x14\0\0\0", 12));
        // The 20 bytes after the header, written as upper-case hex, must equal the subkey's own
        // name, so each key is named from its blob.
        EXPECT_EQ(QByteArray::fromStdString(blob.substr(12, 20)).toHex().toUpper().toStdString(), t);
    }

    // The gateway's set-up tool, carried as the driver tool, prepared both
    // cards of the test's network.
    EXPECT_TRUE(runs().empty());
    // The driver tool written to the café folder must be, byte for byte, the built quorlen-setup
    // program.
    EXPECT_EQ(read(cafe(QStringLiteral("snetcfg.exe"))), kv::test::slurp(kv::test::binDir() + "/quorlen-setup"));
    // Both cards of the test network must be reported with a twin, and no line may say that a
    // program is missing.
    const std::string status = gatewayStatus();
    EXPECT_NE(status.find("card0 twin qt"), std::string::npos) << status;
    EXPECT_NE(status.find("lan0 twin qt"), std::string::npos) << status;
    EXPECT_EQ(status.find("no program"), std::string::npos) << status;
    // The x64 catalogue is the one the default linux profile writes, as the first row of
    // DriverStepOverEveryVersionProfile also expects.
    EXPECT_TRUE(exists(cafe(QStringLiteral("ndiskwX64.cat"))));

    // Point of sale, remote support, firewall entries.
    EXPECT_TRUE(exists(c(QStringLiteral("Korvellin/POS/KPOS.exe"))));
    EXPECT_TRUE(exists(c(QStringLiteral("Korvellin/Remote Support/KRemoteSupport.exe"))));
    EXPECT_TRUE(exists(c(QStringLiteral("Korvellin/Remote Support/VideoDriver.zip"))));
    // QStringList equality checks order, so the POS entry must come first, the server's second and
    // remote support's last; each entry is a path and a program name joined by '|'.
    EXPECT_EQ(firewall->added,
              QStringList({c(QStringLiteral("Korvellin/POS/KPOS.exe|KPOS.exe")),
                           cafe(QStringLiteral("BRWServer.exe|BRWServer.exe")),
                           c(QStringLiteral("Korvellin/Remote Support/KRemoteSupport.exe|KRemoteSupport.exe"))}));

    // The whole log in order, \r between lines and \r\r for a blank one: the POS line, the driver
    // lines, the server line, then one firewall line each for the server and remote support.
    EXPECT_EQ(w.log(Log::Server),
              QStringLiteral("Installing ...\r\rKorvellin POS has been installed.\r"
                             "Driver installation may take up to one minute. Please wait ...\rDriver installed\r\r") +
                  QLatin1String(kServerLog) +
                  QStringLiteral("\rKorvellin Brimwell has been allowed in the Windows Firewall"
                                 "\rKorvellin Remote Support has been allowed in the Windows Firewall"));

    // What uninstall needs: the folder and each entry made.
    const InstallRecord record = InstallRecord::load(QStringLiteral("Server"));
    EXPECT_EQ(record.folder, cafe());
    // Checked one entry at a time with contains(), so other entries may exist; only the first of
    // the two thumbprints is looked for.
    for (const QString& entry :
         {QStringLiteral("folder ") + cafe(), QStringLiteral("file ") + cafe(QStringLiteral("BRWServer.exe")),
          QStringLiteral("autostart ") + options.autostartDir + QStringLiteral("/KorvellinBrimwell.desktop"),
          QStringLiteral("firewall ") + cafe(QStringLiteral("BRWServer.exe")),
          QStringLiteral("certificate ") + QString::fromStdString(thumbprints[0]),
          QStringLiteral("gateway card0"), QStringLiteral("gateway lan0"),
          QStringLiteral("file ") + c(QStringLiteral("Korvellin/Remote Support/KRemoteSupport.exe"))})
        EXPECT_TRUE(record.entries.contains(entry)) << entry.toStdString();
    // The POS install keeps its own record, its folder ending in a separator.
    EXPECT_EQ(InstallRecord::load(QStringLiteral("POS")).folder, c(QStringLiteral("Korvellin/POS/")));
}

TEST_F(Server, TheGatewayCardsArePreparedAgainWhenTheMachineStarts)
{
    // A café folder whose name systemd would otherwise read as several
    // arguments, a specifier or a variable.
    WizardController& w = start();
    // The space, the percent sign and the dollar sign would each be read by systemd as an argument
    // break, a specifier or a variable if written into the unit unescaped.
    const QString folder = c(QStringLiteral("Brimwell 100% $HOME/"));
    // editFolder returns an empty string when it accepts the folder, and a message otherwise.
    ASSERT_TRUE(w.editFolder(Folder::Cafe, folder).isEmpty());
    ASSERT_TRUE(w.clickInstall(PageServer)) << w.log(Log::Server).toStdString();
    // Only the driver step writes the unit, so without this line the checks below would fail for
    // another reason.
    ASSERT_TRUE(w.log(Log::Server).contains(QStringLiteral("Driver installed\r"))) << w.log(Log::Server).toStdString();

    // The boot-time unit: one command per prepared card, once the network is
    // up, enabled as systemctl enables it, and recorded for the uninstall.
    const std::string unit = read(gatewayUnitPath());
    const std::string tool = (folder + QStringLiteral("snetcfg.exe")).toStdString();
    // unitCommands parses the unit's command lines back into argument lists; the sort takes away
    // the order of the two cards, and the expected first argument is the raw folder path, so the
    // unit's escaping must round-trip exactly.
    auto commands = unitCommands(unit);
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{tool, "prepare", "card0"}, {tool, "prepare", "lan0"}}))
        << unit;
    // Each line is searched with a newline on both sides, so only a whole line matches, not a
    // longer one or part of another.
    for (const char* line : {"\nType=oneshot\n", "\nAfter=network-online.target\n", "\nWants=network-online.target\n",
                             "\nBefore=systemd-user-sessions.service\n", "\nWantedBy=multi-user.target\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    // Enabled the way systemctl does it: a link whose target is the unit file.
    EXPECT_EQ(QFileInfo(gatewayUnitLink()).symLinkTarget(), gatewayUnitPath());
    EXPECT_TRUE(InstallRecord::load(QStringLiteral("Server")).entries.contains(QStringLiteral("service quorlen-setup.service")));
    // systemd itself accepts it and finds the program its commands name.
    if (const std::string analyze = kv::test::findProgram("systemd-analyze"); !analyze.empty()) {
        std::string out;
        EXPECT_EQ(kv::test::runCommand({analyze, "verify", gatewayUnitPath().toStdString()}, &out), 0) << out;
    }

    // A restart: the twins and the cards' tc hooks are gone, and the system
    // has put card0's address back on the card.
    const std::string ip = kv::test::findProgram("ip");
    const std::string tc = kv::test::findProgram("tc");
    ASSERT_FALSE(tc.empty());
    for (const char* card : {"card0", "lan0"}) {
        // The twin's name is "qt" followed by the card's interface index, for example qt3 for a
        // card with index 3.
        const std::string twin = "qt" + std::to_string(::if_nametoindex(card));
        // Deleting each twin and clsact qdisc, then putting the address back on card0, leaves the
        // cards as a restart would.
        ASSERT_EQ(kv::test::runCommand({ip, "link", "del", twin}), 0) << twin;
        ASSERT_EQ(kv::test::runCommand({tc, "qdisc", "del", "dev", card, "clsact"}), 0) << card;
    }
    ASSERT_EQ(kv::test::runCommand({ip, "addr", "add", "10.77.0.1/24", "dev", "card0"}), 0);
    // An empty status means neither card is prepared, so the runs below start from nothing.
    ASSERT_EQ(gatewayStatus(), "");

    // What the unit runs prepares both cards again, the address on the twin.
    for (const auto& command : commands) {
        std::string out;
        EXPECT_EQ(kv::test::runCommand(command, &out), 0) << out;
    }
    const std::string status = gatewayStatus();
    EXPECT_NE(status.find("card0 twin qt"), std::string::npos) << status;
    EXPECT_NE(status.find("lan0 twin qt"), std::string::npos) << status;
    EXPECT_EQ(status.find("no program"), std::string::npos) << status;
    std::string twinAddress;
    kv::test::runCommand({ip, "-br", "addr", "show", "dev", "qt" + std::to_string(::if_nametoindex("card0"))},
                         &twinAddress);
    // The address that was put back on card0 must now sit on card0's twin.
    EXPECT_NE(twinAddress.find("10.77.0.1/24"), std::string::npos) << twinAddress;

    // systemd starts no program whose path holds a quote or a backslash: the
    // driver step says so and writes no unit.
    QFile::remove(gatewayUnitPath());
    // A double quote and a backslash in the folder make the driver step refuse the unit, while
    // clickInstall still succeeds.
    ASSERT_TRUE(w.editFolder(Folder::Cafe, c(QStringLiteral("Brimwell \"x\\y\"/"))).isEmpty());
    ASSERT_TRUE(w.clickInstall(PageServer));
    EXPECT_TRUE(w.log(Log::Server).contains(QStringLiteral("Error installing driver\rsystemd cannot start ")))
        << w.log(Log::Server).toStdString();
    EXPECT_FALSE(exists(gatewayUnitPath()));

    // Without systemd's unit folder the install goes on without the unit.
    ASSERT_TRUE(w.editFolder(Folder::Cafe, folder).isEmpty());
    // Removing the root's etc folder takes systemd's unit folder with it.
    QDir(root + QStringLiteral("/etc")).removeRecursively();
    ASSERT_TRUE(w.clickInstall(PageServer));
    EXPECT_TRUE(w.log(Log::Server).contains(QStringLiteral("Driver installed\r")));
    EXPECT_FALSE(exists(gatewayUnitPath()));
    // No unit, so no service entry in the record for the uninstall.
    EXPECT_FALSE(InstallRecord::load(QStringLiteral("Server")).entries.contains(QStringLiteral("service quorlen-setup.service")));
}

TEST_F(Server, XpLogIsThePlainConcatenationOfItsPieces)
{
    ::setenv("KV_INSTALLER_WINDOWS", "xp", 1);
    WizardController& w = start();
    ASSERT_TRUE(w.clickInstall(PageServer));
    // Unlike the default log, the POS line runs straight into "Registry updated" with no \r
    // between them.
    EXPECT_EQ(w.log(Log::Server),
              QStringLiteral("Installing ...\r\rKorvellin POS has been installed.Registry updated\rDriver installed\r\r") +
                  QLatin1String(kServerLog) +
                  QStringLiteral("\rKorvellin Brimwell has been allowed in the Windows Firewall"
                                 "\rKorvellin Remote Support has been allowed in the Windows Firewall"));
    // On this profile the driver file goes into the system folder's Drivers folder and no tool
    // prepares the cards.
    EXPECT_TRUE(exists(GetSystemDir() + QStringLiteral("/Drivers/ndiskw.sys")));

    // A second run finds the driver and leaves it alone.
    write(GetSystemDir() + QStringLiteral("/Drivers/ndiskw.sys"), "mine");
    ASSERT_TRUE(w.clickInstall(PageServer));
    EXPECT_TRUE(w.log(Log::Server).contains(QStringLiteral("Registry updated\r\rDriver already installed\r")));
    EXPECT_EQ(read(GetSystemDir() + QStringLiteral("/Drivers/ndiskw.sys")), "mine");
    // Neither run started a program, since the xp row of the profile table runs no driver tool.
    EXPECT_TRUE(runs().empty());
}

TEST_F(Server, DriverStepOverEveryVersionProfile)
{
    // One row per version profile, with what the driver step must and must not leave behind.
    struct Case {
        const char* profile;
        const char* ran;       ///< driver tool run (the cards prepared), or ""
        const char* file;      ///< a file the row writes (café folder or system folder)
        const char* group;     ///< NDISKW Group, or nullptr when not written
        // Whether the VxD key's StaticVxD value must be present.
        bool vxd;
    } cases[] = {
        {"linux", "snetcfg.exe", "ndiskwX64.cat", nullptr, false},
        {"xp-x64", "snetcfg.exe", "ndiskwX64.cat", nullptr, false},
        {"7-x64", "snetcfg.exe", "ndiskwX64.cat", nullptr, false},
        {"8.1-x64", "snetcfg.exe", "ndiskwX64.cat", nullptr, false},
        {"vista", "snetcfg.exe", "ndiskwX86.cat", nullptr, false},
        {"7-x86", "snetcfg.exe", "ndiskwX86.cat", nullptr, false},
        {"8.1-x86", "snetcfg.exe", "ndiskwX86.cat", nullptr, false},
        {"8", "snetcfg.exe", "ndiskwX64.cat", nullptr, false},
        {"2000", "", "system:Drivers/ndiskw.sys", "Streams Drivers", false},
        {"xp", "", "system:Drivers/ndiskw.sys", "Streams Drivers", false},
        {"2003", "", "system:Drivers/ndiskw.sys", "Streams Drivers", false},
        {"nt4", "", "system:Drivers/ndiskw.sys", "Network", false},
        {"95", "", "ibizpay3.dll", nullptr, true},
        {"98", "", "system:NDISKW.VxD", nullptr, true},
        {"98se", "", "ipworks8.dll", nullptr, true},
        {"me", "", "ibizpaypal2.dll", nullptr, true},
        {"unknown", "", nullptr, nullptr, false},
    };
    // Each row starts from an empty root holding only opt and from a fresh network, so no row sees
    // another's files or cards.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.profile);
        ::setenv("KV_INSTALLER_WINDOWS", k.profile, 1);
        QDir(root).removeRecursively();
        QDir(root).mkpath(QStringLiteral("opt"));
        // Stops the test when the network could not be set up, instead of running the row on a
        // half-made one.
        ASSERT_NO_FATAL_FAILURE(ownNetwork());
        WizardController& w = start();
        ASSERT_TRUE(w.clickInstall(PageServer)) << w.log(Log::Server).toStdString();
        // card0's twin exists exactly on the rows that name a driver tool run.
        EXPECT_EQ(gatewayStatus().find("card0 twin qt") != std::string::npos, *k.ran != 0) << gatewayStatus();
        // No row, the unknown profile included, may log a driver error.
        EXPECT_FALSE(w.log(Log::Server).contains(QStringLiteral("Error installing driver")));
        if (k.file) {
            const QString f = QLatin1String(k.file);
            // A "system:" prefix, seven characters long, is cut off and the rest put under
            // GetSystemDir(): "system:NDISKW.VxD" becomes GetSystemDir() + "/NDISKW.VxD"; any
            // other name goes under cafe().
            EXPECT_TRUE(exists(f.startsWith(QLatin1String("system:")) ? GetSystemDir() + u'/' + f.mid(7) : cafe(f)));
        }
        const auto group = value(kv::RootKey::LocalMachine, QStringLiteral("\\System\\CurrentControlSet\\Services\\NDISKW"),
                                 "Group");
        // The Group value must be present exactly on the rows that name one, and then equal it.
        EXPECT_EQ(group.has_value(), k.group != nullptr);
        if (k.group && group) {
            EXPECT_EQ(*group, k.group);
        }
        EXPECT_EQ(value(kv::RootKey::LocalMachine,
                        QStringLiteral("\\System\\CurrentControlSet\\Services\\VxD\\NDISKW"), "StaticVxD")
                      .has_value(),
                  k.vxd);
    }
}

TEST_F(Server, ReRunKeepsWhatIsOnlyWrittenWhenAbsentAndAddsNoSecondEntry)
{
    WizardController& w = start();
    ASSERT_TRUE(w.clickInstall(PageServer));
    // GdiPlus.dll and des.dll are written only when absent, so the second run keeps these
    // contents, while Quorlen.dll is rewritten.
    write(cafe(QStringLiteral("GdiPlus.dll")), "old gdiplus");
    write(cafe(QStringLiteral("des.dll")), "old des");
    write(cafe(QStringLiteral("Quorlen.dll")), "old engine");
    // A run deletes Sessions.KConfig but keeps the other files in Data.
    write(cafe(QStringLiteral("Data/Sessions.KConfig")), "sessions");
    write(cafe(QStringLiteral("Data/Other.KConfig")), "other");
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKey(keys::run, true));
        // A Run value pointing elsewhere is set back to the café's server program by the second
        // run.
        reg.writeString("KorvellinBrimwell", "/elsewhere/BRWServer.exe");
    }
    // Counted before the second run, so the check below shows that it added no firewall entry.
    const int added = int(firewall->added.size());
    ASSERT_TRUE(w.clickInstall(PageServer));
    EXPECT_EQ(read(cafe(QStringLiteral("GdiPlus.dll"))), "old gdiplus");
    EXPECT_EQ(read(cafe(QStringLiteral("des.dll"))), "old des");
    EXPECT_NE(read(cafe(QStringLiteral("Quorlen.dll"))), "old engine");
    EXPECT_FALSE(exists(cafe(QStringLiteral("Data/Sessions.KConfig"))));
    EXPECT_TRUE(exists(cafe(QStringLiteral("Data/Other.KConfig"))));
    EXPECT_EQ(userValue(keys::run, "KorvellinBrimwell"), cafe(QStringLiteral("BRWServer.exe")).toStdString());
    EXPECT_EQ(int(firewall->added.size()), added);
    // The second run's log ends at the server line, with no firewall line after it.
    EXPECT_TRUE(w.log(Log::Server).endsWith(QLatin1String(kServerLog)));
}

TEST_F(Server, FailuresAtEachStep)
{
    // The gateway cannot be prepared: said so with the tool's reason, the
    // install goes on.
    const std::string ip = kv::test::findProgram("ip");
    // One failure: prepare changes the fixture or the network before start(), and reason is the
    // text expected right after the driver error line.
    struct Case {
        const char* name;
        std::function<void(FlowTest&)> prepare;
        const char* reason;
    } cases[] = {
        {"the card's twin name is taken",
         [&](FlowTest&) {
             // A veth pair made under the twin's name before the install makes the tool fail to
             // prepare card0.
             const std::string twin = "qt" + std::to_string(::if_nametoindex("card0"));
             ASSERT_EQ(kv::test::runCommand({ip, "link", "add", twin, "type", "veth", "peer", "name", "other0"}), 0);
         },
         "snetcfg.exe failed with exit code 1: quorlen-setup: prepare card0: qt"},
        {"no such card",
         [](FlowTest& t) { t.options.settings.gatewayCards = {QStringLiteral("nosuch0")}; },
         "snetcfg.exe failed with exit code 1: quorlen-setup: prepare nosuch0: no card named 'nosuch0'"},
        {"a name that is no card's", [](FlowTest& t) { t.options.settings.gatewayCards = {QStringLiteral("-x")}; },
         "\"-x\" is not a network card's name"},
        {"a card list that names no card",
         [](FlowTest& t) {
             t.options.settings.gatewayCardsProblem = QStringLiteral("the setting Gateway/Cards names no network card");
         },
         "the setting Gateway/Cards names no network card"},
        {"no card at all",
         [&](FlowTest&) {
             ASSERT_EQ(kv::test::runCommand({ip, "link", "del", "card0"}), 0);
         },
         "there is no network card for the gateway"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QDir(root).removeRecursively();
        QDir(root).mkpath(QStringLiteral("opt"));
        ASSERT_NO_FATAL_FAILURE(ownNetwork());
        // Cleared on every row, since the lambdas of earlier rows set them on the fixture itself.
        options.settings.gatewayCards.clear();
        options.settings.gatewayCardsProblem.clear();
        k.prepare(*this);
        WizardController& w = start();
        ASSERT_TRUE(w.clickInstall(PageServer));
        // The error line comes right after the wait line and a blank one, followed by the reason.
        EXPECT_TRUE(w.log(Log::Server).contains(QStringLiteral("Please wait ...\r\rError installing driver\r") +
                                                QLatin1String(k.reason)))
            << w.log(Log::Server).toStdString();
        EXPECT_TRUE(w.log(Log::Server).contains(QLatin1String(kServerLog)));
        // A driver failure does not stop the install: the server line is logged and the flag set.
        EXPECT_TRUE(w.serverInstalled);
    }
    // Cleared, and the network rebuilt, since the last row deleted card0.
    options.settings.gatewayCards.clear();
    options.settings.gatewayCardsProblem.clear();
    ASSERT_NO_FATAL_FAILURE(ownNetwork());
    // A café folder whose parent is missing: the first write ends the
    // install, reported as it is; no "installed" line, no flag, no Reboot.
    {
        QDir(root).removeRecursively();
        QDir(root).mkpath(QStringLiteral("opt"));
        WizardController& w = start();
        // srv does not exist under the fresh root, so the café folder has no parent.
        ASSERT_TRUE(w.editFolder(Folder::Cafe, root + QStringLiteral("/srv/A/B/")).isEmpty());
        EXPECT_FALSE(w.clickInstall(PageServer));
        EXPECT_FALSE(w.serverInstalled);
        EXPECT_FALSE(w.rebootEnabled(PageServer));
        EXPECT_FALSE(w.log(Log::Server).contains(QStringLiteral("has been installed")));
        EXPECT_TRUE(w.log(Log::Server).startsWith(QStringLiteral("Installing ...\r\r")));
        // The log names the file whose write failed.
        EXPECT_TRUE(w.log(Log::Server).contains(QStringLiteral("BRWServer.exe"))) << w.log(Log::Server).toStdString();
        EXPECT_FALSE(messages.isEmpty());
        // No parent is made, so the failed write leaves nothing under srv.
        EXPECT_FALSE(exists(root + QStringLiteral("/srv/A")));
        // On record from its start, so that an uninstall finds what it left.
        EXPECT_EQ(InstallRecord::load(QStringLiteral("Server")).folder, root + QStringLiteral("/srv/A/B/"));
    }
    // The firewall refuses: said so, and the remote-support step is skipped.
    {
        QDir(root).removeRecursively();
        QDir(root).mkpath(QStringLiteral("opt"));
        WizardController& w = start();
        // No program stays authorised, and every add is refused.
        firewall->authorised.clear();
        firewall->refuse = true;
        ASSERT_TRUE(w.clickInstall(PageServer));
        EXPECT_TRUE(w.log(Log::Server).endsWith(
            QLatin1String(kServerLog) + QStringLiteral("\rKorvellin Brimwell can not be allowed in the Windows Firewall")));
        // The POS line may land in either the server log or the POS log.
        EXPECT_TRUE(w.log(Log::Server).contains(QStringLiteral("\rKorvellin POS can not be allowed")) ||
                    w.log(Log::Pos).contains(QStringLiteral("\rKorvellin POS can not be allowed")));
        // A refused server entry skips the remote-support step, so its folder is never made.
        EXPECT_FALSE(exists(c(QStringLiteral("Korvellin/Remote Support"))));
        firewall->refuse = false;
    }
    // No firewall: no firewall line, the remote-support files still come.
    {
        QDir(root).removeRecursively();
        QDir(root).mkpath(QStringLiteral("opt"));
        WizardController& w = start({}, false);
        ASSERT_TRUE(w.clickInstall(PageServer));
        // With no firewall the log ends at the server line, with no firewall line of either kind.
        EXPECT_TRUE(w.log(Log::Server).endsWith(QLatin1String(kServerLog)));
        EXPECT_TRUE(exists(c(QStringLiteral("Korvellin/Remote Support/KRemoteSupport.exe"))));
    }
}

TEST_F(Server, AutoUpdateWritesTheClientProgramsAndCloses)
{
    // With -autoupdate the run writes the client programs into Files/Updates and asks to close.
    WizardController& w = start({QStringLiteral("-autoupdate")});
    int closes = 0;
    QObject::connect(&w, &WizardController::closeRequested, [&] { ++closes; });
    ASSERT_TRUE(w.clickInstall(PageServer));
    // Exactly one close request per install.
    EXPECT_EQ(closes, 1);
    for (const char* f : {"BRWCore.exe", "BRWLogin.exe", "BRWMenu.exe", "KPrintAgent.exe", "KRemoteHost.exe"})
        EXPECT_TRUE(exists(cafe(QStringLiteral("Files/Updates/") + QLatin1String(f)))) << f;
    EXPECT_TRUE(w.log(Log::Server).endsWith(QLatin1String(kServerLog)));
    // An auto-update run skips remote support and adds no firewall entry for the server.
    EXPECT_FALSE(exists(c(QStringLiteral("Korvellin/Remote Support"))));
    EXPECT_FALSE(firewall->authorised.contains(cafe(QStringLiteral("BRWServer.exe"))));
}

TEST_F(Server, PointOfSaleFailureIsReportedAndTheServerInstallGoesOn)
{
    WizardController& w = start();
    // The POS folder's parent is missing, so the POS install fails.
    ASSERT_TRUE(w.editFolder(Folder::PointOfSale, root + QStringLiteral("/srv/missing/POS/")).isEmpty());
    ASSERT_TRUE(w.clickInstall(PageServer));
    EXPECT_TRUE(w.log(Log::Server).contains(QStringLiteral("Error installing Korvellin POS\r")));
    EXPECT_TRUE(w.log(Log::Server).contains(QStringLiteral("\rKorvellin POS has not been installed.")));
    EXPECT_FALSE(w.log(Log::Server).contains(QStringLiteral("Korvellin POS has been installed.")));
    EXPECT_TRUE(w.serverInstalled);
    // After a failed POS install the POS page's Run stays disabled, while the server install
    // counts as done.
    EXPECT_FALSE(w.runEnabled(PagePos));
}

} // namespace

namespace {

TEST(ServerFirewall, StoreRealisedWithNftInANamespace)
{
    kv::test::NetNamespace ns("kvfw");
    // KV_SERVICE_UNAVAILABLE ends the test when no network namespace can be made, and likewise
    // when nft is missing.
    if (!ns.create())
        KV_SERVICE_UNAVAILABLE(ns.error());
    const std::string nft = kv::test::findProgram("nft");
    if (nft.empty())
        KV_SERVICE_UNAVAILABLE("nft is not installed");
    kv::test::TempDir dir("kv-firewall");
    RootPaths paths;
    paths.root = QString::fromStdString(dir.path());
    // The store lives under the root paths, so pointing them at a temporary folder keeps it out of
    // the real one; they are reset at the end.
    setRootPaths(paths);
    QStringList command;
    // ns.wrap puts in front of nft whatever runs it inside the namespace, so the rules change only
    // there.
    for (const std::string& a : ns.wrap({nft}))
        command << QString::fromStdString(a);
    StoreFirewall firewall(command);
    const QString db = paths.root + QStringLiteral("/opt/Korvellin/DBServer/KDBServer.exe");
    const QString server = paths.root + QStringLiteral("/opt/Korvellin/Brimwell/BRWServer.exe");
    EXPECT_FALSE(firewall.isAuthorised(db));
    firewall.add(db, QStringLiteral("KDBServer.exe"));
    firewall.add(server, QStringLiteral("BRWServer.exe"));
    firewall.add(db, QStringLiteral("KDBServer.exe"));
    EXPECT_TRUE(firewall.isAuthorised(db));
    EXPECT_TRUE(firewall.isAuthorised(server));
    // Adding the same path twice does not grow the store: two lines for the two programs.
    EXPECT_EQ(QString::fromStdString(kv::test::slurp(StoreFirewall::storePath().toStdString())).count(u'\n'), 2);
    std::string rules;
    ASSERT_EQ(ns.exec({nft, "list", "table", "inet", "korvellin"}, &rules), 0) << rules;
    EXPECT_NE(rules.find("tcp dport 12010 accept"), std::string::npos) << rules;
    // A second search starting five characters past the first hit, the length of "12010", finds
    // nothing only when that port appears once.
    EXPECT_EQ(rules.find("12010", rules.find("12010") + 5), std::string::npos) << "one rule per port: " << rules;
    // A path that could break out of the rule's comment is refused, and the
    // rules stay as they were.
    EXPECT_THROW(firewall.add(paths.root + QStringLiteral("/opt/x\"; flush ruleset; \"/KDBServer.exe"),
                              QStringLiteral("KDBServer.exe")),
                 std::runtime_error);
    std::string after;
    ASSERT_EQ(ns.exec({nft, "list", "table", "inet", "korvellin"}, &after), 0);
    EXPECT_EQ(after, rules);
    // The last entry removed takes the table and the store with it.
    EXPECT_TRUE(firewall.remove(db));
    ASSERT_EQ(ns.exec({nft, "list", "table", "inet", "korvellin"}, &after), 0);
    EXPECT_EQ(after.find("12010"), std::string::npos) << after;
    EXPECT_TRUE(firewall.remove(server));
    // Listing the table fails once it is gone.
    EXPECT_NE(ns.exec({nft, "list", "table", "inet", "korvellin"}, &after), 0) << after;
    EXPECT_FALSE(QFileInfo::exists(StoreFirewall::storePath()));
    setRootPaths(RootPaths());
}

} // namespace
