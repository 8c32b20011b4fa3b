/*
 * Gives the pay wizard tests a host that records instead of sending, and a fixture that builds the
 * wizard on a real journal, charger and order queue. RecordingHost stores every server payload and
 * window text, counts waits and dropped selections, and passes order calls to the fixture's queue
 * through its queue pointer. WizardTest::SetUp builds the journal, transport, registry, charger
 * and queue in that order, each taking a reference to an earlier one. It then points the host at
 * the queue before creating the wizard. The helpers drive the sign-up steps by filling input() and
 * pressing Next.
 */
#pragma once
// The wizard's state model on the real order queue (never ticked: nothing
// is charged) with a host that records what would leave the terminal.

#include "kiostar/orders/card_charger.h"
#include "kiostar/orders/order_queue.h"
#include "kiostar/orders/payment_journal.h"
#include "kiostar/wizard/pay_wizard.h"

#include "kv/payment/charge.h"
#include "kv/payment/transport.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kiostar::wizard::test {

struct RecordingHost : WizardHost {
    bool sendCommandToServer(const std::string& payload) override
    {
        server.push_back(payload);
        // Both send methods return deliver, so setting it false makes server and window sends fail
        // together.
        return deliver;
    }
    bool sendToWindow(const std::string& window, const std::string& text) override
    {
        windows.push_back({window, text});
        return deliver;
    }
    void dropSelections() override { ++drops; }
    void delay(int) override
    {
        ++delays;
        // std::exchange clears duringDelay before the call, so a callback runs in one wait only; a
        // callback that sets a new one arms the next wait.
        if (auto during = std::exchange(duringDelay, {}))
            during();
    }
    bool gatewayConfigured() override { return configured; }
    bool payPalRoad() override { return payPal; }
    // Needs queue set, as SetUp does before the wizard is created.
    std::optional<uint64_t> queueOrder(orders::Order order) override { return queue->ProcessPayment(std::move(order)); }
    bool cancelSession(const QString& session) override { return queue->CancelSession(session); }
    bool orderQueued(uint64_t id) override { return queue->find(id) != nullptr; }
    void resetBrowser() override { browser = "about:blank"; }
    bool navigateBrowser(const QString& address) override
    {
        browser = address;
        // Navigation always reports success; the address is kept in browser for checks.
        return true;
    }
    void refresh(bool) override {}

    // Not owned; it points at the fixture's queue.
    orders::OrderQueue* queue = nullptr;
    std::vector<std::string> server;
    std::vector<std::pair<std::string, std::string>> windows;
    int delays = 0;
    int drops = 0;
    /// What the café server's window does with texts: take them or not.
    bool deliver = true;
    /// Run inside each wait, as messages arriving during it would be.
    std::function<void()> duringDelay;
    bool configured = true;
    bool payPal = false;
    QString browser;
};

/// Lines of a payload or of an envelope's text.
inline std::vector<std::string> lines(const std::string& text)
{
    return SplitLines(text);
}

class WizardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The journal lives in the per-test temp dir; if open fails, ASSERT_TRUE ends SetUp.
        journal = std::make_unique<orders::PaymentJournal>(QString::fromStdString(dir.path() + "/journal.log"));
        ASSERT_TRUE(journal->open());
        transport = std::make_unique<kv::payment::HttpsTransport>(kv::payment::TransportSettings{});
        registry = std::make_unique<kv::payment::Registry>(*transport, kv::payment::Endpoints{});
        charger = std::make_unique<orders::CardCharger>(*registry, *journal);
        // The queue reads the gateway table through this lambda, so tests can change table after
        // SetUp.
        queue = std::make_unique<orders::OrderQueue>([this] { return &table; }, *charger, *journal);
        host.queue = queue.get();
        PayWizard::Options options;
        // The clock and idle time are read through lambdas, so a test moves time by assigning now
        // or idle.
        options.now = [this] { return now; };
        options.idleSeconds = [this] { return idle; };
        wizard = std::make_unique<PayWizard>(host, options);
        wizard->FormCreate();
    }

    /// Step 1 passed and the café server offered @p plans (lines "n|...").
    void signUpTo2(const QString& user = "BOB", const std::vector<std::string>& plans = {"0070000001250Two hours",
                                                                                           "0120000000500Half an hour"})
    {
        wizard->ShowSignUp();
        wizard->input().SignupUsername = user;
        wizard->input().SignupPassword = "SECRET";
        wizard->input().SignupPassConfirm = "SECRET";
        wizard->Button_SignUpNextClick();
        // Each plan becomes a numbered line, e.g. the first default plan gives "1|0070000001250Two
        // hours".
        wizard->ShowPricePlans(planReply(plans));
    }

    /// Back to step 1, Next (the same name and password), then @p reply as
    /// the café server's answer to that check.
    void askAgain(const Lines& reply)
    {
        wizard->SignupShowStep(1);
        // Reuses the name the wizard already holds, so the check repeats for the same user.
        wizard->input().SignupUsername = wizard->SignupUsername();
        wizard->input().SignupPassword = wizard->input().SignupPassConfirm = "SECRET";
        wizard->Button_SignUpNextClick();
        wizard->ShowPricePlans(reply);
    }

    static Lines planReply(const std::vector<std::string>& plans, const std::string& count = {})
    {
        // An empty count uses plans.size(), so two plans give "PRICEPLANS|2". A given count can
        // differ from the lines that follow.
        Lines reply = {"USERNAMEAVAILABLE", "CURRENCY|$",
                       "PRICEPLANS|" + (count.empty() ? std::to_string(plans.size()) : count)};
        for (size_t i = 0; i < plans.size(); ++i)
            reply.push_back(std::to_string(i + 1) + "|" + plans[i]);
        return reply;
    }

    /// A valid card entry at step 3 (changed by @p change), then Next.
    void payByCard(const QString& month = "01", const QString& year = "31",
                   const std::function<void(Fields&)>& change = {})
    {
        Fields& f = wizard->input();
        f.FirstName = "Ann";
        f.LastName = "Lee";
        f.CCType = 1;
        f.CCNumber = "4111111111111111";
        f.CCExpM = month;
        f.CCExpY = year;
        f.CCCVV2 = "123";
        f.Address = "1 Main St";
        f.City = "Springfield";
        f.PostalCode = "12345";
        f.State = "IL";
        f.Country = "US";
        // Runs after the defaults and before Next, so a test can alter one field of an otherwise
        // valid entry.
        if (change)
            change(f);
        wizard->Button_SignUpNextClick();
    }

    // dir is declared first, so it is destroyed last, after the journal that writes into it.
    kv::test::TempDir dir;
    GatewayTable table;
    std::unique_ptr<orders::PaymentJournal> journal;
    std::unique_ptr<kv::payment::HttpsTransport> transport;
    std::unique_ptr<kv::payment::Registry> registry;
    std::unique_ptr<orders::CardCharger> charger;
    std::unique_ptr<orders::OrderQueue> queue;
    RecordingHost host;
    // Declared last, so the wizard is destroyed before the host and queue it uses.
    std::unique_ptr<PayWizard> wizard;
    int64_t now = 1000;
    uint32_t idle = 0;
};

} // namespace kiostar::wizard::test
