/*
 * Owns the terminal's long-lived parts: configuration, settings, the database session, the coin
 * and bill acceptors, ticket printing, the customer pages with their web server, and the browser
 * window. Most parts are created on first use and copied into the globals the rest of the program
 * reads, such as XMLConfig, CashTotal, AppName and ConfiguredPort. The customer pages reach the
 * other parts through an Environment whose callbacks are set once and whose pointers are refreshed
 * on each SetupServerWB call. For that reason the configuration, session, printing and card charge
 * should be ready before that call. The operator path runs from the browser's back-office request,
 * through the hook to the back-office form, and back through BackOfficeOpened or
 * BackOfficeNotOpened.
 */
#include "kiostar/program/program_parts.h"

#include "kiostar/browser/pay_wb.h"
#include "kiostar/db/session.h"
#include "kiostar/db/settings.h"
#include "kiostar/delay.h"
#include "kiostar/gateways/gateways.h"
#include "kiostar/orders/card_charger.h"
#include "kiostar/orders/order_queue.h"
#include "kiostar/orders/payment_journal.h"
#include "kiostar/paypal/callback_server.h"
#include "kiostar/paypal/paypal_payments.h"
#include "kiostar/program/acceptors.h"
#include "kiostar/program/bus.h"
#include "kiostar/program/globals.h"
#include "kiostar/program/vendrikalo.h"
#include "kiostar/priceplans/price_plan.h"
#include "kiostar/settings.h"
#include "kiostar/xml_config.h"

#include "kiostar/customer/card_charge.h"
#include "kiostar/customer/customer_pages.h"
#include "kiostar/customer/web_server.h"
#include "kiostar/tickets/ticket_printing.h"
#include "kiostar/tickets/ticket_spool.h"
#include "kiostar/tickets/ticket_template.h"
#include "kiostar/wizard/idle_time.h"

#include "cctalk/qt_line.h"

#include "kv/log.h"
#include "kv/payment/charge.h"
#include "kv/payment/transport.h"

#include <stdexcept>

namespace kiostar {

ProgramParts::ProgramParts()
    : cardCharge_(std::make_unique<customer::CardCharge>())
{
    // The run command and its test move the customer pages off 9090 so that
    // several trees can run side by side.
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("KIOSTAR_CUSTOMER_PORT", &ok);
    // Only 1 to 65535 is accepted; 0, negative or non-numeric values keep the default port.
    if (ok && port > 0 && port < 65536)
        customerPort_ = quint16(port);
}

ProgramParts::~ProgramParts()
{
    // Teardown order matters. The server is built on *pages_, so it goes before the pages, and the
    // pages are given the spool, so they go before it.
    ReleaseWizardWindow();
    server_.reset();
    pages_.reset();
    spool_.reset();
    // The global is cleared only if it points at this object's configuration, so it cannot dangle
    // once config_ is destroyed.
    if (XMLConfig == config_.get())
        XMLConfig = nullptr;
    // The session must close before its settings store and codec go.
    session_.reset();
    acceptors_.reset();
    frmWB_.reset();
}

const CashTotalStore& ProgramParts::cashStore()
{
    // Created on first use under ProgramFolder, so ProgramFolder must be set before the first
    // call; the path is fixed afterwards.
    if (!cashStore_)
        cashStore_ = std::make_unique<CashTotalStore>(ProgramFolder + QStringLiteral("Data/CashTotal"));
    return *cashStore_;
}

void ProgramParts::RestoreCashTotal()
{
    CashTotal = cashStore().load();
    // Logged as units and cents with two digits: 1234 gives "12.34", 1205 gives "12.05".
    kv::log::info("Cash total at start: " + std::to_string(CashTotal / 100) + "." +
                  (CashTotal % 100 < 10 ? "0" : "") + std::to_string(CashTotal % 100));
}

void ProgramParts::ActivateAcceptors()
{
    // The component is built once; later calls only activate it again.
    if (!acceptors_) {
        TAcceptors::Hooks hooks;
        hooks.sendToVantlow = [this](const std::string& command) {
            // Without a bus the command is not delivered and false is returned.
            return bus_ ? bus_->deliver("Vantlow", VantlowCommand(command)) : false;
        };
        hooks.savePort = [this](const QString& port) {
            if (!config_)
                return;
            // A failed save is only logged; the port stays written in the in-memory configuration.
            config_->WriteString("cc-talk", "port", port.toStdString());
            if (!config_->Save())
                kv::log::error("Serial port not saved: " + config_->saveError());
        };
        hooks.delay = [](int ms) { Delay(ms); };
        hooks.refreshCashIn = [this] {
            // The cash-in view is refreshed only while the browser window is shown.
            if (BrowserVisible())
                frmWB_->RefreshCashIn();
        };
        // The component and its serial line run on a thread of their own.
        acceptors_ = std::make_unique<TAcceptors>(
            [](cctalk::TimerService& timers) {
                return std::make_unique<cctalk::TCCTalk>(std::make_unique<cctalk::QtSerialLine>(), timers);
            },
            std::move(hooks), &cashStore());
    }
    // Each call activates on ConfiguredPort, which LoadSettings fills in.
    acceptors_->Button_ActivateClick(ConfiguredPort);
}

void ProgramParts::LoadGateways(const QString& path)
{
    // Any earlier store is replaced and then loaded.
    gateways_ = std::make_unique<GatewayStore>(path);
    gateways_->load();
}

void ProgramParts::RestartPoll()
{
    if (acceptors_)
        acceptors_->Timer_RestartPollTimer();
}

void ProgramParts::StopPolling()
{
    if (acceptors_)
        acceptors_->StopPolling();
}

void ProgramParts::AppException(const std::exception_ptr& error)
{
    // Only serial-line failures start a recovery; other errors are left to the caller.
    if (acceptors_ && TAcceptors::isSerialFailure(error))
        acceptors_->scheduleRecovery("error in a handler");
}

void ProgramParts::SetPricePlanDisplayModes()
{
    priceplans::SetPricePlanDisplayModes();
}

void ProgramParts::WriteDefaultConfiguration(const QString& path)
{
    std::string error;
    // A failure to write the default file becomes an exception carrying the writer's message.
    if (!WriteDefaultConfigIfMissing(path.toStdString(), &error))
        throw std::runtime_error(error);
}

void ProgramParts::OpenConfiguration(const QString& path)
{
    // The settings are built on *config_ and the global points at it, so both are released before
    // the old configuration is destroyed.
    settings_.reset();
    XMLConfig = nullptr;
    config_ = std::make_unique<TXMLConfig>(path.toStdString(), kDefaultConfigText);
    XMLConfig = config_.get();
    // A load problem is logged, and the configuration is still used as loaded.
    if (!config_->loadProblem().empty())
        kv::log::warning("Configuration: " + config_->loadProblem());
    settings_ = std::make_unique<SettingsModel>(*config_, ProgramFolder);
}

QString ProgramParts::ConfigurationProblem()
{
    return config_ ? QString::fromStdString(config_->loadProblem()) : QString();
}

QString ProgramParts::ConfiguredSerialPort()
{
    if (!config_)
        return {};
    return QString::fromStdString(config_->ReadString("cc-talk", "port", ""));
}

void ProgramParts::LoadSettings()
{
    // OpenConfiguration must come first.
    if (!settings_)
        throw std::runtime_error("no configuration is open");
    settings_->LoadSettings();
    AppName = settings_->appName();
    AppID = settings_->appId();
    ConfiguredPort = settings_->configuredPort();
}

void ProgramParts::LoadDBSettings()
{
    // The store, codec and session are built once; later calls only reload the settings.
    if (!session_) {
        store_ = db::makeRegistryStore();
        codec_ = db::makeSecretBox();
        QString error;
        db::InstallDefaults defaults = db::readInstallDefaults(db::defaultInstallDefaultsPath(), &error);
        // Invalid install defaults are logged, and the session is still built with them.
        if (!defaults.valid)
            kv::log::warning("Database server defaults: " + error.toStdString());
        session_ = std::make_unique<db::DbSession>(*store_, *codec_, defaults);
    }
    if (!session_->LoadDBSettings())
        throw std::runtime_error(session_->lastError().toStdString());
    const db::DbSettings& s = session_->settings();
    kv::log::info("Database server settings: " + s.host.toStdString() + ":" + s.port.toStdString() + " from the " +
                  (db::dbServerHive(*store_) == db::Hive::LocalMachine ? "machine's" : "user's") + " settings");
}

bool ProgramParts::DBConnected()
{
    // The result is true only while the session reports a connection and that connection still
    // answers; a dropped connection is logged on each call.
    if (!session_ || !session_->DBConnected())
        return false;
    if (session_->connectionAlive())
        return true;
    kv::log::warning("The database server dropped the terminal's session");
    return false;
}

bool ProgramParts::ConnectDB()
{
    if (!session_)
        return false;
    if (session_->ConnectDB()) {
        kv::log::info("Connected to the database server");
        return true;
    }
    kv::log::warning("Database server: " + session_->lastError().toStdString());
    return false;
}

void ProgramParts::DisconnectDB()
{
    if (session_)
        session_->DisconnectDB();
}

void ProgramParts::PreparePricePlans()
{
    if (!session_)
        return;
    session_->CollectPricePlans();
    kv::log::info("Price plans read: " + std::to_string(session_->pricePlanCollection().size()));
    // The database answers: a sale that the last run left unfinished is
    // settled now, before a customer sees the credit.
    if (pages_)
        pages_->ResolveUnfinishedSale();
}

void ProgramParts::CreateBrowserWindow()
{
    TfrmWB::Options options;
    options.cashInUrl = cashInUrl_.isEmpty()
        ? QUrl(QStringLiteral("http://127.0.0.1:%1/cashin").arg(customerPort_))
        : cashInUrl_;
    options.standAlone = [] { return StandAlone; };
    options.showBackOffice = [this] {
        // Until the PIN is given the customer window stays, locked, under
        // the prompt.
        operatorWaiting_ = true;
        // If the hook reports the form as visible, the window is unlocked at once.
        if (showBackOffice_ && showBackOffice_())
            BackOfficeOpened();
    };
    frmWB_ = std::make_unique<TfrmWB>(std::move(options));
}

bool ProgramParts::BrowserVisible()
{
    return frmWB_ && frmWB_->isVisible();
}

void ProgramParts::ShowBrowser()
{
    // Showing the browser ends any operator wait, so a later backOfficeShown or backOfficeRefused
    // does nothing.
    operatorWaiting_ = false;
    if (frmWB_)
        frmWB_->ShowOnTop();
}

void ProgramParts::HideBrowser()
{
    if (frmWB_)
        frmWB_->hide();
}

void ProgramParts::ShowCustomerPages()
{
    if (frmWB_)
        frmWB_->ShowCustomerPages();
    ShowBrowser();
}

void ProgramParts::ShowOutOfService()
{
    if (frmWB_)
        frmWB_->ShowOutOfService();
    ShowBrowser();
}

bool ProgramParts::OutOfService()
{
    return frmWB_ && frmWB_->outOfService();
}

QWidget* ProgramParts::CustomerWindow()
{
    return frmWB_.get();
}

void ProgramParts::BackOfficeOpened()
{
    // Ensures the window is unlocked at most once per back-office request.
    if (!operatorWaiting_)
        return;
    operatorWaiting_ = false;
    if (frmWB_)
        frmWB_->LockDownOff();
}

void ProgramParts::BackOfficeNotOpened()
{
    if (!operatorWaiting_)
        return;
    kv::log::info("No operator PIN: the customer window shows again");
    // ShowBrowser also clears the waiting flag.
    ShowBrowser();
}

void WireOperatorPath(ProgramParts& parts, TFVendrikalo& form)
{
    // The hook shows the form and reports whether it actually became visible, for example after
    // the PIN prompt.
    parts.setShowBackOffice([&form] {
        form.ShowBackOffice();
        return form.isVisible();
    });
    // The form is the connection's context, so the connections end with the form; @p parts must
    // outlive it.
    QObject::connect(&form, &TFVendrikalo::backOfficeShown, &form, [&parts] { parts.BackOfficeOpened(); });
    QObject::connect(&form, &TFVendrikalo::backOfficeRefused, &form, [&parts] { parts.BackOfficeNotOpened(); });
}

tickets::TicketPrinting* ProgramParts::Tickets()
{
    // Printers, printing and spool are made together once; the template path is set again on every
    // call.
    if (!printing_) {
        printers_ = tickets::makeCupsPrinters();
        printing_ = std::make_unique<tickets::TicketPrinting>(*printers_);
        spool_ = std::make_unique<tickets::TicketSpool>(*printers_, ProgramFolder + QStringLiteral("Data/Tickets"));
    }
    printing_->setTemplatePath(ProgramFolder + QString::fromLatin1(tickets::kTicketTemplateFile));
    return printing_.get();
}

void ProgramParts::LoadPrinters()
{
    const QString configured =
        config_ ? QString::fromStdString(config_->ReadString("printer", "name", "")) : QString();
    tickets::TicketPrinting& printing = *Tickets();
    printing.LoadPrinters(configured);
    kv::log::info("Printers: " + std::to_string(printing.printerNames().size()) + ", tickets go to " +
                  (printing.reportPrinter().isEmpty() ? std::string("the system's default")
                                                      : printing.reportPrinter().toStdString()));
    // Tickets() created spool_, so it is never null here; pending tickets go to the report
    // printer.
    spool_->resumePending(printing.reportPrinter());
}

void ProgramParts::setCardCharge(std::unique_ptr<customer::CardCharge> charge)
{
    // A null charge restores the default, and the pages get the new pointer so they never keep the
    // old one.
    cardCharge_ = charge ? std::move(charge) : std::make_unique<customer::CardCharge>();
    if (pages_)
        pages_->environment().card = cardCharge_.get();
}

void ProgramParts::SetupServerWB()
{
    // The callbacks are made once; the pointers below are refreshed on every call, so parts
    // replaced since then are picked up.
    if (!pages_) {
        customer::CustomerPages::Environment env;
        env.cashTotal = &CashTotal;
        env.selectedPlan = &SelectedPlan;
        env.standAlone = &StandAlone;
        env.appName = &AppName;
        env.appId = &AppID;
        env.setCashTotal = [this](int64_t cents, qint64 sale) {
            CashTotal = cents;
            // A positive sale number is saved with the total; zero or below saves the total alone.
            return sale > 0 ? cashStore().save(cents, sale) : cashStore().save(cents);
        };
        env.spendCash = [this](int64_t spent, qint64 sale) {
            const bool saved = cashStore().spend(spent, sale);
            // CashTotal is read back from the store, so it matches what the store holds whether or
            // not the spend was saved.
            CashTotal = cashStore().total();
            return saved;
        };
        env.lastCashSale = [this] { return qint64(cashStore().lastSale()); };
        env.clearBrowser = [this] {
            // A clearBrowser_ hook, when set, replaces the default of clearing the window's cache
            // and history and hiding it.
            if (clearBrowser_) {
                clearBrowser_();
            } else if (frmWB_) {
                frmWB_->ClearIECache();
                frmWB_->ClearIEHistory();
                HideBrowser();
            }
        };
        env.sendCreditCard = [this](const QString& price) {
            if (bus_)
                bus_->deliver("Vantlow", VantlowCommand("CREDITCARD\r\n" + price.toStdString()));
        };
        pages_ = std::make_unique<customer::CustomerPages>(std::move(env));
    }
    customer::CustomerPages::Environment& env = pages_->environment();
    env.config = config_.get();
    env.settings = settings_.get();
    env.session = session_.get();
    env.printing = Tickets();
    env.spool = spool_.get();
    env.card = cardCharge_.get();
    env.programFolder = ProgramFolder;

    // The old server goes first so that its port is free for the new listener.
    server_.reset();
    auto server = std::make_unique<customer::CustomerWebServer>(*pages_);
    QString error;
    // On failure server_ stays null, so WebServerRunning reports false.
    if (!server->start(customerPort_, &error))
        throw std::runtime_error("the customer web server cannot listen on " + error.toStdString());
    server_ = std::move(server);
    kv::log::info("Customer pages on http://127.0.0.1:" + std::to_string(server_->port()) + "/cashin");
}

void ProgramParts::StopServerWB()
{
    server_.reset();
}

bool ProgramParts::WebServerRunning()
{
    return server_ != nullptr;
}

} // namespace kiostar
