// The wizard's window on a real X server: each page shows its named controls
// whole inside the 613 by 502 form and draws something; every page button is
// disabled while a flow runs. A picture of each page is kept in
// KV_SCREENSHOT_DIR (default: "wizard-screenshots" beside the test).

#include "installer/flows.h"
#include "installer/system.h"
#include "installer/wizard.h"
#include "wizard_form.h"
#include "flows_fixture.h"

#include "kv/test/support.h"
#include "kv/test/xvfb.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QScreen>
#include <QStackedWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace installer;

namespace {

// One page of the form: its stack index, the file name of its screenshot, and the object names of
// the controls it must show.
struct Page {
    int index;
    const char* picture;
    std::vector<const char*> controls;
};

// Built once. Each entry's index is compared with the stack's current index after showPage.
const std::vector<Page>& pages()
{
    static const std::vector<Page> list = {
        {PageLicence, "0-licence", {"MemoAgreement", "CheckYes", "CheckNo", "ButtonNext"}},
        {PageChoose, "1-choose",
         {"Button_Express", "Image_ClientScreen", "Button_SkinPrev", "Button_SkinNext", "Label_ClientDesc",
          "Button_ExpressClient", "Link_CustomInstall", "Link_Uninstall"}},
        {PageCustom, "2-custom",
         {"Button_GoInstallCafe", "Button_GoInstallClient", "Button_goInstallPOS", "Label_SoftwareDB",
          "Button_GoInstallDB", "Label_BackTo1"}},
        {PageServer, "3-server",
         {"DirectoryEdit", "Button_ChangePath", "Label4", "Button_InstallServer", "Button_Reboot", "Button_Uninstall2",
          "LabelBack3"}},
        {PageDatabase, "4-database",
         {"DirectoryEditDB", "Button_ChangePathDB", "Label15", "Button_InstallDBServer", "Button_Reboot3",
          "Uninstall_DBServer", "Label16"}},
        {PageClient, "5-client",
         {"DirectoryEditClient", "Button_ChangePathClient", "Label_ClientLog", "Check_InstallAsShell",
          "Button_InstallClient", "Button_RunClient", "Button_UninstallClient", "Label40"}},
        {PagePos, "6-pos",
         {"DirectoryEditPOS", "Button_ChangePathPOS", "Label6", "Button_InstallPOS", "Button_RUNPOS", "AdvGlowButton5",
          "Label8"}},
        {PageFinished, "7-finished", {"Label_InstallationDetails", "Button_Reboot2"}},
        {PageUninstall, "8-uninstall",
         {"Label_UninstallDetails", "Check_UninstallHS", "Check_UninstallDHCP", "Check_UninstallDB",
          "Button_UninstallAll", "AdvGlowButton2", "Label35"}},
        {PagePrepare, "9-prepare", {"AdvGlowButton1"}},
    };
    return list;
}

/// Flows that write one log line and fail; the server install first runs
/// `during`, while the wizard holds its buttons.
struct BlockingFlows : InstallFlows {
    std::function<void()> during;
    static bool stopped(WizardController& w, Log log)
    {
        w.appendLog(log, QStringLiteral("Stopped by the test.\r"));
        return false;
    }
    bool installServer(WizardController& w) override
    {
        if (during)
            during();
        return stopped(w, Log::Server);
    }
    bool installDatabase(WizardController& w) override { return stopped(w, Log::Database); }
    bool installClient(WizardController& w) override { return stopped(w, Log::Client); }
    bool installPos(WizardController& w) override { return stopped(w, Log::Pos); }
    bool uninstall(WizardController& w, Log log) override { return stopped(w, log); }
};

} // namespace

// The screen is 1024 by 768 at 24-bit depth and the xcb platform draws on it, while the registry
// and root live in a temporary folder.
TEST(WizardForm, EveryPageOnTheDisplay)
{
    kv::test::XvfbServer xvfb("1024x768x24");
    if (!xvfb.start())
        KV_SERVICE_UNAVAILABLE(xvfb.error());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    kv::test::TempDir dir("kv-wizard-x11");
    ::setenv("KV_REGISTRY_ROOT", dir.file("registry").c_str(), 1);
    ::setenv("KV_INSTALLER_WINDOWS", "linux", 1);
    RootPaths paths;
    paths.root = QString::fromStdString(dir.path());
    setRootPaths(paths);
    QDir(paths.root).mkpath(QStringLiteral("opt/Korvellin"));

    // QApplication keeps argc and argv, so both must live as long as it does, and the name is a
    // writable array because argv is char**.
    int argc = 1;
    char name[] = "wizard_x11_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    const char* shots = std::getenv("KV_SCREENSHOT_DIR");
    const QString shotDir = shots ? QString::fromLocal8Bit(shots)
                                  : QString::fromStdString(kv::test::binDir() + "/wizard-screenshots");
    QDir().mkpath(shotDir);

    auto flows = std::make_shared<BlockingFlows>();
    WizardController controller(flows);
    // The form test needs no firewall, so the probe reports none.
    controller.setFirewallProbe([] { return false; });
    controller.start({{}, QStringLiteral("/opt/Installer"), QStringLiteral("8.0.8.0")});
    WizardForm form(controller);
    form.move(100, 100);
    form.show();
    // Sizes and screenshots are only meaningful once the window is exposed, so events are pumped
    // until it is.
    ASSERT_TRUE(kv::test::waitFor([&] {
        QCoreApplication::processEvents();
        return form.windowHandle() && form.windowHandle()->isExposed();
    }));
    EXPECT_EQ(form.size(), QSize(613, 502));
    EXPECT_FALSE(form.control("ButtonNext")->isEnabled());
    EXPECT_TRUE(qobject_cast<QLabel*>(form.control("Label_Status"))->text().contains(QStringLiteral("V8.0.8<")));
    // The pause is set to zero before the client page first shows the autologon panel.
    controller.clickGoInstallClient(); // shows the shell box on this system
    controller.setAutologonPause(0);

    auto* stack = qobject_cast<QStackedWidget*>(form.control("Pages"));
    ASSERT_NE(stack, nullptr);
    for (const Page& page : pages()) {
        SCOPED_TRACE(page.picture);
        controller.showPage(page.index);
        // The panel adds four controls that are checked only on this page.
        if (page.index == PageClient) // as the client install does
            controller.showAutologonPanel(QStringLiteral("kiosk"));
        QCoreApplication::processEvents();
        EXPECT_EQ(stack->currentIndex(), page.index);
        std::vector<const char*> names = page.controls;
        if (page.index == PageClient) {
            for (const char* n : {"Panel_Autologon", "Edit_AutoUser", "Button_AutologonYes", "Button_AutologonNo"})
                names.push_back(n);
        }
        for (const char* n : names) {
            SCOPED_TRACE(n);
            QWidget* w = form.control(n);
            ASSERT_NE(w, nullptr);
            EXPECT_TRUE(w->isVisible());
            // The control's rectangle is mapped into form coordinates, so it must lie inside the
            // form and be more than 8 pixels each way.
            const QRect r(w->mapTo(&form, QPoint(0, 0)), w->size());
            EXPECT_TRUE(form.rect().contains(r)) << "outside the window";
            EXPECT_GT(r.width(), 8);
            EXPECT_GT(r.height(), 8);
        }
        for (const char* top : {"panel_Top", "Label_Status", "AdvToolButton3"})
            EXPECT_TRUE(form.control(top)->isVisible()) << top;
        QCoreApplication::processEvents();
        // Grabbing the root window at the form's position captures what is drawn on screen there.
        const QImage shot = form.screen()->grabWindow(0, form.x(), form.y(), form.width(), form.height()).toImage();
        ASSERT_FALSE(shot.isNull());
        QSet<QRgb> colours;
        // Sampling every seventh pixel and requiring more than four colours separates a drawn page
        // from a blank or single-colour one.
        for (int y = 0; y < shot.height(); y += 7)
            for (int x = 0; x < shot.width(); x += 7)
                colours.insert(shot.pixel(x, y));
        EXPECT_GT(colours.size(), 4) << "nothing drawn";
        EXPECT_TRUE(shot.save(shotDir + QLatin1Char('/') + QLatin1String(page.picture) + QStringLiteral(".png")));
        // Answering No hides the panel before the next page is shown.
        if (page.index == PageClient)
            controller.clickAutologonNo();
    }

    // While a flow runs, no page button can start another.
    std::vector<QString> enabledDuring;
    // Runs inside the blocking server install. Any button that is visible and enabled then counts
    // as a fault, except those whose parent's name starts with Panel.
    flows->during = [&] {
        QCoreApplication::processEvents();
        for (QAbstractButton* b : form.findChildren<QAbstractButton*>())
            if (b->isEnabled() && b->isVisible() && !b->parentWidget()->objectName().startsWith(QLatin1String("Panel")))
                enabledDuring.push_back(b->objectName());
    };
    controller.showPage(PageServer);
    QCoreApplication::processEvents();
    qobject_cast<QAbstractButton*>(form.control("Button_InstallServer"))->click();
    EXPECT_TRUE(enabledDuring.empty()) << enabledDuring.front().toStdString();
    // After the failed install, its button works again while Reboot stays disabled.
    EXPECT_TRUE(form.control("Button_InstallServer")->isEnabled());
    EXPECT_FALSE(form.control("Button_Reboot")->isEnabled());
    auto* serverLog = qobject_cast<QPlainTextEdit*>(form.control("Label4"));
    ASSERT_NE(serverLog, nullptr);
    EXPECT_TRUE(serverLog->toPlainText().contains(QStringLiteral("Stopped by the test.")));

    // Typing a path stores nothing until the edit is left, and then only
    // the whole text when it is accepted.
    auto* edit = qobject_cast<QLineEdit*>(form.control("DirectoryEdit"));
    const QString before = controller.folder(Folder::Cafe);
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, paths.root + QStringLiteral("/etc/cron.d"));
    EXPECT_EQ(controller.folder(Folder::Cafe), before);
    EXPECT_FALSE(edit->toolTip().isEmpty());
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(controller.folder(Folder::Cafe), before);
    qobject_cast<QAbstractButton*>(form.control("Button_InstallServer"))->click();
    EXPECT_TRUE(serverLog->toPlainText().endsWith(QStringLiteral("A system folder cannot be an install folder.\n")));
    edit->clear();
    QTest::keyClicks(edit, paths.root + QStringLiteral("/srv/cafe"));
    EXPECT_EQ(controller.folder(Folder::Cafe), before);
    EXPECT_TRUE(edit->toolTip().isEmpty());
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(controller.folder(Folder::Cafe), paths.root + QStringLiteral("/srv/cafe/"));

    // A long log scrolls to its newest line, and a long path wraps.
    for (int i = 0; i < 40; ++i)
        controller.appendLog(Log::Server, QStringLiteral("\rline %1 ").arg(i) +
                                              QStringLiteral("/opt/Korvellin/Brimwell/").repeated(6));
    QCoreApplication::processEvents();
    EXPECT_GT(serverLog->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(serverLog->verticalScrollBar()->value(), serverLog->verticalScrollBar()->maximum());
    EXPECT_EQ(serverLog->horizontalScrollBar()->maximum(), 0);
    const QImage logShot =
        form.screen()->grabWindow(0, form.x(), form.y(), form.width(), form.height()).toImage();
    EXPECT_TRUE(logShot.save(shotDir + QStringLiteral("/3-server-long-log.png")));

    form.close();
    setRootPaths(RootPaths());
    ::unsetenv("KV_REGISTRY_ROOT");
}

TEST(WizardForm, PageLogsAfterEachInstall)
{
    // The server install prepares the network's cards for the gateway.
    ASSERT_NO_FATAL_FAILURE(flowtest::ownNetwork());
    // IsSkipped is true once the network helper has skipped the test, and then nothing below runs.
    if (IsSkipped())
        return;
    ASSERT_TRUE(flowtest::separateNetwork());
    kv::test::XvfbServer xvfb("1024x768x24");
    if (!xvfb.start())
        KV_SERVICE_UNAVAILABLE(xvfb.error());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    kv::test::TempDir dir("kv-wizard-flows");
    ::setenv("KV_REGISTRY_ROOT", dir.file("registry").c_str(), 1);
    ::setenv("KV_INSTALLER_WINDOWS", "linux", 1);
    ::setenv("KV_STANDIN_LOG", dir.file("standin.log").c_str(), 1);
    RootPaths paths;
    paths.root = QString::fromStdString(dir.path());
    setRootPaths(paths);
    QDir(paths.root).mkpath(QStringLiteral("opt"));

    int argc = 1;
    char name[] = "wizard_x11_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const char* shots = std::getenv("KV_SCREENSHOT_DIR");
    const QString shotDir = shots ? QString::fromLocal8Bit(shots)
                                  : QString::fromStdString(kv::test::binDir() + "/wizard-screenshots");
    QDir().mkpath(shotDir);

    // The real flows run with a free TCP port for the database, an empty firewall store and
    // program and autostart folders under a home folder inside the test root.
    FlowOptions options;
    options.payload = flowtest::standinPayload();
    options.firewall = std::make_shared<StoreFirewall>(QStringList());
    options.programsDir = paths.root + QStringLiteral("/home/kiosk/.local/share/applications");
    options.autostartDir = paths.root + QStringLiteral("/home/kiosk/.config/autostart");
    options.clientPauseMs = 0;
    const int port = kv::test::freeTcpPort();
    options.databasePort = port;
    qint64 serverPid = 0;
    // Before starting each program, writes a .standin file beside it with the chosen port and
    // stay. If that file cannot be opened, returns 0 and starts nothing; otherwise it keeps the
    // pid of the last program started.
    options.startDetached = [&](const QString& program, const QString& folder, const QString& output) {
        QFile standin(program + QStringLiteral(".standin"));
        if (!standin.open(QIODevice::WriteOnly))
            return qint64(0);
        standin.write("listen=" + QByteArray::number(port) + " stay");
        standin.close();
        return serverPid = startDetachedWithOutput(program, folder, output);
    };
    WizardController controller(std::make_shared<InstallerFlows>(options));
    controller.setFirewallProbe([] { return true; });
    controller.setAutologonPause(0);
    controller.start({{}, QStringLiteral("/opt/Installer"), QStringLiteral("8.0.8.0")});
    WizardForm form(controller);
    form.move(100, 100);
    form.show();
    ASSERT_TRUE(kv::test::waitFor([&] {
        QCoreApplication::processEvents();
        return form.windowHandle() && form.windowHandle()->isExposed();
    }));

    // The client install comes last, and its autologon panel is answered No after its log is
    // checked.
    const struct {
        int page;
        const char* button;
        const char* log;
        const char* last;
        const char* picture;
    } installs[] = {
        {PageServer, "Button_InstallServer", "Label4", "Korvellin Remote Support has been allowed in the Windows Firewall",
         "3-server-installed"},
        {PageDatabase, "Button_InstallDBServer", "Label15", "Korvellin DBServer has been allowed in the Windows Firewall",
         "4-database-installed"},
        {PagePos, "Button_InstallPOS", "Label6", "Korvellin POS has been installed.", "6-pos-installed"},
        {PageClient, "Button_InstallClient", "Label_ClientLog", "Korvellin Brimwell has been installed.",
         "5-client-installed"},
    };
    for (const auto& step : installs) {
        SCOPED_TRACE(step.picture);
        controller.showPage(step.page);
        QCoreApplication::processEvents();
        qobject_cast<QAbstractButton*>(form.control(step.button))->click();
        QCoreApplication::processEvents();
        auto* log = qobject_cast<QPlainTextEdit*>(form.control(step.log));
        ASSERT_NE(log, nullptr);
        EXPECT_TRUE(log->toPlainText().trimmed().endsWith(QLatin1String(step.last))) << log->toPlainText().toStdString();
        EXPECT_EQ(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
        if (step.page == PageClient)
            controller.clickAutologonNo();
        QCoreApplication::processEvents();
        const QImage shot = form.screen()->grabWindow(0, form.x(), form.y(), form.width(), form.height()).toImage();
        EXPECT_TRUE(shot.save(shotDir + QLatin1Char('/') + QLatin1String(step.picture) + QStringLiteral(".png")));
    }
    controller.showPage(PageFinished);
    QCoreApplication::processEvents();
    const QImage shot = form.screen()->grabWindow(0, form.x(), form.y(), form.width(), form.height()).toImage();
    EXPECT_TRUE(shot.save(shotDir + QStringLiteral("/7-finished-installed.png")));

    // The last started program keeps running with stay, so it is killed and then waited on for a
    // while.
    if (serverPid > 0) {
        ::kill(pid_t(serverPid), SIGKILL);
        kv::test::waitFor([&] { return !kv::test::processAlive(pid_t(serverPid)); });
    }
    form.close();
    setRootPaths(RootPaths());
    ::unsetenv("KV_REGISTRY_ROOT");
    ::unsetenv("KV_STANDIN_LOG");
}
