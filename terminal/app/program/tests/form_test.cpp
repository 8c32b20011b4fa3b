/*
 * Tests the back-office window TFVendrikalo, mostly against two fakes: RecordingParts stands in
 * for TerminalParts, records each step the window asks for and can make chosen steps throw, while
 * RecordingBus records the messages sent to other windows and answers which windows exist. Fixture
 * builds one window whose message box and end request only count, so each test runs FormCreate and
 * then drives timers, commands, the PIN prompt or the close. The checks read the recorded calls,
 * the program's globals (StandAlone, CashTotal, ProgramFolder and others), the window title and
 * the sent messages. A few tests use the real ProgramParts, OperatorPin and command-line helpers
 * instead.
 */
#include "kiostar/delay.h"
#include "kiostar/program/bus.h"
#include "kiostar/program/command_line.h"
#include "kiostar/program/globals.h"
#include "kiostar/program/parts.h"
#include "kiostar/program/pin_dialog.h"
#include "kiostar/program/program_folder.h"
#include "kiostar/program/program_parts.h"
#include "kiostar/program/vendrikalo.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/test/support.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <set>
#include <stdexcept>
#include <sys/stat.h>

using namespace kiostar;

namespace {

// Built once on the first call and kept for the whole test binary; argc and argv are static
// because QApplication keeps using them after it is constructed.
QApplication& app()
{
    static int argc = 1;
    static char name[] = "form_test";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

// Records every step the window asks of the other parts.
struct RecordingParts : TerminalParts {
    // Step names in the order they were asked for; tests compare the whole list or count a single
    // name.
    std::vector<std::string> calls;
    // A failing step is still recorded before it throws, so counts include tries that failed.
    std::set<std::string> failing; ///< steps that throw
    // ConnectDB copies this into connected, so false makes every connect fail until a test sets it
    // back.
    bool dbReachable = true;
    bool serverRunning = false;
    bool browserVisible = false;

    // Throws std::runtime_error with "<name> broke", the text that AppException stores in errors.
    void call(const std::string& name)
    {
        calls.push_back(name);
        if (failing.count(name))
            throw std::runtime_error(name + " broke");
    }
    int count(const std::string& name) const { return int(std::count(calls.begin(), calls.end(), name)); }

    void SetPricePlanDisplayModes() override { call("SetPricePlanDisplayModes"); }
    void WriteDefaultConfiguration(const QString&) override { call("WriteDefaultConfiguration"); }
    void OpenConfiguration(const QString&) override { call("OpenConfiguration"); }
    QString ConfiguredSerialPort() override
    {
        call("ConfiguredSerialPort");
        return "/dev/ttyUSB0";
    }
    void ActivateAcceptors() override { call("ActivateAcceptors"); }
    void PrepareOrderTables() override { call("PrepareOrderTables"); }
    void LoadGateways(const QString&) override { call("LoadGateways"); }
    void LoadDBSettings() override { call("LoadDBSettings"); }
    void LoadSettings() override { call("LoadSettings"); }
    void LoadPrinters() override { call("LoadPrinters"); }
    // The state queries (WebServerRunning, DBConnected, BrowserVisible) are not recorded, so the
    // expected call lists hold only actions.
    bool WebServerRunning() override { return serverRunning; }
    void SetupServerWB() override
    {
        call("SetupServerWB");
        serverRunning = true;
    }
    void StopServerWB() override
    {
        call("StopServerWB");
        serverRunning = false;
    }
    // Tests set this to false directly to stand for a session the server ended.
    bool connected = false; ///< the session's state, as the fake keeps it
    bool DBConnected() override { return connected; }
    bool ConnectDB() override
    {
        call("ConnectDB");
        connected = dbReachable;
        return connected;
    }
    void DisconnectDB() override
    {
        call("DisconnectDB");
        connected = false;
    }
    void PreparePricePlans() override { call("PreparePricePlans"); }
    bool BrowserVisible() override { return browserVisible; }
    void ShowBrowser() override
    {
        call("ShowBrowser");
        browserVisible = true;
    }
    void HideBrowser() override
    {
        call("HideBrowser");
        browserVisible = false;
    }
    void StartCallbackServer() override { call("StartCallbackServer"); }
    void ProcessPayment() override { call("ProcessPayment"); }
    void StopPolling() override { call("StopPolling"); }
    void CloseRegistryKey() override { call("CloseRegistryKey"); }

    std::vector<std::string> errors; ///< what reached AppException
    std::function<void()> onAppException;
    // Rethrows only to read the message; after it is stored, onAppException lets a test run
    // recovery code from inside the error handler.
    void AppException(const std::exception_ptr& error) override
    {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            errors.push_back(e.what());
        }
        if (onAppException)
            onAppException();
    }
};

struct RecordingBus : MessageBus {
    std::set<std::string> windows;
    std::vector<std::string> sent; ///< "<window>: <command line>"
    void send(std::string_view title, std::string_view text) override
    {
        std::string s(text);
        // Keeps what follows the first newline, dropping the header:
        // "COMMANDFROMVANTLOW\r\nSHOWVENDRIKALOWB|" is stored as "SHOWVENDRIKALOWB|"; text without
        // a newline gives npos + 1 == 0 and is kept whole.
        sent.push_back(std::string(title) + ": " + s.substr(s.find('\n') + 1));
    }
    // Answered from windows, which tests fill to choose between stand-alone and integrated mode.
    bool windowExists(std::string_view title) override { return windows.count(std::string(title)) > 0; }
};

BrowserEngineInfo goodEngine()
{
    // Chromium 102, above the lowest version the engine check takes, so FormCreate goes on.
    return {true, "102.0.5005.177", "6.4.2"};
}

struct Fixture {
    kv::test::TempDir dir{"kiostar-form"};
    RecordingParts parts;
    RecordingBus bus;
    std::vector<QString> messages;
    int endRequests = 0;
    std::unique_ptr<TFVendrikalo> form;

    // The message box and the end request only count here, and a wait of 200 ms keeps the close
    // tests short.
    explicit Fixture(std::function<BrowserEngineInfo()> engine = goodEngine)
    {
        app();
        TFVendrikalo::Options options;
        options.browserEngine = std::move(engine);
        options.showMessage = [this](const QString& m) { messages.push_back(m); };
        options.requestEnd = [this] { ++endRequests; };
        options.closeWaitMs = 200;
        form = std::make_unique<TFVendrikalo>(parts, bus, options);
    }
    // Ends in a slash, the form ProgramFolder is compared with.
    QString folder() const { return QString::fromStdString(dir.path()) + "/"; }
    bool create() { return form->FormCreate(folder()); }
};

// Types @p pin into the open PIN prompt.
void enterPin(TFVendrikalo& form, const QString& pin)
{
    // Fails the test when no prompt is open; processEvents lets the click's result reach the
    // window before the caller checks it.
    OperatorPinDialog* d = form.pinDialog();
    ASSERT_NE(d, nullptr);
    d->findChild<QLineEdit*>("Edit_Pin")->setText(pin);
    d->findChild<QPushButton*>("Button_PinOK")->click();
    QCoreApplication::processEvents();
}

} // namespace

TEST(FormCreate, RunsTheSetUpStepsInOrderAndDecidesTheMode)
{
    // None of the BRW windows means stand-alone; any one of BRWCore, BRWLogin or BRWMenu means
    // integrated; Vantlow alone leaves stand-alone.
    struct Case {
        std::set<std::string> windows;
        bool standAlone;
    } cases[] = {
        {{}, true}, {{"BRWCore"}, false}, {{"BRWLogin"}, false}, {{"BRWMenu"}, false}, {{"Vantlow"}, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.bus.windows = c.windows;
        // Values other than the reset ones, so the checks below show that FormCreate sets
        // CashTotal to 0 and SelectedPlan to -1.
        CashTotal = 500;
        SelectedPlan = 3;
        ASSERT_TRUE(f.create());
        EXPECT_EQ(StandAlone, c.standAlone) << (c.windows.empty() ? "none" : *c.windows.begin());
        EXPECT_EQ(f.parts.calls,
                  (std::vector<std::string>{"SetPricePlanDisplayModes", "WriteDefaultConfiguration",
                                            "OpenConfiguration", "ConfiguredSerialPort", "ActivateAcceptors",
                                            "PrepareOrderTables", "LoadGateways", "LoadDBSettings", "LoadSettings",
                                            "LoadPrinters"}));
        EXPECT_TRUE(QFileInfo(f.folder() + "XML").isDir());
        EXPECT_TRUE(QFileInfo(f.folder() + "Data").isDir());
        EXPECT_EQ(ProgramFolder, f.folder());
        EXPECT_EQ(ConfiguredPort, "/dev/ttyUSB0");
        EXPECT_EQ(CashTotal, 0);
        EXPECT_EQ(SelectedPlan, -1);
        EXPECT_TRUE(AutoRun);
        EXPECT_TRUE(f.form->Timer_Activate().enabled());
        EXPECT_FALSE(f.form->Timer_RestartPoll().enabled());
        // 3600 * 1000 ms is one hour; the restart-poll timer is set up but not running after
        // creation.
        EXPECT_EQ(f.form->Timer_RestartPoll().interval(), 3600 * 1000);
        EXPECT_FALSE(f.form->isVisible());
    }
}

TEST(FormCreate, AFailingStepIsReportedAndTheNextStepsStillRun)
{
    Fixture f;
    // A default configuration that cannot be written (read-only folder) still
    // leaves the configuration opened and read.
    f.parts.failing = {"WriteDefaultConfiguration", "ActivateAcceptors", "LoadGateways"};
    // Each failing step reaches AppException in turn and the steps after it still run; the title
    // comes from the LoadGateways failure, and no end is requested.
    ASSERT_TRUE(f.create());
    EXPECT_EQ(f.parts.count("OpenConfiguration"), 1);
    EXPECT_EQ(ConfiguredPort, "/dev/ttyUSB0");
    EXPECT_EQ(f.parts.count("LoadPrinters"), 1);
    EXPECT_EQ(f.parts.count("LoadSettings"), 1);
    EXPECT_EQ(f.form->windowTitle(), "Gateway file error!");
    EXPECT_EQ(f.parts.errors, (std::vector<std::string>{"WriteDefaultConfiguration broke", "ActivateAcceptors broke",
                                                        "LoadGateways broke"}));
    EXPECT_EQ(f.endRequests, 0);
}

TEST(FormCreate, AnErrorDuringTheErrorHandlersRecoveryIsNotHandedBackToIt)
{
    Fixture f;
    f.parts.failing = {"ActivateAcceptors"};
    // The recovery activates the acceptors again and fails the same way.
    f.parts.onAppException = [&] { f.form->Timer_ActivateTimer(); };
    f.parts.failing.insert("StartCallbackServer");
    ASSERT_TRUE(f.create());
    EXPECT_EQ(f.parts.errors, std::vector<std::string>{"ActivateAcceptors broke"});
    EXPECT_EQ(f.parts.count("StartCallbackServer"), 1);
    EXPECT_EQ(f.parts.count("LoadPrinters"), 1);
}

TEST(FormCreate, ExistingConfigurationIsNotOverwritten)
{
    Fixture f;
    QDir().mkpath(f.folder() + "XML");
    // Any file at this path, even "<x/>", makes FormCreate skip the default but still open the
    // configuration.
    ASSERT_TRUE(kv::writeFileAtomic((f.folder() + "XML/Kiostar_cfg.xml").toStdString(), "<x/>"));
    ASSERT_TRUE(f.create());
    EXPECT_EQ(f.parts.count("WriteDefaultConfiguration"), 0);
    EXPECT_EQ(f.parts.count("OpenConfiguration"), 1);
}

TEST(BrowserEngine, AnUnusableEngineEndsTheProgramBeforeTheAcceptorsOpen)
{
    // An engine that is missing, has no version or one that cannot be read, or is older than
    // Chromium 90 gets a message and the end; exactly 90.0 is still taken.
    struct Case {
        BrowserEngineInfo info;
        const char* messageStart; ///< null: the start goes on
    } cases[] = {
        {{false, "102.0", ""}, "On this computer was not found any version of Qt WebEngine.\n"
                           "Please check installation of Qt WebEngine (Chromium 90 or later)"},
        {{true, "", ""}, "On this computer was not found any version of Qt WebEngine."},
        {{true, "x102", ""}, "On this computer was not found any version of Qt WebEngine."},
        {{true, "87.0.4280", "6.1.3"}, "You are using an old version of Qt WebEngine (6.1.3, Chromium 87.0.4280).\n"
                                       "Korvellin Vendrikalo will not be displayed well.\n"
                                       "Please upgrade Qt WebEngine to Chromium 90 or later and run program again."},
        {{true, "90.0", "6.0.0"}, nullptr},
        {{true, "102.0.5005.177", "6.4.2"}, nullptr},
    };
    for (const auto& c : cases) {
        Fixture f([&] { return c.info; });
        const bool ok = f.create();
        SCOPED_TRACE(c.info.chromiumVersion.toStdString());
        if (!c.messageStart) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(f.messages.empty());
            EXPECT_EQ(f.parts.count("ActivateAcceptors"), 1);
            continue;
        }
        EXPECT_FALSE(ok);
        ASSERT_EQ(f.messages.size(), 1u);
        EXPECT_TRUE(f.messages[0].startsWith(c.messageStart)) << f.messages[0].toStdString();
        // A refused engine asks for the end exactly once and the acceptors are never activated.
        EXPECT_EQ(f.endRequests, 1);
        EXPECT_EQ(f.parts.count("ActivateAcceptors"), 0);
        // Nothing was announced, so nothing is taken back.
        f.form->FormDestroy();
        EXPECT_TRUE(f.bus.sent.empty());
    }
}

TEST(BrowserEngine, TheInstalledEngineIsFound)
{
    // Reads the engine installed on this machine, so it passes only where a Qt WebEngine with
    // Chromium 90 or later is installed.
    const BrowserEngineInfo info = InstalledBrowserEngine();
    EXPECT_TRUE(info.present);
    EXPECT_TRUE(CheckBrowserEngine(info).ok) << info.chromiumVersion.toStdString();
}

TEST(RunTimer, ShowsTheFrontEndAboutOneSecondAfterStartInStandAloneMode)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    f.parts.calls.clear();
    QElapsedTimer sinceStart;
    sinceStart.start();
    f.form->StartVendrikalo();
    // VENDRIKALOON| goes out at once; the front end waits for the run timer.
    EXPECT_EQ(f.bus.sent, std::vector<std::string>{"Vantlow: VENDRIKALOON|"});
    ASSERT_TRUE(kv::test::waitFor([&] {
        QCoreApplication::processEvents();
        return f.parts.count("ShowBrowser") == 1;
    }, std::chrono::seconds(10)));
    // The run timer never fires early; a late machine only makes it later.
    EXPECT_GE(sinceStart.elapsed(), 990) << "shown too early";
    // The activate timer runs in the same second; only the front end counts here.
    std::erase_if(f.parts.calls, [](const std::string& c) { return c == "StartCallbackServer" || c == "ProcessPayment"; });
    // In stand-alone mode the run timer reloads settings, starts the web server, connects, reads
    // the plans and shows the browser, in that order.
    EXPECT_EQ(f.parts.calls, (std::vector<std::string>{"LoadSettings", "SetupServerWB", "ConnectDB",
                                                       "PreparePricePlans", "ShowBrowser"}));
    EXPECT_TRUE(f.parts.connected);
    EXPECT_FALSE(f.form->Timer_RunVendrikalo().enabled());
}

TEST(RunTimer, HidesEverythingInIntegratedMode)
{
    Fixture f;
    f.bus.windows = {"BRWCore"};
    ASSERT_TRUE(f.create());
    f.parts.calls.clear();
    // The timer slot is called directly; in integrated mode it stops the server, disconnects and
    // hides the browser.
    f.form->Timer_RunVendrikaloTimer();
    EXPECT_EQ(f.parts.calls,
              (std::vector<std::string>{"LoadSettings", "StopServerWB", "DisconnectDB", "HideBrowser"}));
    EXPECT_FALSE(f.form->isVisible());
}

TEST(RunTimer, PaymentSetupInTheFirstSecondKeepsTheFrontEndHiddenAndAsksThePin)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    // A stored PIN is needed, or the prompt could not accept one.
    ASSERT_TRUE(f.form->operatorPin().set("4711"));
    f.form->StartVendrikalo();
    ASSERT_TRUE(f.form->Timer_RunVendrikalo().enabled()) << "still in the first second";
    // Within the first second PaymentSetup clears AutoRun, so when the run timer fires it neither
    // shows the browser nor starts the web server.
    f.form->PaymentSetup();
    EXPECT_FALSE(AutoRun);
    ASSERT_NE(f.form->pinDialog(), nullptr);
    EXPECT_FALSE(f.form->isVisible()) << "shown before the PIN";
    ASSERT_TRUE(kv::test::waitFor([&] {
        QCoreApplication::processEvents();
        return !f.form->Timer_RunVendrikalo().enabled();
    }, std::chrono::seconds(10)));
    EXPECT_EQ(f.parts.count("ShowBrowser"), 0);
    EXPECT_EQ(f.parts.count("SetupServerWB"), 0);

    // A wrong PIN keeps the prompt open and the window hidden; the right one shows the window and
    // closes the prompt.
    enterPin(*f.form, "0000");
    EXPECT_FALSE(f.form->isVisible());
    ASSERT_NE(f.form->pinDialog(), nullptr) << "a wrong PIN keeps the prompt open";
    enterPin(*f.form, "4711");
    EXPECT_TRUE(f.form->isVisible());
    EXPECT_EQ(f.form->pinDialog(), nullptr);
}

TEST(FrontEnd, StartsOnlyWhatIsNotRunningYet)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    f.parts.calls.clear();
    f.form->ShowFrontEnd();
    // The second show finds the server running and the session open, so only ShowBrowser repeats.
    f.form->ShowVendrikaloWB();
    EXPECT_EQ(f.parts.count("SetupServerWB"), 1);
    EXPECT_EQ(f.parts.count("ConnectDB"), 1);
    EXPECT_EQ(f.parts.count("ShowBrowser"), 2);

    // Integrated and back: everything is started again.
    f.form->VantlowOn();
    EXPECT_FALSE(StandAlone);
    EXPECT_FALSE(f.parts.browserVisible);
    EXPECT_FALSE(f.parts.connected);
    f.form->VantlowOff();
    EXPECT_TRUE(StandAlone);
    EXPECT_EQ(f.parts.count("SetupServerWB"), 2);
    EXPECT_EQ(f.parts.count("ConnectDB"), 2);
    EXPECT_TRUE(f.parts.browserVisible);

    // The server dropped the session meanwhile: the very next show
    // reconnects before it reads the plans.
    f.parts.connected = false;
    f.parts.calls.clear();
    f.form->ShowFrontEnd();
    EXPECT_EQ(f.parts.calls, (std::vector<std::string>{"ConnectDB", "PreparePricePlans", "ShowBrowser"}));
    EXPECT_TRUE(f.bus.sent.empty() || f.bus.sent.back() != "Vantlow: DBSERVER|");
}

TEST(FrontEnd, AnUnreachableDatabaseServerKeepsItHiddenAndIsReported)
{
    Fixture f;
    // ConnectDB fails, so the plans are not read, nothing is shown, DBSERVER| goes to Vantlow and
    // the title names the error.
    f.parts.dbReachable = false;
    ASSERT_TRUE(f.create());
    f.form->ShowFrontEnd();
    EXPECT_EQ(f.parts.count("ShowBrowser"), 0);
    EXPECT_EQ(f.parts.count("PreparePricePlans"), 0);
    EXPECT_EQ(f.bus.sent, std::vector<std::string>{"Vantlow: DBSERVER|"});
    EXPECT_EQ(f.form->windowTitle(), "DBServer error!");
    EXPECT_FALSE(f.parts.connected);

    // Once the server answers, the caption no longer says it failed.
    f.parts.dbReachable = true;
    f.form->ShowFrontEnd();
    EXPECT_EQ(f.parts.count("ShowBrowser"), 1);
    EXPECT_EQ(f.form->windowTitle(), "Korvellin Vendrikalo");
}

TEST(Commands, HideButtonsAndRun)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    ASSERT_TRUE(f.form->operatorPin().set("4711"));
    // VkHide hides both the browser and the back-office window.
    f.form->ShowBackOffice();
    enterPin(*f.form, "4711");
    ASSERT_TRUE(f.form->isVisible());
    f.parts.browserVisible = true;
    f.form->VkHide();
    EXPECT_FALSE(f.parts.browserVisible);
    EXPECT_FALSE(f.form->isVisible());

    // "Run" shows the browser alone in stand-alone mode, and only hides otherwise.
    f.form->ShowBackOffice();
    enterPin(*f.form, "4711");
    ASSERT_TRUE(f.form->isVisible());
    f.parts.calls.clear();
    // The Run button shows only the browser in stand-alone mode and asks nothing of the parts
    // otherwise.
    StandAlone = true;
    f.form->findChild<QPushButton*>("Button_RunVendrikalo")->click();
    EXPECT_EQ(f.parts.calls, std::vector<std::string>{"ShowBrowser"});
    StandAlone = false;
    f.parts.calls.clear();
    f.form->Button_RunClick();
    EXPECT_TRUE(f.parts.calls.empty());
}

// While the customer window shows, the back office is shut: "Run" closes it,
// the operator's way back is the PIN, and a second start of the program
// brings nothing forward. Opening it hides the customer window.
TEST(Commands, TheBackOfficeNeverStaysOpenUnderTheCustomerWindow)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    StandAlone = true;
    ASSERT_TRUE(f.form->operatorPin().set("4711"));
    auto open = [&] {
        f.form->ShowBackOffice();
        enterPin(*f.form, "4711");
        ASSERT_TRUE(f.form->isVisible());
        ASSERT_FALSE(f.parts.browserVisible);
    };
    open();
    f.form->findChild<QPushButton*>("Button_RunVendrikalo")->click();
    EXPECT_TRUE(f.parts.browserVisible);
    EXPECT_FALSE(f.form->isVisible());

    // A second start of the program does not bring the back office forward while the customer
    // window shows.
    f.form->ActivateFromSecondStart();
    EXPECT_FALSE(f.form->isVisible());
    // The operator's combination hides the customer window and asks the PIN.
    f.parts.browserVisible = false;
    f.form->ShowBackOffice();
    EXPECT_FALSE(f.form->isVisible());
    ASSERT_NE(f.form->pinDialog(), nullptr);
    // A prompt that is rejected leaves the window hidden.
    f.form->pinDialog()->reject();
    QCoreApplication::processEvents();

    // The front end shown (run timer, VANTLOWOFF|) while the back office or
    // its prompt is open closes both.
    open();
    // Showing the front end while the back office is open hides the back office.
    f.form->ShowFrontEnd();
    EXPECT_TRUE(f.parts.browserVisible);
    EXPECT_FALSE(f.form->isVisible());
    f.form->PaymentSetup();
    ASSERT_NE(f.form->pinDialog(), nullptr);
    // VantlowOff with the prompt open closes the prompt; processEvents lets the dialog finish
    // closing.
    f.form->VantlowOff();
    QCoreApplication::processEvents();
    EXPECT_EQ(f.form->pinDialog(), nullptr);
    EXPECT_FALSE(f.form->isVisible());

    // "PAYMENTSETUP|" over the customer window: the PIN, then the back
    // office alone.
    f.form->PaymentSetup();
    // After the right PIN only the back office shows; the customer window stays hidden.
    enterPin(*f.form, "4711");
    EXPECT_TRUE(f.form->isVisible());
    EXPECT_FALSE(f.parts.browserVisible);
}

TEST(Timers, ActivateTimerStartsTheCallbackServerAndTheOrderQueue)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    // The activate timer fires once, starts the callback server and hands over to the payment
    // timer, which repeats, so a second ProcessPayment call shows that it keeps running.
    ASSERT_TRUE(kv::test::waitFor([&] {
        QCoreApplication::processEvents();
        return f.parts.count("ProcessPayment") >= 2;
    }, std::chrono::seconds(10)));
    EXPECT_EQ(f.parts.count("StartCallbackServer"), 1);
    EXPECT_FALSE(f.form->Timer_Activate().enabled());
    EXPECT_TRUE(f.form->Timer_ProcessPayment().enabled());
    f.form->FormDestroy();
}

TEST(Close, ASecondCloseDuringTheWaitClosesOnce)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    f.form->StartVendrikalo();
    f.parts.calls.clear();
    // Both arrive while FormClose waits (closeWaitMs 200), yet polling stops once and the end is
    // asked for once.
    QTimer::singleShot(50, f.form.get(), [&] { f.form->CloseCommand(); });
    QTimer::singleShot(80, f.form.get(), [&] { f.form->close(); });
    f.form->FormClose();
    EXPECT_EQ(f.parts.count("StopPolling"), 1);
    EXPECT_EQ(f.endRequests, 1);
    EXPECT_TRUE(f.form->closing());

    f.form->FormDestroy();
    // The second FormDestroy does nothing more: ON and OFF are each sent once, and the registry
    // key and the session are each closed once.
    f.form->FormDestroy();
    EXPECT_EQ(f.bus.sent, (std::vector<std::string>{"Vantlow: VENDRIKALOON|", "Vantlow: VENDRIKALOFF|"}));
    EXPECT_EQ(f.parts.count("CloseRegistryKey"), 1);
    EXPECT_EQ(f.parts.count("DisconnectDB"), 1);
}

TEST(Close, TheCloseButtonEndsInOrderLikeClosingTheWindow)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    // The Close button goes the same way as closing the window: polling stops and the end is asked
    // for once.
    f.form->findChild<QPushButton*>("Button_Close")->click();
    EXPECT_EQ(f.parts.count("StopPolling"), 1);
    EXPECT_EQ(f.endRequests, 1);
}

// Qt's quit asks every visible window to close, and the back-office window
// refuses (its close is the program's end): the end must not depend on it.
TEST(Close, EndsTheEventLoopWithTheBackOfficeWindowShown)
{
    app();
    // Each of the three ways must make the event loop below return 0.
    for (const char* how : {"Close button", "CLOSE|", "window closed"}) {
        SCOPED_TRACE(how);
        RecordingParts parts;
        RecordingBus bus;
        kv::test::TempDir dir("kiostar-close");
        TFVendrikalo::Options options;
        options.browserEngine = [] { return BrowserEngineInfo{true, "102.0.5005.177", "6.4.2"}; };
        options.showMessage = [](const QString&) {};
        options.closeWaitMs = 50;
        TFVendrikalo form(parts, bus, options);
        ASSERT_TRUE(form.FormCreate(QString::fromStdString(dir.path()) + "/"));
        ASSERT_TRUE(form.operatorPin().set("4711"));
        form.ShowBackOffice();
        enterPin(form, "4711");
        ASSERT_TRUE(form.isVisible());
        // A delay of 0 runs the trigger only once QCoreApplication::exec is running.
        QTimer::singleShot(0, &form, [&] {
            if (std::string(how) == "Close button")
                form.findChild<QPushButton*>("Button_Close")->click();
            else if (std::string(how) == "CLOSE|")
                form.CloseCommand();
            else
                form.close();
        });
        // A safety net only: the loop must end on the request long before.
        bool ended = true;
        // After 120 s this exits the loop with 1 and clears ended, so a hang fails the test rather
        // than blocking it.
        QTimer net;
        net.setSingleShot(true);
        QObject::connect(&net, &QTimer::timeout, [&] {
            ended = false;
            QCoreApplication::exit(1);
        });
        net.start(120000);
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_TRUE(ended) << "the event loop did not end";
        EXPECT_EQ(parts.count("StopPolling"), 1);
        form.FormDestroy();
    }
}

// Whoever stands at the kiosk must not choose the PIN: without one the
// prompt only says how to set it at the console, and the window stays shut.
TEST(OperatorPin, NeverChosenAtTheKioskAndStoredOnlyAsAHash)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    const QString file = f.folder() + "Data/OperatorPin";
    EXPECT_FALSE(f.form->operatorPin().isSet());

    // With no stored PIN the prompt only names --set-operator-pin: the field is hidden, there is
    // no OK button, and a submit with typed text writes no file.
    f.form->ShowBackOffice();
    OperatorPinDialog* d = f.form->pinDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->noPin());
    EXPECT_NE(d->findChild<QLabel*>("Label_PinPrompt")->text().indexOf("--set-operator-pin"), -1);
    EXPECT_TRUE(d->findChild<QLineEdit*>("Edit_Pin")->isHidden());
    EXPECT_EQ(d->findChild<QPushButton*>("Button_PinOK"), nullptr);
    d->findChild<QLineEdit*>("Edit_Pin")->setText("246810");
    d->submit();
    EXPECT_FALSE(QFileInfo::exists(file));
    d->findChild<QPushButton*>("Button_PinCancel")->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(f.form->isVisible());
    EXPECT_EQ(f.form->pinDialog(), nullptr);

    // set stores an argon2id hash, never the PIN itself, in a file with mode 0600.
    ASSERT_TRUE(f.form->operatorPin().set("246810"));
    std::string stored;
    ASSERT_TRUE(kv::readFile(file.toStdString(), stored));
    EXPECT_EQ(stored.find("246810"), std::string::npos);
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(file.toStdString().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // Now the stored PIN is asked for; a cancelled prompt shows nothing.
    f.form->ShowBackOffice();
    // With a stored PIN the prompt is the ordinary one, not the no-PIN notice.
    ASSERT_NE(f.form->pinDialog(), nullptr);
    EXPECT_FALSE(f.form->pinDialog()->noPin());
    f.form->pinDialog()->findChild<QPushButton*>("Button_PinCancel")->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(f.form->isVisible());
    f.form->ShowBackOffice();
    enterPin(*f.form, "246810");
    EXPECT_TRUE(f.form->isVisible());
}

TEST(OperatorPin, ADamagedPinFileLocksTheWindowAndIsNeverReplaced)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    const std::string file = (f.folder() + "Data/OperatorPin").toStdString();
    ASSERT_TRUE(kv::writeFileAtomic(file, "garbage\n", 0600));
    f.form->ShowBackOffice();
    ASSERT_NE(f.form->pinDialog(), nullptr);
    // A file that cannot be read still asks for a PIN; its own text is not taken as one, and the
    // file is left as it was.
    EXPECT_FALSE(f.form->pinDialog()->noPin()) << "a new PIN must not be offered";
    enterPin(*f.form, "garbage");
    EXPECT_FALSE(f.form->isVisible());
    EXPECT_EQ(f.form->pinDialog()->findChild<QLabel*>("Label_PinStatus")->text(), "The stored PIN cannot be read.");
    std::string stored;
    ASSERT_TRUE(kv::readFile(file, stored));
    EXPECT_EQ(stored, "garbage\n");
}

// Wrong tries cost a growing wait that no restart ends; the prompt says so
// and checks nothing meanwhile.
TEST(OperatorPin, WrongTriesMakeTheCallerWaitLongerEachTimeAcrossRestarts)
{
    kv::test::TempDir dir;
    const QString file = QString::fromStdString(dir.file("Data/OperatorPin"));
    // Seconds on a hand-driven clock, so the waits are checked without sleeping.
    qint64 clock = 1'700'000'000;
    std::vector<std::string> logged;
    // Log lines are collected for the checks at the end; the sink is reset before those checks.
    kv::log::setSink([&](kv::log::Level, std::string_view line) { logged.emplace_back(line); });
    using Outcome = OperatorPin::Outcome;
    {
        OperatorPin pin(file);
        pin.setClock([&] { return clock; });
        ASSERT_TRUE(pin.set("4711"));
        // The free tries, then 30 s, 60 s, 120 s.
        for (int i = 0; i < OperatorPin::kFreeTries - 1; ++i) {
            const auto r = pin.check("0000");
            EXPECT_EQ(r.outcome, Outcome::Wrong);
            EXPECT_EQ(r.wait.count(), 0);
        }
        auto r = pin.check("0000");
        EXPECT_EQ(r.outcome, Outcome::Wrong);
        EXPECT_EQ(r.wait, OperatorPin::kFirstWait);
        // Even the right PIN is not taken while the wait runs.
        clock += 29;
        r = pin.check("4711");
        EXPECT_EQ(r.outcome, Outcome::Waiting);
        EXPECT_EQ(r.wait.count(), 1);
        clock += 1;
        // At 30 s the wait is over; this fourth wrong try sets 60 s, and the fifth at 90 s sets
        // 120 s, so the later log says "after 5 wrong tries".
        EXPECT_EQ(pin.check("1234").wait.count(), 60);
        clock += 60;
        EXPECT_EQ(pin.check("1234").wait.count(), 120);
    }
    // A restart: the wait goes on.
    OperatorPin restarted(file);
    restarted.setClock([&] { return clock; });
    EXPECT_EQ(restarted.remainingWait().count(), 120);
    EXPECT_EQ(restarted.check("4711").outcome, Outcome::Waiting);
    struct stat st {};
    ASSERT_EQ(::stat(restarted.triesPath().toStdString().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // A clock set back does not stretch the wait beyond its longest.
    clock -= 10 * 24 * 3600;
    EXPECT_LE(restarted.remainingWait(), OperatorPin::kLongestWait);
    // Net +120 s from when the 120 s wait was set, so the wait is over and the right PIN is
    // accepted.
    clock += 10 * 24 * 3600 + 120;
    EXPECT_EQ(restarted.check("4711").outcome, Outcome::Accepted);
    // The count starts again after the right PIN.
    for (int i = 0; i < OperatorPin::kFreeTries - 1; ++i)
        EXPECT_EQ(restarted.check("0000").wait.count(), 0);

    // A damaged count is no fresh start (seen by a fresh start of the terminal).
    ASSERT_TRUE(kv::writeFileAtomic(restarted.triesPath().toStdString(), "failures=0\nuntil=x\n", 0600));
    OperatorPin afterDamage(file);
    afterDamage.setClock([&] { return clock; });
    EXPECT_EQ(afterDamage.check("0000").wait, OperatorPin::kFirstWait);
    kv::log::setSink({});

    auto has = [&](const std::string& text) {
        return std::any_of(logged.begin(), logged.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("Wrong operator PIN (3 wrong tries in a row); the next try is taken in 30 s"));
    EXPECT_TRUE(has("Operator PIN try refused"));
    EXPECT_TRUE(has("Operator PIN accepted after 5 wrong tries"));
    // No log line may hold the PIN.
    for (const std::string& line : logged)
        EXPECT_EQ(line.find("4711"), std::string::npos) << line;
}

TEST(OperatorPin, ThePromptShowsTheWait)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    ASSERT_TRUE(f.form->operatorPin().set("4711"));
    f.form->ShowBackOffice();
    // kFreeTries wrong PINs through the prompt set the first wait; the right PIN during it is
    // refused with the time left and the window stays hidden.
    for (int i = 0; i < OperatorPin::kFreeTries; ++i)
        enterPin(*f.form, "0000");
    auto* status = f.form->pinDialog()->findChild<QLabel*>("Label_PinStatus");
    EXPECT_EQ(status->text(), "Wrong PIN. Wait 30 s before the next try.");
    enterPin(*f.form, "4711");
    EXPECT_TRUE(status->text().startsWith("Too many wrong tries: wait ")) << status->text().toStdString();
    EXPECT_FALSE(f.form->isVisible());
}

TEST(CommandLine, PlatformAndDisplayCheck)
{
    // Saved because the cases change both variables; they are put back at the end.
    const std::string savedPlatform = qEnvironmentVariable("QT_QPA_PLATFORM").toStdString();
    const std::string savedDisplay = qEnvironmentVariable("DISPLAY").toStdString();
    // With no variable the platform is xcb; the variable is followed; -platform or --platform on
    // the command line wins over it.
    struct Case {
        std::vector<std::string> args;
        const char* env; ///< QT_QPA_PLATFORM (null: unset)
        std::string platform;
    } cases[] = {
        {{"Kiostar.exe"}, nullptr, "xcb"},
        {{"Kiostar.exe"}, "offscreen", "offscreen"},
        {{"Kiostar.exe", "-platform", "minimal"}, "offscreen", "minimal"},
        {{"Kiostar.exe", "--platform", "xcb"}, "offscreen", "xcb"},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const std::string& a : c.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        c.env ? qputenv("QT_QPA_PLATFORM", c.env) : qunsetenv("QT_QPA_PLATFORM");
        EXPECT_EQ(ChosenPlatform(int(argv.size()), argv.data()), c.platform) << c.args.back();
    }
    // Without DISPLAY, offscreen and minimal need nothing, while any xcb value, lists and options
    // included, gives one line that names DISPLAY and points to offscreen.
    qunsetenv("DISPLAY");
    EXPECT_EQ(DisplayProblem("offscreen"), "");
    EXPECT_EQ(DisplayProblem("minimal"), "");
    for (const char* platform : {"xcb", "xcb;offscreen", "xcb:nograb"}) {
        const std::string problem = DisplayProblem(platform);
        EXPECT_NE(problem.find("DISPLAY is not set"), std::string::npos) << platform;
        EXPECT_NE(problem.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << platform;
        EXPECT_EQ(problem.find('\n'), std::string::npos) << "one line";
    }
    // "--help" after --program-folder is the folder's value, so no informational answer is given.
    std::vector<std::string> args = {"Kiostar.exe", "--program-folder", "--help"};
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(InformationalAnswer(int(argv.size()), argv.data()), "") << "a folder named --help";
    args = {"Kiostar.exe", "--version"};
    argv = {const_cast<char*>(args[0].c_str()), const_cast<char*>(args[1].c_str())};
    // --version answers with "Kiostar.exe ", the version and a newline.
    EXPECT_EQ(InformationalAnswer(2, argv.data()), std::string("Kiostar.exe ") + TerminalVersion() + "\n");
    qputenv("QT_QPA_PLATFORM", savedPlatform.c_str());
    savedDisplay.empty() ? qunsetenv("DISPLAY") : qputenv("DISPLAY", savedDisplay.c_str());
}

TEST(Frame, PagesAndNamedControls)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    // Each of the three tab widgets starts on its first tab.
    for (const char* name : {"Page_Setup", "Page_PricePlans", "Page_WBSetup"}) {
        auto* tabs = f.form->findChild<QTabWidget*>(name);
        ASSERT_NE(tabs, nullptr) << name;
        EXPECT_EQ(tabs->currentIndex(), 0) << name;
    }
    auto* setup = f.form->findChild<QTabWidget*>("Page_Setup");
    QStringList captions;
    for (int i = 0; i < setup->count(); ++i)
        captions << setup->tabText(i);
    EXPECT_EQ(captions, (QStringList{"Acceptors", "Credit Cards", "Database", "Print Setup", "WB Setup",
                                     "Price plans"}));
    EXPECT_NE(f.form->findChild<QWidget*>("Tab_CC"), nullptr);
    for (const char* name : {"Button_Close", "Button_HideAndContinue", "Button_RunVendrikalo"})
        EXPECT_NE(f.form->findChild<QPushButton*>(name), nullptr) << name;
    EXPECT_EQ(f.form->findChild<QPushButton*>("Button_Close")->text(), "Close");
    EXPECT_EQ(f.form->findChild<QPushButton*>("Button_HideAndContinue")->text(), "Hide");
    // Memo_XML exists but is hidden within the window.
    EXPECT_FALSE(f.form->findChild<QWidget*>("Memo_XML")->isVisibleTo(f.form.get()));
}

TEST(ProgramFolder, CommandLineThenEnvironmentThenTheProgramsFolder)
{
    // No argument and no variable gives the executable's folder; the variable gets a slash added;
    // the command line beats the variable in both spellings; a bare --program-folder with no value
    // falls back to the executable's folder.
    struct Case {
        QStringList args;
        QString env;
        QString expected;
    } cases[] = {
        {{}, {}, "/opt/kiostar/"},
        {{}, "/srv/k", "/srv/k/"},
        {{"--program-folder", "/var/lib/k/"}, "/srv/k", "/var/lib/k/"},
        {{"--program-folder=/var/lib/k2"}, {}, "/var/lib/k2/"},
        {{"--program-folder"}, {}, "/opt/kiostar/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveProgramFolder(c.args, c.env, "/opt/kiostar/Kiostar.exe"), c.expected)
            << c.args.join(' ').toStdString();
}

TEST(FrontEnd, AWebServerThatCannotStartHidesTheBrowserAndAsksTheOperatorIn)
{
    Fixture f;
    ASSERT_TRUE(f.create());
    // The web server fails to start: the title names it, the browser is hidden and not shown
    // again, and the PIN prompt opens for the operator.
    f.parts.failing.insert("SetupServerWB");
    f.parts.browserVisible = true;
    f.parts.calls.clear();
    f.form->ShowFrontEnd();
    EXPECT_EQ(f.form->windowTitle(), "Http Server error!");
    EXPECT_FALSE(f.parts.browserVisible);
    EXPECT_EQ(f.parts.count("ShowBrowser"), 0);
    EXPECT_NE(f.form->pinDialog(), nullptr);
}

TEST(ProgramParts, TheCustomerPagesListenOnLoopbackAndAPortInUseIsAnHttpServerError)
{
    // The database settings go to a registry and key file in the test's folder.
    Fixture f;
    ::setenv("KV_REGISTRY_ROOT", (f.dir.path() + "/registry").c_str(), 1);
    ::setenv("KV_SECRETBOX_KEY", (f.dir.path() + "/secretbox.key").c_str(), 1);
    // Port 0 takes any free loopback port; the parts are given that same port, so their web server
    // cannot listen and the window reports an Http Server error.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    {
        ProgramParts parts;
        parts.setCustomerPort(taken.serverPort());
        TFVendrikalo::Options options;
        options.browserEngine = goodEngine;
        options.requestEnd = [] {};
        TFVendrikalo form(parts, f.bus, options);
        ASSERT_TRUE(form.FormCreate(f.folder()));
        form.ShowFrontEnd();
        EXPECT_EQ(form.windowTitle(), "Http Server error!");
        EXPECT_FALSE(parts.WebServerRunning());

        // Once the port is free again the server starts and a loopback client can connect.
        taken.close();
        EXPECT_NO_THROW(parts.SetupServerWB());
        EXPECT_TRUE(parts.WebServerRunning());
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, parts.customerPort());
        EXPECT_TRUE(client.waitForConnected(5000));
        parts.StopServerWB();
        EXPECT_FALSE(parts.WebServerRunning());
    }
    ::unsetenv("KV_REGISTRY_ROOT");
    ::unsetenv("KV_SECRETBOX_KEY");
}

TEST(ProgramParts, ConfigurationIsWrittenReadAndSharedThroughTheGlobals)
{
    Fixture f;
    // The database settings go to a registry and key file of this test.
    ::setenv("KV_REGISTRY_ROOT", (f.dir.path() + "/registry").c_str(), 1);
    ::setenv("KV_SECRETBOX_KEY", (f.dir.path() + "/secretbox.key").c_str(), 1);
    // The real parts with a fresh default configuration: port COM10, name VNT, an AppID of 1 or
    // more, and the XML memo filled with the file's text.
    ProgramParts parts;
    TFVendrikalo::Options options;
    options.browserEngine = goodEngine;
    options.requestEnd = [] {};
    TFVendrikalo form(parts, f.bus, options);
    ASSERT_TRUE(form.FormCreate(f.folder()));
    EXPECT_TRUE(QFileInfo::exists(f.folder() + "XML/Kiostar_cfg.xml"));
    EXPECT_NE(XMLConfig, nullptr);
    EXPECT_EQ(ConfiguredPort, "COM10");
    EXPECT_EQ(AppName, "VNT");
    EXPECT_GE(AppID, 1);
    EXPECT_EQ(form.findChild<QPlainTextEdit*>("Memo_XML")->toPlainText().left(5), "<?xml");
    ::unsetenv("KV_REGISTRY_ROOT");
    ::unsetenv("KV_SECRETBOX_KEY");
}
