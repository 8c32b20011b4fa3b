// The client install in a temporary root with the stand-in programs: what it
// writes, its log, the password guard over running client programs, re-runs
// and failures.

#include "flows_fixture.h"

#include "kv/test/cupsd.h"

#include "kiostar/db/session.h"
#include "kiostar/db/settings.h"
#include "kiostar/tickets/ticket_template.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSqlQuery>
#include <QTcpSocket>

#include <csignal>
#include <pwd.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace flowtest;

namespace {

class Client : public FlowTest {
public:
    std::vector<std::unique_ptr<QProcess>> programs;

    /// Starts a stand-in under @p name that stays until ended.
    void runProgram(const QString& name)
    {
        // Copies kv-standin into root/running under the requested name, so the process shows up
        // under that name. QFile::copy refuses to overwrite, so any earlier copy is removed first.
        // The .standin file beside it tells the copy which ready file to create and to keep
        // running. The call returns only after that ready file appears, so callers can rely on the
        // process being up. The QProcess is kept in programs, which owns it until TearDown or a
        // test kills it.
        const QString folder = root + QStringLiteral("/running/");
        QDir().mkpath(folder);
        const QString source = QString::fromStdString(kv::test::binDir() + "/kv-standin");
        QFile::remove(folder + name);
        ASSERT_TRUE(QFile::copy(source, folder + name));
        write(folder + name + QStringLiteral(".standin"),
              "ready=" + (folder + name).toStdString() + ".ready stay");
        auto p = std::make_unique<QProcess>();
        p->start(folder + name, {});
        ASSERT_TRUE(kv::test::waitFor([&] { return exists(folder + name + QStringLiteral(".ready")); }));
        programs.push_back(std::move(p));
    }
    void TearDown() override
    {
        // Kills every process this fixture started before the base TearDown runs, so no copy
        // outlives its temporary root. Each kill waits up to 5 s for the process to exit.
        for (auto& p : programs) {
            p->kill();
            p->waitForFinished(5000);
        }
        FlowTest::TearDown();
    }
    bool ended() const
    {
        // True when every started process is either already stopped or finishes within 5 s. Used
        // after an install to check that the installer ended the running programs itself.
        for (auto& p : programs)
            if (p->state() != QProcess::NotRunning && !p->waitForFinished(5000))
                return false;
        return true;
    }
    void storePassword(const char* password)
    {
        // Writes ContextID under keys::cafe, creating the key if needed. The password guard
        // compares typed answers against this value.
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKey(keys::cafe, true));
        reg.writeString("ContextID", password);
    }
};

TEST_F(Client, InstallsEverythingAndOffersAutologon)
{
    // The CUPS backend folder must exist before the install. Its presence is what makes the
    // install place the print backend, as the CUPS test below shows.
    QDir(root).mkpath(QStringLiteral("usr/lib/cups/backend"));
    WizardController& w = start();
    // The client log is taken before the install, so the later comparison checks only the lines
    // this install appends.
    const QString before = w.log(Log::Client);
    ASSERT_TRUE(w.clickInstall(PageClient)) << w.log(Log::Client).toStdString();
    EXPECT_TRUE(w.clientInstalled);
    // Every shipped program, library, language file and skin archive must be in the café folder.
    // Install.bat.done shows the video driver script actually ran.
    for (const char* f : {"BRWCore.exe", "BRWLogin.exe", "BRWMenu.exe", "DisableTaskMgr.exe", "KFlash.dll",
                          "Language/Farsi.txt", "Language/French.txt", "KPrintAgent.exe", "Dellisor.dll",
                          "KRemoteHost.exe", "Kiostar.exe", "Skins/Skins/Stealth.zip", "Skins/Browser/Black.zip",
                          "Files/VideoDriver/Install.bat.done"})
        EXPECT_TRUE(exists(cafe(QLatin1String(f)))) << f;
    // These folders must exist and hold at least one entry, so it is not enough that their
    // archives were copied.
    for (const char* d : {"Skins/Skins/Counter", "Skins/Skins/Small Win7", "Skins/Browser/Black", "Skins/Images"})
        EXPECT_FALSE(QDir(cafe(QLatin1String(d))).isEmpty()) << d;
    EXPECT_EQ(userValue(keys::cafe, "InstallPath"), cafe().toStdString());
    // Each of the three run entries must point at its program in the café folder and have a
    // matching .desktop file in the autostart folder.
    for (const auto& [name, program] : {std::pair{"KorvellinBrimwellClient", "BRWCore.exe"},
                                        std::pair{"KorvellinBrimwellClientM", "BRWMenu.exe"},
                                        std::pair{"KorvellinBrimwellClientL", "BRWLogin.exe"}}) {
        EXPECT_EQ(userValue(keys::run, name), cafe(QLatin1String(program)).toStdString());
        EXPECT_TRUE(exists(options.autostartDir + u'/' + QLatin1String(name) + QStringLiteral(".desktop"))) << name;
    }
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKeyReadOnly(keys::printAgent));
        EXPECT_TRUE(reg.readBool("PrintAgentPlugin"));
    }
    QSettings ini(cafe(QStringLiteral("BRW.ini")), QSettings::IniFormat);
    // The CU key in BRW.ini must hold the network user name at install time.
    EXPECT_EQ(ini.value(QStringLiteral("BRWCore/CU")).toString(), GetNetworkUserName());
    EXPECT_TRUE(exists(options.programsDir + QStringLiteral("/Korvellin Brimwell/BRWLogin.desktop")));
    EXPECT_TRUE(w.runEnabled(PageClient));
    EXPECT_TRUE(w.autologonPanelVisible());
    EXPECT_EQ(w.autologonUser(), GetCurrentUserName());
    // Install.bat must be the only program the install starts. It must run from inside
    // Files/VideoDriver. The cwd has no trailing slash, so one is appended to match cafe(), which
    // ends with one.
    EXPECT_EQ(runNames(), QStringList{QStringLiteral("Install.bat")});
    EXPECT_EQ(runs().at(0).value("cwd").toString() + u'/', cafe(QStringLiteral("Files/VideoDriver/")));
    EXPECT_EQ(firewall->added.size(), 6); // five client programs and the remote-support tool
    // Client log lines each start with \r. The installation log at the next check instead ends
    // each line with \r, and the server log gets only the line for the remote-support tool.
    EXPECT_EQ(w.log(Log::Client),
              before + QStringLiteral("\rAdding Windows Firewall rules"
                                      "\rKorvellin Brimwell has been allowed in the Windows Firewall"
                                      "\rInstalling video driver\rKorvellin Brimwell has been installed."));
    EXPECT_EQ(w.log(Log::Installation), QStringLiteral("Adding Windows Firewall rules\rInstalling video driver\r"));
    EXPECT_EQ(w.log(Log::Server), QStringLiteral("\rKorvellin Remote Support has been allowed in the Windows Firewall"));
    // The install record for "Client" must name the café folder it installed into.
    EXPECT_EQ(InstallRecord::load(QStringLiteral("Client")).folder, cafe());

    // Again: Dellisor.dll and PrintAgentPlugin stay, no second entries.
    write(cafe(QStringLiteral("Dellisor.dll")), "old");
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKey(keys::printAgent, true));
        reg.writeBool("PrintAgentPlugin", false);
    }
    ASSERT_TRUE(w.clickInstall(PageClient));
    EXPECT_EQ(read(cafe(QStringLiteral("Dellisor.dll"))), "old");
    {
        kv::Registry reg(kv::RootKey::CurrentUser);
        ASSERT_TRUE(reg.openKeyReadOnly(keys::printAgent));
        EXPECT_FALSE(reg.readBool("PrintAgentPlugin"));
    }
    EXPECT_EQ(firewall->added.size(), 6);
    // A re-run writes the same progress lines again. Only the firewall result line is absent,
    // because no new rule was added.
    EXPECT_TRUE(w.log(Log::Client).endsWith(QStringLiteral("\rAdding Windows Firewall rules\rInstalling video driver"
                                                           "\rKorvellin Brimwell has been installed.")));
}

TEST_F(Client, ServerAndClientInOneFolderLeaveTheTerminalItsOwnTicketTemplate)
{
    // Both installs write the ticket template into the café folder; whichever
    // runs last, the terminal prints from the template it ships with.
    const QString ticket = cafe(QStringLiteral("Templates/Accounts - Tickets - Default.fr3"));
    // The shipped template is read from the build folder. An empty read fails the test here
    // instead of letting an empty file compare equal.
    const std::string shipped = kv::test::slurp(kv::test::binDir() + "/Templates/Accounts - Tickets - Default.fr3");
    ASSERT_FALSE(shipped.empty());
    WizardController& w = start();
    // Client, then server, then client again. Each step must leave the shipped template in place
    // and loadable, so neither install's copy overrides the other's.
    for (int page : {PageClient, PageServer, PageClient}) {
        SCOPED_TRACE(page == PageClient ? "client" : "server");
        ASSERT_TRUE(w.clickInstall(page)) << w.log(page == PageClient ? Log::Client : Log::Server).toStdString();
        EXPECT_EQ(read(ticket), shipped);
        const kiostar::tickets::TemplateLoad load = kiostar::tickets::LoadTicketTemplate(ticket);
        // LoadTicketTemplate reports problems as text. An empty problem string means the template
        // parsed.
        EXPECT_EQ(load.problem, QString()) << load.problem.toStdString();
    }
    EXPECT_TRUE(w.clientInstalled);
    EXPECT_TRUE(w.serverInstalled);
}

TEST_F(Client, TerminalGetsItsCallbackPortAndThePrintBackendGoesWhereCupsRunsBackends)
{
    // Without CUPS nothing goes to the system's folders, and the log says so.
    {
        // First install with no usr/lib/cups under the root. The log must say print jobs are not
        // held, and nothing must be created under usr/lib/cups.
        WizardController& w = start();
        ASSERT_TRUE(w.clickInstall(PageClient));
        EXPECT_TRUE(w.log(Log::Client).contains(QStringLiteral("\rCUPS is not installed: print jobs are not held")));
        EXPECT_FALSE(exists(root + QStringLiteral("/usr/lib/cups")));
    }
    // A fresh wizard after the backend folder exists. This time the dellisor backend must be
    // written there.
    QDir(root).mkpath(QStringLiteral("usr/lib/cups/backend"));
    WizardController& w = start();
    ASSERT_TRUE(w.clickInstall(PageClient));
    const QString backend = root + QStringLiteral("/usr/lib/cups/backend/dellisor");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(backend).constData(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so 0700 also proves none of
    // them is set. The file must also belong to the effective user running the test.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(read(backend), kv::test::slurp(kv::test::binDir() + "/dellisor-backend"));
    // The install record lists the backend as "file " followed by its full path.
    EXPECT_TRUE(InstallRecord::load(QStringLiteral("Client")).entries.contains(QStringLiteral("file ") + backend));

    // The terminal may bind port 83 and nothing else.
    std::string caps;
    const std::string getcap = kv::test::findProgram("getcap");
    // Without getcap the capability check cannot run, so the test reports the service as
    // unavailable instead of failing.
    if (getcap.empty())
        KV_SERVICE_UNAVAILABLE("getcap is not installed");
    ASSERT_EQ(kv::test::runCommand({getcap, cafe(QStringLiteral("Kiostar.exe")).toStdString()}, &caps), 0) << caps;
    // cap_net_bind_service with effective and permitted flags lets the terminal bind a port below
    // 1024 without root. The log must then carry no warning that a payment service cannot be
    // served.
    EXPECT_NE(caps.find("cap_net_bind_service=ep"), std::string::npos) << caps;
    EXPECT_FALSE(w.log(Log::Client).contains(QStringLiteral("cannot serve PayPal")));
}

TEST_F(Client, PasswordGuardOverRunningClientPrograms)
{
    // One row per case. stored is the ContextID to write, or nullptr for none. typed is what the
    // prompt returns, or nullptr to return an empty string as a cancel. installs and asked are the
    // expected outcomes.
    struct Case {
        const char* name;
        const char* stored;      ///< ContextID, nullptr: none
        const char* typed;       ///< answer, nullptr: cancelled
        bool installs;
        bool asked;
    } cases[] = {
        {"no password stored", nullptr, nullptr, true, false},
        {"right password", "Secret1", "Secret1", true, true},
        {"other letter case", "Secret1", "secret1", false, true},
        {"cancelled", "Secret1", nullptr, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case wipes the root and runs SetUp again, so registry values, files and the run log
        // from the previous case do not leak into it.
        QDir(root).removeRecursively();
        QDir(root).mkpath(QStringLiteral("opt"));
        SetUp();
        // Only messages shown during this case are compared, so earlier ones are dropped.
        messages.clear();
        int asked = 0;
        // The prompt counts its calls and checks its caption and text. It answers with the case's
        // typed password, or an empty string for a cancelled prompt.
        options.askPassword = [&](const QString& caption, const QString& prompt) {
            ++asked;
            EXPECT_EQ(caption, QStringLiteral("Brimwell is running"));
            EXPECT_EQ(prompt, QStringLiteral("Please enter Client Administrator password to continue"));
            return k.typed ? QString::fromLatin1(k.typed) : QString();
        };
        WizardController& w = start();
        // The password is stored after start() but before the install. This way the guard reads
        // whatever is current when Install is clicked.
        if (k.stored)
            storePassword(k.stored);
        // A running menu program is what triggers the guard. The print agent runs beside it to
        // show it does not change the outcome.
        runProgram(QStringLiteral("BRWMenu.exe"));
        runProgram(QStringLiteral("KPrintAgent.exe"));
        // "other letter case" must fail, so the stored password is compared case-sensitively. With
        // nothing stored, the install goes ahead without asking.
        EXPECT_EQ(w.clickInstall(PageClient), k.installs);
        EXPECT_EQ(asked, k.asked ? 1 : 0);
        EXPECT_EQ(exists(cafe(QStringLiteral("BRWCore.exe"))), k.installs);
        if (k.installs) {
            // After a successful install, the installer itself must have ended both running
            // programs.
            EXPECT_TRUE(ended());
        } else {
            EXPECT_EQ(messages, QStringList{QStringLiteral("Incorrect password. Please type password specified in "
                                                           "Server > Setup > Employees > Client Administrator "
                                                           "password field.")});
            // On a wrong or cancelled password the menu program keeps running, and no step of the
            // install is logged.
            EXPECT_TRUE(IsProcessRunning(QStringLiteral("BRWMenu.exe")));
            EXPECT_FALSE(w.log(Log::Client).contains(QStringLiteral("Adding")));
        }
        // Processes are killed per case because TearDown runs only once, after the last case.
        // Clearing the list keeps the next case's ended() check to its own processes.
        for (auto& p : programs) {
            p->kill();
            p->waitForFinished(5000);
        }
        programs.clear();
    }
}

TEST_F(Client, PrintAgentRunningAloneIsNotEndedAndNotAsked)
{
    int asked = 0;
    // The comma operator counts the call and then returns an empty string. Any prompt would
    // therefore act as a cancel and fail the install.
    options.askPassword = [&](const QString&, const QString&) { return ++asked, QString(); };
    WizardController& w = start();
    storePassword("Secret1");
    runProgram(QStringLiteral("KPrintAgent.exe"));
    // Files are replaced through a rename, so the running agent does not block it.
    EXPECT_TRUE(w.clickInstall(PageClient));
    // With only the print agent running, no password is asked and the agent is left running.
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(IsProcessRunning(QStringLiteral("KPrintAgent.exe")));
}

TEST_F(Client, Failures)
{
    // The video driver cannot be put in place: said as it is, the client
    // itself stays installed.
    {
        WizardController& w = start();
        ASSERT_TRUE(w.clickInstall(PageClient));
        // Install.bat is replaced by a folder holding a file, so the second install cannot write
        // the script there.
        QFile::remove(cafe(QStringLiteral("Files/VideoDriver/Install.bat")));
        write(cafe(QStringLiteral("Files/VideoDriver/Install.bat/blocker")), "x");
        ASSERT_TRUE(w.clickInstall(PageClient));
        // The failure is logged right after the video driver line with its reason. The install
        // still ends with the success line and sets clientInstalled.
        EXPECT_TRUE(w.log(Log::Client).contains(QStringLiteral("\rInstalling video driver\rVideo driver not installed: ")))
            << w.log(Log::Client).toStdString();
        EXPECT_TRUE(w.log(Log::Client).endsWith(QStringLiteral("\rKorvellin Brimwell has been installed.")));
        EXPECT_TRUE(w.clientInstalled);
    }
    // The firewall refuses: no settings file, the flag stays clear, no panel.
    {
        // A fresh root, so no earlier install's files count toward this block.
        QDir(root).removeRecursively();
        QDir(root).mkpath(QStringLiteral("opt"));
        WizardController& w = start();
        firewall->authorised.clear();
        firewall->refuse = true;
        EXPECT_FALSE(w.clickInstall(PageClient));
        EXPECT_FALSE(w.clientInstalled);
        EXPECT_FALSE(exists(cafe(QStringLiteral("BRW.ini"))));
        EXPECT_FALSE(w.autologonPanelVisible());
        EXPECT_TRUE(w.log(Log::Client).endsWith(
            QStringLiteral("\rAdding Windows Firewall rules\rKorvellin Brimwell can not be allowed in the Windows Firewall")));
        // refuse is reset so the later blocks get a working firewall again.
        firewall->refuse = false;
    }
    // No firewall: the rules line, no result line, the rest as usual.
    {
        QDir(root).removeRecursively();
        QDir(root).mkpath(QStringLiteral("opt"));
        // The second argument to start() sets up the wizard without a firewall. The rules line is
        // still logged, but no result line follows it.
        WizardController& w = start({}, false);
        ASSERT_TRUE(w.clickInstall(PageClient));
        EXPECT_TRUE(w.log(Log::Client).endsWith(QStringLiteral(
            "\rAdding Windows Firewall rules\rInstalling video driver\rKorvellin Brimwell has been installed.")));
        EXPECT_TRUE(exists(cafe(QStringLiteral("BRW.ini"))));
    }
    // A café folder without its parent: the first write ends the install.
    {
        WizardController& w = start();
        // editFolder returns an empty string when it accepts the folder. Nothing under root/srv
        // exists here, so the café folder has no parent.
        ASSERT_TRUE(w.editFolder(Folder::Cafe, root + QStringLiteral("/srv/A/B/")).isEmpty());
        // The install fails at its first write and shows at least one message. No success line is
        // logged.
        EXPECT_FALSE(w.clickInstall(PageClient));
        EXPECT_FALSE(w.clientInstalled);
        EXPECT_FALSE(w.log(Log::Client).contains(QStringLiteral("has been installed")));
        EXPECT_FALSE(messages.isEmpty());
    }
}

} // namespace

namespace {

/// One GET on 127.0.0.1:@p port; the whole answer (status line, headers,
/// body), empty when nothing answered.
QByteArray get(int port, const QByteArray& path)
{
    // Blocks for up to 5 s on the connect. An empty result means the port did not accept the
    // connection.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    if (!socket.waitForConnected(5000))
        return {};
    // Connection: close makes the server end the stream after its answer. That lets the read loop
    // below stop once the socket closes.
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                 "\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    // Reads until 20 s pass with no new data or the peer closes. The final readAll picks up bytes
    // that arrived with the close.
    while (socket.waitForReadyRead(20000))
        answer += socket.readAll();
    return answer + socket.readAll();
}

// The database-server and client installs on one PC, as a venue's kiosk
// gets them: the installed Kiostar.exe starts offscreen from the installed
// folder (its pages, templates and default login beside it, nothing pointed
// elsewhere) and serves its customer pages with the price plans of the
// installed database server.
class ClientReal : public FlowTest {};

TEST_F(ClientReal, InstalledTerminalServesItsPagesFromTheInstalledFolder)
{
    using namespace std::chrono_literals;
    // The real database install needs the PostgreSQL 15 server binary. Without it the test is
    // reported as unavailable.
    if (::access("/usr/lib/postgresql/15/bin/postgres", X_OK) != 0)
        KV_SERVICE_UNAVAILABLE("PostgreSQL 15 is not installed");
    ASSERT_NO_FATAL_FAILURE(useRealDatabaseServer());
    WizardController& w = start();
    // The database server is installed first, so the client install can find its login defaults.
    const bool dbInstalled = w.clickInstall(PageDatabase);
    ASSERT_TRUE(dbInstalled) << w.log(Log::Database).toStdString();
    ASSERT_TRUE(w.clickInstall(PageClient)) << w.log(Log::Client).toStdString();
    for (const char* f : {"www/index.html", "www/Payment Home.htm", "www/style.css",
                          "Templates/Accounts - Tickets - Default.fr3", "DBServerDefaults.ini"})
        EXPECT_TRUE(exists(cafe(QLatin1String(f)))) << f;
    EXPECT_EQ(read(cafe(QStringLiteral("www/index.html"))), kv::test::slurp(kv::test::binDir() + "/www/index.html"));
    // DBServerDefaults.ini holds the database login, so neither group nor others may read it.
    EXPECT_EQ(QFile(cafe(QStringLiteral("DBServerDefaults.ini"))).permissions() &
                  (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              0);

    // A plan to sell, through the installed server.
    {
        using namespace kiostar::db;
        // The login comes from the installed defaults file, not from the test fixture. valid must
        // be set before the session is built from it.
        const InstallDefaults login = readInstallDefaults(cafe(QStringLiteral("DBServerDefaults.ini")));
        ASSERT_TRUE(login.valid);
        auto store = makeRegistryStore();
        auto box = makeSecretBox();
        DbSession session(*store, *box, login);
        ASSERT_TRUE(session.LoadDBSettings());
        ASSERT_TRUE(session.ConnectDB()) << session.lastError().toStdString();
        QSqlQuery q(session.database());
        // Adds one price plan. The terminal must report one plan read and show its description on
        // /cashin, proving it reads this database.
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO PricePlans (Description, Price, ExpireIn) "
                                          "VALUES ('Installed day pass', 3, 1)")));
        session.DisconnectDB();
    }

    // The terminal as the kiosk starts it: from its folder, no folder or
    // login named in its environment.
    const int port = kv::test::freeTcpPort();
    // A private home for the terminal. Its run and msg folders are made 0700, since Qt expects
    // XDG_RUNTIME_DIR to be owner-only.
    const std::string home = dir.file("kiosk-home");
    for (const char* sub : {"", "/run", "/msg"})
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(home + sub)));
    ::chmod((home + "/run").c_str(), 0700);
    ::chmod((home + "/msg").c_str(), 0700);
    kv::test::ChildProcess terminal;
    kv::test::ChildProcess::Options o;
    // The working directory is the café folder. The environment names no folder or login, so the
    // terminal has to find everything beside itself.
    o.workingDir = cafe().toStdString();
    o.stderrFile = dir.file("terminal.log");
    o.stdoutFile = dir.file("terminal.out");
    o.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
             {"KIOSTAR_CUSTOMER_PORT", std::to_string(port)}, {"HOME", home}, {"XDG_CONFIG_HOME", home},
             {"XDG_RUNTIME_DIR", home + "/run"}, {"KV_WINMSG_DIR", home + "/msg"}};
    ASSERT_TRUE(terminal.start({cafe(QStringLiteral("Kiostar.exe")).toStdString()}, o)) << terminal.error();
    auto log = [&] { return kv::test::slurp(o.stderrFile); };
    // The wait ends early if the terminal exits. The next check then tells a crash apart from a
    // slow start, using the stderr log as context.
    ASSERT_TRUE(kv::test::waitFor([&] { return log().find("Customer pages on") != std::string::npos || !terminal.running(); },
                                  120s))
        << log();
    ASSERT_TRUE(terminal.running()) << log();
    EXPECT_TRUE(kv::test::waitFor([&] { return log().find("Price plans read: 1") != std::string::npos; }, 60s)) << log();
    // The terminal writes its XML configuration into the café folder when it starts.
    EXPECT_TRUE(exists(cafe(QStringLiteral("XML/Kiostar_cfg.xml"))));

    // The raw answer is headers then body. Checking that it ends with the shipped index.html shows
    // the installed page is served unchanged.
    const QByteArray index = get(port, "/");
    EXPECT_TRUE(index.startsWith("HTTP/1.1 200")) << index.toStdString();
    EXPECT_TRUE(index.endsWith(QByteArray::fromStdString(kv::test::slurp(kv::test::binDir() + "/www/index.html"))))
        << index.toStdString();
    const QByteArray startPage = get(port, "/cashin");
    EXPECT_TRUE(startPage.startsWith("HTTP/1.1 200")) << startPage.toStdString();
    EXPECT_TRUE(startPage.contains("Installed day pass")) << startPage.toStdString();
    EXPECT_TRUE(get(port, "/style.css").startsWith("HTTP/1.1 200"));
    // SIGTERM lets the terminal shut down before the ChildProcess is destroyed.
    terminal.stop(SIGTERM);
}

} // namespace

namespace {

// The print monitor as the client install leaves it: a private cupsd whose
// backend folder is the install's, a queue, the installed Dellisor.dll
// watching it. A job is held and reported, and prints only once released,
// through the installed dellisor backend, the only one that cupsd has.
class ClientCups : public FlowTest {};

TEST_F(ClientCups, CupsdRunsTheInstalledBackend)
{
    using namespace std::chrono_literals;
    const QString backends = root + QStringLiteral("/usr/lib/cups/backend");
    // The backend folder must exist before the install so the install puts dellisor in it. The
    // same folder is then handed to the private cupsd.
    QDir(root).mkpath(QStringLiteral("usr/lib/cups/backend"));
    WizardController& w = start();
    ASSERT_TRUE(w.clickInstall(PageClient)) << w.log(Log::Client).toStdString();
    const QString backend = backends + QStringLiteral("/dellisor");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(backend).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The installed backend must be root-owned with mode 0700. It must also be the only file in
    // the folder, so cupsd can run no other backend.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(QDir(backends).entryList(QDir::Files), QStringList{QStringLiteral("dellisor")});

    // A private cupsd that uses the install's backend folder. If it cannot start, the test is
    // reported as unavailable rather than failed.
    kv::test::CupsServer cups;
    cups.useBackendFolder(backends.toStdString());
    if (!cups.start())
        KV_SERVICE_UNAVAILABLE(cups.error());
    ASSERT_TRUE(cups.addQueue("q")) << cups.error();

    kv::test::ChildProcess host;
    kv::test::ChildProcess::Options o;
    // The monitor host talks to the private cupsd through its environment. CUPS_SERVERROOT points
    // it at that server's configuration folder.
    o.env = cups.env();
    o.env["CUPS_SERVERROOT"] = cups.dir();
    o.stdoutFile = dir.file("host.out");
    o.stderrFile = dir.file("host.err");
    // dellisor-host loads the installed Dellisor.dll in mode 1 and prints its reports on stdout.
    ASSERT_TRUE(host.start({kv::test::binDir() + "/dellisor-host", "--mode", "1", "--library",
                            cafe(QStringLiteral("Dellisor.dll")).toStdString()},
                           o))
        << host.error();
    std::string devices;
    // The monitor points queue q at the dellisor device. The wait ends once lpstat -v shows a
    // dellisor:/ URI, or if the host exits.
    ASSERT_TRUE(kv::test::waitFor([&] {
        cups.run({"lpstat", "-v", "q"}, &devices);
        return devices.find("dellisor:/") != std::string::npos || !host.running();
    }, 30s)) << devices << kv::test::slurp(o.stderrFile);
    ASSERT_TRUE(host.running()) << kv::test::slurp(o.stderrFile);

    const std::string page = dir.file("page.txt");
    write(QString::fromStdString(page), "hello printer\n");
    std::string out;
    ASSERT_EQ(cups.run({"lp", "-d", "q", page}, &out), 0) << out;
    // lp answers with "request id is q-N ...". The prefix is 16 characters, so strtoul starts at
    // N. For "request id is q-12 (1 file(s))" the id is "12".
    const size_t at = out.find("request id is q-");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string id = std::to_string(std::strtoul(out.c_str() + at + 16, nullptr, 10));
    // True when stdout holds both the given code and this job's id, each as a JSON field. The two
    // are searched for separately, anywhere in the output.
    auto reported = [&](const std::string& code) {
        return kv::test::slurp(o.stdoutFile).find("{\"code\":" + code + ",") != std::string::npos &&
               kv::test::slurp(o.stdoutFile).find("\"job\":" + id + ",") != std::string::npos;
    };
    // The code-0 report for the job must come first. The job must still be listed as waiting, with
    // no code-8 report yet.
    ASSERT_TRUE(kv::test::waitFor([&] { return reported("0"); }, 30s)) << kv::test::slurp(o.stdoutFile);
    // Held: still waiting, nothing printed.
    ASSERT_EQ(cups.run({"lpstat", "-o", "q"}, &out), 0) << out;
    EXPECT_NE(out.find("q-" + id), std::string::npos) << out;
    EXPECT_FALSE(reported("8"));

    // Released: the installed backend asks the monitor and prints.
    ASSERT_EQ(cups.run({"lp", "-i", "q-" + id, "-H", "resume"}, &out), 0) << out;
    EXPECT_TRUE(kv::test::waitFor([&] { return reported("8"); }, 60s))
        << kv::test::slurp(o.stdoutFile) << kv::test::slurp(cups.errorLogPath());
    const std::string log = kv::test::slurp(cups.errorLogPath());
    EXPECT_NE(log.find("serverbin/backend/dellisor"), std::string::npos) << log;
    host.stop(SIGTERM);
}

} // namespace

namespace {

// lstat reports a symbolic link's own owner rather than its target's. A failed lstat gives
// uid_t(-1), which matches no expected owner.
uid_t ownerOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_uid : uid_t(-1);
}

// The installer run through sudo by the venue's user: that user's settings
// hive, autostart and menu entries, the terminal's data folders and login,
// and the programs started from the page are the user's; the installed
// programs and the print backend stay root's.
class ClientUnderSudo : public FlowTest {
public:
    void TearDown() override
    {
        // Clears the registry's user override and the sudo variables, so later tests use the
        // effective user again.
        kv::Registry::setUserAccount(std::nullopt);
        ::unsetenv("SUDO_USER");
        ::unsetenv("SUDO_UID");
        FlowTest::TearDown();
    }
};

TEST_F(ClientUnderSudo, PerUserEffectsGoToTheInvokingUser)
{
    // Needs root plus useradd and runuser to make a real user and act as that user. Otherwise the
    // test is reported as unavailable.
    if (::geteuid() != 0 || kv::test::findProgram("useradd").empty() || kv::test::findProgram("runuser").empty())
        KV_SERVICE_UNAVAILABLE("needs root, useradd and runuser");
    // The process id in the account name keeps concurrent or leftover runs from sharing an
    // account.
    const std::string name = "kvis" + std::to_string(::getpid());
    const QString home = root + QStringLiteral("/home/") + QString::fromStdString(name);
    // The temporary folder is opened to 0755 so the new user can reach its home inside it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    kv::test::TestAccount account(name, {}, home.toStdString());
    if (!account.made())
        KV_SERVICE_UNAVAILABLE("cannot make a test account: " + account.error());
    ASSERT_TRUE(QDir().mkpath(home));
    // The home belongs to the new user with mode 0700, as a real user's home would.
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), account.uid(), account.gid()), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(home).constData(), 0700), 0);
    // The user's own configuration folder, where the user's hive lives.
    const QString userHive = QString::fromStdString(kv::Registry::hiveFile(kv::RootKey::CurrentUser));
    // The folder of the user's hive file is created ahead of the install and owned by the new
    // user.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(userHive).absolutePath()));
    ASSERT_EQ(::chown(QFile::encodeName(QFileInfo(userHive).absolutePath()).constData(), account.uid(), account.uid()), 0);
    // The stand-ins started as the user record their runs here.
    write(QString::fromStdString(dir.file("standin.log")), "");
    ::chmod(dir.file("standin.log").c_str(), 0666);
    QDir(root).mkpath(QStringLiteral("usr/lib/cups/backend"));

    ::setenv("SUDO_USER", name.c_str(), 1);
    ::setenv("SUDO_UID", std::to_string(account.uid()).c_str(), 1);
    actForInvokingUser();
    // With both folders cleared, the installer picks its own autostart and menu folders. The
    // checks below expect them under the user's home.
    options.autostartDir.clear();
    options.programsDir.clear();
    WizardController& w = start();
    ASSERT_TRUE(w.clickInstall(PageClient)) << w.log(Log::Client).toStdString();

    const uid_t user = account.uid();
    const QString autostart = home + QStringLiteral("/.config/autostart/");
    const QString menu = home + QStringLiteral("/.local/share/applications/Korvellin Brimwell/");
    // Each path with the owner it must have. User files are the hive, the desktop entries and the
    // terminal's data folders and login. The café folder, the programs, the pages and the print
    // backend must stay root's.
    struct Owned {
        QString path;
        uid_t owner;
    } owned[] = {
        {userHive, user},
        {home + QStringLiteral("/.config"), user},
        {autostart, user},
        {autostart + QStringLiteral("KorvellinBrimwellClient.desktop"), user},
        {home + QStringLiteral("/.local/share"), user},
        {menu, user},
        {menu + QStringLiteral("BRWLogin.desktop"), user},
        {cafe(QStringLiteral("XML")), user},
        {cafe(QStringLiteral("Data")), user},
        {cafe(QStringLiteral("DBServerDefaults.ini")), user},
        {cafe(), 0},
        {cafe(QStringLiteral("BRWCore.exe")), 0},
        {cafe(QStringLiteral("Kiostar.exe")), 0},
        {cafe(QStringLiteral("www/index.html")), 0},
        {root + QStringLiteral("/usr/lib/cups/backend/dellisor"), 0},
    };
    for (const Owned& o : owned)
        EXPECT_EQ(ownerOf(o.path), o.owner) << o.path.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(userHive).constData(), &st), 0);
    // The user's hive must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(userValue(keys::cafe, "InstallPath"), cafe().toStdString());
    // The autologon user and BRW.ini's CU must both be the invoking user, not root.
    EXPECT_EQ(w.autologonUser(), QString::fromStdString(name));
    QSettings ini(cafe(QStringLiteral("BRW.ini")), QSettings::IniFormat);
    EXPECT_EQ(ini.value(QStringLiteral("BRWCore/CU")).toString(), QString::fromStdString(name));

    // Run: the client program starts as the user.
    w.clickRun(PageClient);
    // Waits for the run log to show BRWCore.exe started. The uid recorded for that run must be the
    // new user's.
    ASSERT_TRUE(kv::test::waitFor([&] { return runNames().contains(QStringLiteral("BRWCore.exe")); }))
        << read(QString::fromStdString(dir.file("standin.log")));
    for (const QJsonObject& r : runs()) {
        if (r.value("name").toString() == QLatin1String("BRWCore.exe")) {
            EXPECT_EQ(r.value("uid").toInteger(), qint64(user));
        }
    }
    // Ends the program started from the page, since no fixture teardown tracks it.
    KillTask(QStringLiteral("BRWCore.exe"));
}

} // namespace
