#include "kiostar/program/vendrikalo.h"

#include "kiostar/delay.h"
#include "kiostar/online_ip.h"
#include "kiostar/program/bus.h"
#include "kiostar/gateways/gateways.h"
#include "kiostar/program/credit_cards_page.h"
#include "kiostar/program/globals.h"
#include "kiostar/program/pages.h"
#include "kiostar/program/parts.h"
#include "kiostar/program/pin_dialog.h"
#include "kiostar/priceplans/price_plans_page.h"
#include "kiostar/settings.h"

#include "kv/log.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegion>
#include <QTabWidget>
#include <QVBoxLayout>

#include <exception>

namespace kiostar {

void TerminalParts::RestoreCashTotal()
{
    CashTotal = 0;
}

namespace {

const QString kCaption = QStringLiteral("Korvellin Vendrikalo");

void defaultShowMessage(const QString& text)
{
    kv::log::error(text.toStdString());
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        QMessageBox::critical(nullptr, QCoreApplication::applicationName(), text);
}

void defaultRequestEnd()
{
    // exit, not quit: Qt's quit first asks every visible window to close
    // and gives up when one refuses, and the back-office window refuses
    // (closing it is what ends the program). Queued, so that a request made
    // before the loop runs ends it as soon as it does.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

} // namespace

TFVendrikalo::TFVendrikalo(TerminalParts& parts, MessageBus& bus)
    : TFVendrikalo(parts, bus, Options{})
{
}

TFVendrikalo::TFVendrikalo(TerminalParts& parts, MessageBus& bus, Options options)
    : parts_(parts)
    , bus_(bus)
    , options_(std::move(options))
    , timerActivate_(this, 1000)
    , timerRun_(this, 1000)
    , timerProcessPayment_(this, 100)
    , timerRestartPoll_(this, 3600 * 1000)
    , timerRetryDb_(this, 5000)
    , onlineIP1_(new TOnlineIP(this, options_.addressSource))
{
    if (!options_.showMessage)
        options_.showMessage = defaultShowMessage;
    if (!options_.requestEnd)
        options_.requestEnd = defaultRequestEnd;

    setObjectName("FVendrikalo");
    setWindowTitle(kCaption);
    // A tool window: no task-bar entry for the back-office window.
    setWindowFlag(Qt::Tool);
    buildFrame();

    timerActivate_.setHandler([this] { Timer_ActivateTimer(); });
    timerRun_.setHandler([this] { Timer_RunVendrikaloTimer(); });
    timerProcessPayment_.setHandler([this] {
        step("Order queue", [this] { parts_.ProcessPayment(); });
    });
    timerRestartPoll_.setHandler([this] {
        step("Acceptor watchdog", [this] { parts_.RestartPoll(); });
    });
    timerRetryDb_.setInterval(options_.dbRetryMs);
    timerRetryDb_.setHandler([this] { Timer_RetryDatabaseTimer(); });
    onlineIP1_->setObjectName("OnlineIP1");
    onlineIP1_->OnChanged = [this](QObject* sender) {
        step("Network watcher", [&] { OnlineIP1Changed(sender); });
    };
}

TFVendrikalo::~TFVendrikalo()
{
    delete pinDialog_.data();
}

OperatorPinDialog* TFVendrikalo::pinDialog() const
{
    return pinDialog_.data();
}

QTabWidget* TFVendrikalo::addPageControl(QTabWidget* parent, const char* tabName, const QString& caption,
                                         const char* controlName, const QStringList& pages)
{
    auto* tab = new QWidget(parent);
    tab->setObjectName(tabName);
    auto* layout = new QVBoxLayout(tab);
    auto* control = new QTabWidget(tab);
    control->setObjectName(controlName);
    for (const QString& page : pages) {
        auto* w = new QWidget(control);
        w->setObjectName(QStringLiteral("Tab_") + QString(page).remove(u' '));
        control->addTab(w, page);
    }
    layout->addWidget(control);
    parent->addTab(tab, caption);
    return control;
}

void TFVendrikalo::buildFrame()
{
    // The pages are filled by the parts that own them; the frame gives each
    // its place and name.
    auto* pageSetup = new QTabWidget(this);
    pageSetup->setObjectName("Page_Setup");
    const struct {
        const char* name;
        const char* caption;
    } setupPages[] = {
        {"Tab_Acceptors", "Acceptors"}, {"Tab_CC", "Credit Cards"}, {"Tab_Database", "Database"},
        {"Tab_PrintSetup", "Print Setup"},
    };
    for (const auto& p : setupPages) {
        auto* w = new QWidget(pageSetup);
        w->setObjectName(p.name);
        pageSetup->addTab(w, QString::fromLatin1(p.caption));
    }
    addPageControl(pageSetup, "Tab_WBSetup", QStringLiteral("WB Setup"), "Page_WBSetup",
                   {QStringLiteral("Settings"), QStringLiteral("Ticket Texts"), QStringLiteral("Terms of Use")});
    QTabWidget* plans = addPageControl(pageSetup, "Tab_PricePlans", QStringLiteral("Price plans"), "Page_PricePlans",
                                       {QStringLiteral("Time and Price"), QStringLiteral("Daily Limits"),
                                        QStringLiteral("Bandwidth Limits"), QStringLiteral("Expiration"),
                                        QStringLiteral("Money")});
    auto* heading = new QLabel(QStringLiteral("Price Plans - Pre-Paid Setup"), plans->parentWidget());
    heading->setObjectName("Label_PricePlansHeading");
    static_cast<QVBoxLayout*>(plans->parentWidget()->layout())->insertWidget(0, heading);

    // Hidden holders of the default configuration text and the start page.
    auto* memoXml = new QPlainTextEdit(this);
    memoXml->setObjectName("Memo_XML");
    memoXml->setPlainText(QString::fromUtf8(kDefaultConfigText));
    memoXml->setVisible(false);
    auto* memoWb = new QPlainTextEdit(this);
    memoWb->setObjectName("Memo_WB");
    memoWb->setVisible(false);

    auto* run = new QPushButton(QStringLiteral("Run"), this);
    run->setObjectName("Button_RunVendrikalo");
    auto* hide = new QPushButton(QStringLiteral("Hide"), this);
    hide->setObjectName("Button_HideAndContinue");
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName("Button_Close");
    connect(run, &QPushButton::clicked, this, [this] { Button_RunVendrikaloClick(); });
    connect(hide, &QPushButton::clicked, this, [this] { Button_HideAndContinueClick(); });
    connect(close, &QPushButton::clicked, this, [this] { Button_CloseClick(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(run);
    buttons->addWidget(hide);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pageSetup);
    layout->addLayout(buttons);
    pages_ = new BackOfficePages(this);
    pricePlans_ = new priceplans::PricePlansPage(plans->parentWidget(), plans, this);
    // Prices and money carry the currency typed on "Time and Price".
    if (auto* currency = findChild<QLineEdit*>(QStringLiteral("Edit_Currency")))
        connect(currency, &QLineEdit::editingFinished, pricePlans_,
                [this, currency] { pricePlans_->setCurrency(currency->text()); });
    resize(800, 600);
}

void TFVendrikalo::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, width(), height()), 7.5, 7.5);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void TFVendrikalo::step(const char* name, const std::function<void()>& body)
{
    std::exception_ptr error;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        kv::log::error(std::string(name) + " failed: " + e.what());
        error = std::current_exception();
    } catch (...) {
        kv::log::error(std::string(name) + " failed");
        error = std::current_exception();
    }
    setWindowTitle(QString::fromLatin1(name) + QStringLiteral(" error!"));
    // A recovery that fails the same way again must not start over without end.
    if (inAppException_)
        return;
    inAppException_ = true;
    try {
        parts_.AppException(error);
    } catch (const std::exception& e) {
        kv::log::error(std::string("Error handler failed: ") + e.what());
    } catch (...) {
        kv::log::error("Error handler failed");
    }
    inAppException_ = false;
}

void TFVendrikalo::sendToVantlow(const char* command)
{
    bus_.send("Vantlow", VantlowCommand(command));
}

bool TFVendrikalo::FormCreate(const QString& programFolder)
{
    const BrowserEngineCheck engine = CheckBrowserEngine(options_.browserEngine());
    if (!engine.ok) {
        // Ends here, before the acceptors' serial port is opened.
        options_.showMessage(engine.message);
        options_.requestEnd();
        return false;
    }
    AutoRun = true;
    step("Price plan editor", [this] { parts_.SetPricePlanDisplayModes(); });

    ProgramFolder = programFolder;
    if (!ProgramFolder.endsWith(u'/'))
        ProgramFolder += u'/';
    if (options_.pinFile.isEmpty())
        options_.pinFile = ProgramFolder + QStringLiteral("Data/OperatorPin");
    pin_ = std::make_unique<OperatorPin>(options_.pinFile);

    step("Folders", [] {
        for (const char* sub : {"XML", "Data"}) {
            if (!QDir().mkpath(ProgramFolder + QLatin1String(sub)))
                throw std::runtime_error("cannot create " + (ProgramFolder + QLatin1String(sub)).toStdString());
        }
    });
    const QString configPath = ProgramFolder + QStringLiteral("XML/Kiostar_cfg.xml");
    // Separate steps: a default that cannot be written (read-only folder)
    // must not keep the configuration from being opened and read.
    step("Configuration", [&] {
        if (!QFileInfo::exists(configPath))
            parts_.WriteDefaultConfiguration(configPath);
    });
    step("Configuration", [&] { parts_.OpenConfiguration(configPath); });
    step("Configuration", [this] { ConfiguredPort = parts_.ConfiguredSerialPort(); });
    step("Acceptors", [this] { parts_.ActivateAcceptors(); });

    WatchdogSeconds = 3600;
    timerRestartPoll_.setEnabled(false);
    timerRestartPoll_.setInterval(WatchdogSeconds * 1000);

    step("Orders", [this] { parts_.PrepareOrderTables(); });
    step("Gateway file", [this] { parts_.LoadGateways(ProgramFolder + QStringLiteral("Data/KiostarGateways.KConfig")); });
    AppFormatSettings = FormatSettings{};
    timerActivate_.setEnabled(true);

    StandAlone = true;
    for (const char* window : {"BRWCore", "BRWLogin", "BRWMenu"}) {
        if (bus_.windowExists(window)) {
            StandAlone = false;
            break;
        }
    }
    kv::log::info(StandAlone ? "Stand-alone mode: no café program runs" : "Integrated mode: a café program runs");

    step("DBServer settings", [this] { parts_.LoadDBSettings(); });
    step("Settings", [this] { parts_.LoadSettings(); });
    step("Printers", [this] { parts_.LoadPrinters(); });
    step("Settings pages", [this] { pages_->attach(parts_); });
    step("Price plans", [this] { attachPricePlans(); });
    SelectedPlan = -1;
    step("Cash total", [this] { parts_.RestoreCashTotal(); });
    for (const char* control : {"Page_Setup", "Page_PricePlans", "Page_WBSetup"}) {
        if (auto* tabs = findChild<QTabWidget*>(control))
            tabs->setCurrentIndex(0);
    }
    return true;
}

void TFVendrikalo::StartVendrikalo()
{
    sendToVantlow("VENDRIKALOON|");
    announced_ = true;
    timerRun_.setEnabled(true);
}

void TFVendrikalo::Timer_ActivateTimer()
{
    timerActivate_.setEnabled(false);
    // Return addresses carry the public port from the start, not only once
    // the network watcher first reports.
    takePublicPort();
    step("PayPal callback server", [this] { parts_.StartCallbackServer(); });
    timerProcessPayment_.setEnabled(true);
}

void TFVendrikalo::Timer_RunVendrikaloTimer()
{
    timerRun_.setEnabled(false);
    if (!AutoRun)
        return;
    step("Settings", [this] { parts_.LoadSettings(); });
    if (StandAlone)
        ShowFrontEnd();
    else
        HideFrontEnd();
}

void TFVendrikalo::OnlineIP1Changed(QObject* /*Sender*/)
{
    CallbackHost = onlineIP1_->IP();
    takePublicPort();
}

void TFVendrikalo::takePublicPort()
{
    // The public port is the gateway page's; without that page the port
    // stays as it was.
    if (auto* port = findChild<QLineEdit*>(QStringLiteral("Edit_PublicPort")))
        CallbackPort = port->text();
}

void TFVendrikalo::ShowFrontEnd()
{
    kv::log::info("Showing the customer front end");
    // Only what is not running yet is started: a repeated show neither
    // restarts the web server nor reconnects.
    bool serverFailed = false;
    step("Http Server", [&] {
        if (!parts_.WebServerRunning()) {
            serverFailed = true;
            parts_.SetupServerWB();
            serverFailed = false;
        }
    });
    if (serverFailed) {
        // Without its pages the front end cannot sell: the browser goes and
        // the operator is asked in (the caption says what broke).
        step("Browser", [this] { parts_.HideBrowser(); });
        ShowBackOffice();
        return;
    }
    // A session that is open and answering is kept; one the server dropped
    // since (restart, time-out, administrator) is opened again here, so the
    // plan list below is read on the first show after a drop.
    bool connected = false;
    step("DBServer", [&] { connected = parts_.DBConnected() || parts_.ConnectDB(); });
    if (!connected) {
        kv::log::warning("The database server cannot be reached: the terminal is out of service");
        sendToVantlow("DBSERVER|");
        setWindowTitle(QStringLiteral("DBServer error!"));
        showOutOfService();
        return;
    }
    timerRetryDb_.setEnabled(false);
    // A caption left by an earlier failure no longer holds.
    if (windowTitle() == QLatin1String("DBServer error!"))
        setWindowTitle(kCaption);
    step("Price plans", [this] { parts_.PreparePricePlans(); });
    step("Browser", [this] { parts_.ShowCustomerPages(); });
    if (parts_.BrowserVisible())
        CloseBackOffice();
}

void TFVendrikalo::showOutOfService()
{
    // Never an empty, unlocked desktop: the customer window covers it with
    // its out-of-service page (locked in stand-alone mode) and the database
    // is asked again until it answers.
    step("Browser", [this] { parts_.ShowOutOfService(); });
    if (parts_.BrowserVisible())
        CloseBackOffice();
    timerRetryDb_.setEnabled(true);
}

void TFVendrikalo::Timer_RetryDatabaseTimer()
{
    if (!parts_.OutOfService()) {
        timerRetryDb_.setEnabled(false);
        return;
    }
    // Not under the operator's hands: the PIN prompt or the back office
    // stays as it is; the next tick asks again.
    if (pinDialog_ || isVisible() || !parts_.BrowserVisible() || closing_)
        return;
    bool connected = false;
    step("DBServer", [&] { connected = parts_.DBConnected() || parts_.ConnectDB(); });
    if (!connected)
        return;
    kv::log::info("The database server answers again: the customer pages show");
    timerRetryDb_.setEnabled(false);
    ShowFrontEnd();
}

void TFVendrikalo::showCustomerWindow()
{
    step("Browser", [this] { parts_.ShowBrowser(); });
    if (parts_.BrowserVisible())
        CloseBackOffice();
}

void TFVendrikalo::CloseBackOffice()
{
    // The operator's way back in is the PIN, whatever opened the window.
    if (pinDialog_)
        pinDialog_->reject();
    if (isVisible()) {
        hide();
        kv::log::info("Back-office window closed: the customer window shows");
    }
}

void TFVendrikalo::HideFrontEnd()
{
    kv::log::info("Hiding the customer front end");
    step("Http Server", [this] { parts_.StopServerWB(); });
    try {
        parts_.DisconnectDB();
    } catch (...) {
    }
    hide();
    step("Browser", [this] { parts_.HideBrowser(); });
}

void TFVendrikalo::ShowBackOffice()
{
    if (isVisible() && !parts_.BrowserVisible()) {
        raise();
        activateWindow();
        return;
    }
    if (pinDialog_ && pinDialog_->isVisible() && !pinDialog_->isMinimized()) {
        pinDialog_->raise();
        pinDialog_->activateWindow();
        return;
    }
    if (auto* stale = pinDialog_.data()) {
        // Open but off the display (minimised): a new one takes its place.
        pinDialog_ = nullptr;
        stale->disconnect(this);
        stale->hide();
        stale->deleteLater();
    }
    if (!pin_)
        return; // not set up: nothing to guard yet
    // Over the customer window, as its child, when there is one.
    pinDialog_ = new OperatorPinDialog(*pin_, parts_.CustomerWindow());
    connect(pinDialog_.data(), &QDialog::finished, this, [this](int result) {
        // The dialog is deleted later: this runs inside its own handler.
        if (auto* d = pinDialog_.data()) {
            pinDialog_ = nullptr;
            d->deleteLater();
        }
        if (result == QDialog::Accepted) {
            revealBackOffice();
            return;
        }
        kv::log::info("Back-office window not opened: no PIN given");
        emit backOfficeRefused();
        // In stand-alone mode the customer window comes back whatever ended
        // the prompt (Cancel, a close, a minimise), also when it did not show
        // before (an operator command before the front end's start).
        if (StandAlone && !isVisible() && !parts_.BrowserVisible() && !closing_)
            ShowFrontEnd();
    });
    pinDialog_->show();
    pinDialog_->raise();
    pinDialog_->activateWindow();
}

void TFVendrikalo::revealBackOffice()
{
    // Never both: the customer window goes when the back office opens (a
    // companion program's "PAYMENTSETUP|" may come while it shows).
    if (parts_.BrowserVisible())
        step("Browser", [this] { parts_.HideBrowser(); });
    setVisible(true);
    raise();
    activateWindow();
    kv::log::info("Back-office window opened");
    emit backOfficeShown();
}

void TFVendrikalo::ActivateFromSecondStart()
{
    kv::log::info("Activated by a second start of the program");
    // Only an open back office comes forward: never over the customer window.
    if (isVisible() && !parts_.BrowserVisible()) {
        showNormal();
        raise();
        activateWindow();
    }
    emit activated();
}

void TFVendrikalo::PaymentSetup()
{
    AutoRun = false;
    ShowBackOffice();
}

void TFVendrikalo::VantlowOn()
{
    StandAlone = false;
    HideFrontEnd();
}

void TFVendrikalo::VantlowOff()
{
    StandAlone = true;
    ShowFrontEnd();
}

void TFVendrikalo::VkHide()
{
    step("Browser", [this] { parts_.HideBrowser(); });
    Button_HideAndContinueClick();
}

void TFVendrikalo::ShowVendrikaloWB()
{
    ShowFrontEnd();
}

void TFVendrikalo::ReloadGateways()
{
    step("Gateway file", [this] { pages_->creditCards().ReloadGateways(); });
}

bool TFVendrikalo::InitialGatewaySetupCheck()
{
    GatewayStore* gateways = parts_.Gateways();
    return gateways && gateways->table().InitialGatewaySetupCheck();
}

void TFVendrikalo::CloseCommand()
{
    FormClose();
}

void TFVendrikalo::Button_CloseClick()
{
    // The same orderly end as a close of the window: the acceptors stop
    // taking money before the program goes.
    FormClose();
}

void TFVendrikalo::Button_HideAndContinueClick()
{
    hide();
}

void TFVendrikalo::Button_RunVendrikaloClick()
{
    if (StandAlone)
        showCustomerWindow();
    else
        Button_HideAndContinueClick();
}

void TFVendrikalo::Button_RunClick()
{
    Button_RunVendrikaloClick();
}

void TFVendrikalo::FormClose()
{
    if (closing_)
        return;
    closing_ = true;
    kv::log::info("Closing: acceptor polling off");
    step("Acceptors", [this] { parts_.StopPolling(); });
    Delay(options_.closeWaitMs);
    options_.requestEnd();
}

void TFVendrikalo::closeEvent(QCloseEvent* event)
{
    // The window stays until the program ends; closing it ends the program.
    event->ignore();
    FormClose();
}

void TFVendrikalo::FormDestroy()
{
    if (destroyed_)
        return;
    destroyed_ = true;
    timerActivate_.setEnabled(false);
    timerRun_.setEnabled(false);
    timerProcessPayment_.setEnabled(false);
    timerRestartPoll_.setEnabled(false);
    if (announced_)
        sendToVantlow("VENDRIKALOFF|");
    step("Registry", [this] { parts_.CloseRegistryKey(); });
    try {
        parts_.DisconnectDB();
    } catch (...) {
    }
}

} // namespace kiostar

namespace kiostar {

void TFVendrikalo::attachPricePlans()
{
    // Show connects first unless the customer front end keeps the session
    // connected.
    pricePlans_->attach(parts_.Session(), [] { return StandAlone; });
    if (auto* currency = findChild<QLineEdit*>(QStringLiteral("Edit_Currency")))
        pricePlans_->setCurrency(currency->text());
}

} // namespace kiostar
