// The sign-up and payment wizard inside the terminal: its window on the
// order queue, the gateway records and the window messages. The café
// programs' requests and the café server's replies reach it only in
// integrated mode; in stand-alone mode no café program runs and they are
// ignored.

#include "kiostar/program/program_parts.h"

#include "kiostar/browser/pay_browser.h"
#include "kiostar/delay.h"
#include "kiostar/gateways/gateways.h"
#include "kiostar/messages.h"
#include "kiostar/orders/card_charger.h"
#include "kiostar/orders/order_queue.h"
#include "kiostar/paypal/paypal_payments.h"
#include "kiostar/program/globals.h"
#include "kiostar/settings.h"
#include "kiostar/wizard/idle_time.h"
#include "kiostar/xml_config.h"

#include "kv/log.h"

#include <QElapsedTimer>

namespace kiostar {

namespace {

// Passes each café command on to the wizard unless the program runs stand-alone; then serve logs
// the command's name and the call does nothing. It holds a reference to the wizard, so
// ReleaseWizardWindow destroys it before the form.
class IntegratedWizardCommands : public CommandSink {
public:
    explicit IntegratedWizardCommands(wizard::PayWizard& wizard)
        : wizard_(wizard)
    {
    }

    void ShowSignUp() override
    {
        if (serve("SHOWPAYSCREEN|"))
            wizard_.ShowSignUp();
    }
    // Logs under the same name as ShowSignUp, so the log does not tell these two apart.
    void ShowPaymentFromMenu(const std::string& title, const std::string& description, const std::string& label,
                             const std::string& label2, const std::string& submit, const std::string& cancel,
                             const std::string& ip, const std::string& mac, const std::string& username) override
    {
        if (serve("SHOWPAYSCREEN|"))
            wizard_.ShowPaymentFromMenu(title, description, label, label2, submit, cancel, ip, mac, username);
    }
    void ShowPaymentRefillFromMenu(const std::string& ip, const std::string& mac, const std::string& username) override
    {
        if (serve("SHOWPAYSCREENREFILL|"))
            wizard_.ShowPaymentRefillFromMenu(ip, mac, username);
    }
    void ShowPricePlans(const Lines& reply) override
    {
        if (serve("USERNAMEAVAILABLE"))
            wizard_.ShowPricePlans(reply);
    }
    void RejectUsername() override
    {
        if (serve("USERNAMENOTAVAILABLE"))
            wizard_.RejectUsername();
    }
    void RejectCard(const std::string& message) override
    {
        if (serve("CCNOTAVAILABLE"))
            wizard_.RejectCard(message);
    }

private:
    // Returns true whenever StandAlone is false. The text only feeds the log line, for example
    // "Stand-alone mode: the wizard ignores USERNAMEAVAILABLE".
    static bool serve(const char* what)
    {
        if (!StandAlone)
            return true;
        kv::log::info(std::string("Stand-alone mode: the wizard ignores ") + what);
        return false;
    }

    wizard::PayWizard& wizard_;
};

/// WB_Pay: the payment browser, its rules read again before every reset
/// and navigation (test mode and the callback address may change).
class BrowserPayPage : public wizard::PayPage {
public:
    // rules_ is initialised before browser_, as declared, so the first rules can come from it. The
    // browser gets the given parent and is held only as a raw pointer; nothing here deletes it.
    BrowserPayPage(std::function<PayBrowserRules()> rules, QWidget* parent)
        : rules_(std::move(rules))
        , browser_(new PayBrowser(rules_(), parent))
    {
    }
    QWidget* widget() override { return browser_; }
    void reset() override
    {
        // The rules are refreshed even when the rebuild below is skipped.
        browser_->setRules(rules_());
        // A profile that never left about:blank holds nothing of anyone:
        // the wizard's many resets make a new one only after a payment page.
        if (!used_)
            return;
        used_ = false;
        browser_->reset();
    }
    bool navigate(const QString& address) override
    {
        browser_->setRules(rules_());
        // Only a real address marks the page as used, so navigating to about:blank keeps the next
        // reset cheap.
        if (address != QLatin1String("about:blank"))
            used_ = true;
        return browser_->navigate(address);
    }
    QString address() const override { return browser_->url().toString(); }

private:
    std::function<PayBrowserRules()> rules_;
    PayBrowser* browser_;
    // Set by navigate to any address other than about:blank; cleared when reset rebuilds the
    // browser.
    bool used_ = false;
};

} // namespace

// Builds the wizard once; a second call returns at once. It fills Services with callbacks into the
// program's parts, lets wizardSetup_ adjust them, creates the form, then hooks the queue, charger
// and PayPal part to its wizard. The callbacks test gateways_, queue_, charger_ and config_ when
// they are called, not when they are built.
void ProgramParts::CreateWizardWindow()
{
    if (formPay_)
        return;
    wizard::TForm_Pay::Services s;
    s.sendCommandToServer = [](const std::string& payload) {
        // Any send result other than Delivered counts as failure.
        return SendCommandToServer(payload) == kv::winmsg::SendResult::Delivered;
    };
    s.sendToWindow = [](const std::string& window, const std::string& text) {
        return SendToWindow(window, text) == kv::winmsg::SendResult::Delivered;
    };
    s.delay = [](int ms) { Delay(ms); };
    s.gatewayConfigured = [this] { return gateways_ && gateways_->table().InitialGatewaySetupCheck(); };
    s.payPalRoad = [this] {
        // True only when slot 1 exists, has GatewayID 1 and has PayPalMode 1 or 3. For example,
        // mode 2 gives false, and so does a missing gateways part.
        const GatewayRecord* r = gateways_ ? gateways_->table().byNumber(1) : nullptr;
        return r && r->GatewayID == 1 && (r->PayPalMode == 1 || r->PayPalMode == 3);
    };
    s.queueOrder = [this](orders::Order order) -> std::optional<uint64_t> {
        // Without a queue the order is not taken and the wizard gets no id.
        if (!queue_)
            return std::nullopt;
        return queue_->ProcessPayment(std::move(order));
    };
    // With no queue, cancelling counts as done.
    s.cancelSession = [this](const QString& session) { return !queue_ || queue_->CancelSession(session); };
    s.orderQueued = [this](uint64_t id) { return queue_ && queue_->find(id); };
    // Shared so the clock lives as long as copies of the now callback do. now gives milliseconds
    // since this call.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    s.options.now = [clock] { return int64_t(clock->elapsed()); };
    // Owned by ProgramParts; idleSeconds keeps only its raw pointer.
    idleTime_ = std::make_unique<wizard::X11IdleTime>();
    s.options.idleSeconds = [idle = idleTime_.get()] { return idle->GetIdleSeconds(); };
    s.payPage = [this](QWidget* parent) -> std::unique_ptr<wizard::PayPage> {
        // Rebuilt on every reset and navigation of the pay page, so test mode and the callback
        // host are read afresh each time.
        auto rules = [this] {
            PayBrowserRules r;
            const bool test = charger_ && charger_->testMode();
            if (config_)
                r.payPalHosts = PayPalWebHosts(*config_, test);
            if (!CallbackHost.isEmpty())
                r.callbackOrigin = QStringLiteral("http://") + CallbackHost + QLatin1Char(':') + CallbackPort;
            return r;
        };
        return std::make_unique<BrowserPayPage>(rules, parent);
    };
    // Runs after every service above is set, so it can replace any of them.
    if (wizardSetup_)
        wizardSetup_(s);

    formPay_ = std::make_unique<wizard::TForm_Pay>(std::move(s));
    wizard::PayWizard& w = formPay_->wizard();
    wizardCommands_ = std::make_unique<IntegratedWizardCommands>(w);
    if (queue_)
        queue_->setEvents(&w);
    if (charger_)
        charger_->setStatusLine([&w](const QString& text) { w.Status(text); });
    if (paypal_)
        paypal_->setWizard(&w);
}

// Unhooks the queue, charger and PayPal part first, since they point into the wizard. Then it
// drops the commands and finally the form. Does nothing when no form exists.
void ProgramParts::ReleaseWizardWindow()
{
    if (!formPay_)
        return;
    if (queue_)
        queue_->setEvents(nullptr);
    if (charger_)
        charger_->setStatusLine({});
    if (paypal_)
        paypal_->setWizard(nullptr);
    wizardCommands_.reset();
    formPay_.reset();
}

} // namespace kiostar
