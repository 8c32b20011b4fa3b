// PayPal's page flow for the order queue and the callback server PayPal
// sends the customer back to. The return addresses take the network
// watcher's host and the gateway page's public port at each payment start.

#include "kiostar/program/program_parts.h"

#include "kiostar/orders/card_charger.h"
#include "kiostar/orders/order_queue.h"
#include "kiostar/paypal/callback_server.h"
#include "kiostar/paypal/paypal_payments.h"
#include "kiostar/program/globals.h"
#include "kiostar/xml_config.h"

#include "kv/log.h"
#include "kv/payment/charge.h"

#include <stdexcept>

namespace kiostar {

void ProgramParts::StartCallbackServer()
{
    if (!queue_)
        throw std::runtime_error("the order queue is not prepared");
    if (!paypal_) {
        paypal_ = std::make_unique<paypal::PayPalPayments>(*queue_, *transport_, registry_->endpoints(), *journal_);
        paypal_->setCallback([] { return std::pair<QString, QString>(CallbackHost, CallbackPort); });
        orders::CardCharger* charger = charger_.get();
        paypal_->setTestMode([charger] { return charger->testMode(); });
        // Standard mode's payment addresses go to the reply log like the
        // card charges' requests.
        paypal_->setReplyLines([charger](const QStringList& lines) { charger->addReplyLines(lines); });
        // PayPal's web payment page; an empty value keeps PayPal's own.
        auto read = [this](const char* attribute, const char* fallback) {
            const std::string value = config_ ? config_->ReadString("payment", attribute, fallback) : std::string();
            return QString::fromStdString(value.empty() ? std::string(fallback) : value);
        };
        paypal_->setPaymentPages(read("paypal-web-page", paypal::kLivePaymentPage),
                                 read("paypal-web-page-sandbox", paypal::kSandboxPaymentPage));
        queue_->setPayPal(paypal_.get());
        if (formPay_)
            paypal_->setWizard(&formPay_->wizard());
    }
    if (paypalServer_)
        return;
    int port = config_ ? config_->ReadInteger("payment", "paypal-callback-port", 83) : 83;
    if (port < 0 || port > 65535)
        port = 83;
    auto server = std::make_unique<paypal::HttpServerPayPal>(*paypal_);
    server->SetupPaypalWebServer(quint16(port));
    kv::log::info("PayPal callback server listening on port " + std::to_string(server->port()));
    paypalServer_ = std::move(server);
}

} // namespace kiostar
