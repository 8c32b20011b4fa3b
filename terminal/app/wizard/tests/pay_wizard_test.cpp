// The wizard's state model: checks and texts of each step, the plan list,
// the payloads and envelopes, orders on the real queue, cancel, idle cancel
// and the time limits on a fake clock.

#include "wizard_fixture.h"

#include <QCoreApplication>

using namespace kiostar;
using namespace kiostar::wizard;
using namespace kiostar::wizard::test;

namespace {

// Separator between a payload's lines.
const std::string CRLF = "\r\n";

// A plan line is three digits of id, ten digits of cents and the rest as description. The id loses
// its leading zeros ("007" gives "7"), and the price is the currency and cents/100 with two
// decimals. Any non-digit in the first 13 characters, or fewer than 13 characters, rejects the
// line.
TEST(PlanLine, ReadsIdPriceAndDescription)
{
    struct Case {
        const char* line;
        bool ok;
        // Left null for rows that must fail, which are never compared.
        const char *id = nullptr, *description = nullptr, *price = nullptr, *cents = nullptr;
    } cases[] = {
        {"0070000001250Two hours", true, "7", "Two hours", "$12.50", "1250"},
        {"1000000000005", true, "100", "", "$0.05", "5"},
        {"0009999999999Big", true, "0", "Big", "$99999999.99", "9999999999"},
        {"0x70000001250Two hours", false},
        {"007000000125xTwo hours", false},
        {"007 000001250Two hours", false},
        {"0070000", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto row = ParsePlanLine(QString::fromLatin1(c.line), "$");
        // ASSERT, so the comparisons below only run for lines that parsed.
        ASSERT_EQ(row.has_value(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(row->id, c.id);
        EXPECT_EQ(row->description, c.description);
        EXPECT_EQ(row->priceText, c.price);
        EXPECT_EQ(row->cents, c.cents);
    }
}

// Step 1 checks in a fixed order. A missing gateway comes first, then a blank name (spaces count
// as blank), then a blank password, then a mismatch, which is case- and space-sensitive. Only when
// all pass is the name check sent, with the name untrimmed as " BOB " shows, while the wizard
// stays on step 1 awaiting the reply.
TEST_F(WizardTest, Step1ChecksInOrder)
{
    struct Case {
        bool configured;
        const char *user, *password, *confirm, *status;
        const char* sentUser;   // null: nothing sent
    } cases[] = {
        {false, "BOB", "PW", "PW", text::kNotConfigured, nullptr},
        {true, "", "PW", "PW", text::kEnterUsername, nullptr},
        {true, "   ", "PW", "PW", text::kEnterUsername, nullptr},
        {true, "BOB", "  ", "  ", text::kEnterPassword, nullptr},
        {true, "BOB", "PW", "PW ", text::kPasswordMismatch, nullptr},
        {true, "BOB", "PW", "pw", text::kPasswordMismatch, nullptr},
        {true, " BOB ", "PW", "PW", text::kPleaseWait, " BOB "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password + "/" + c.confirm);
        host.server.clear();
        host.configured = c.configured;
        // Each case starts from empty fields so an earlier case leaves nothing behind.
        wizard->SignupResetFields();
        wizard->input().SignupUsername = c.user;
        wizard->input().SignupPassword = c.password;
        wizard->input().SignupPassConfirm = c.confirm;
        wizard->Button_SignUpNextClick();
        EXPECT_EQ(wizard->view().status, c.status);
        EXPECT_EQ(wizard->WizardStep(), 1);
        if (!c.sentUser) {
            EXPECT_TRUE(host.server.empty());
            continue;
        }
        ASSERT_EQ(host.server.size(), 1u);
        EXPECT_EQ(host.server[0], "SIGNUPCHECKUSERNAME|" + CRLF + "USERNAME|" + c.sentUser);
        EXPECT_EQ(wizard->SignupUsername(), c.sentUser);
    }
}

// Unconfigured, the window still opens with a message, but without the step 1 panel or Next, and
// with Cancel centred.
TEST_F(WizardTest, NotConfiguredHidesTheSignUpAndCentresCancel)
{
    host.configured = false;
    wizard->ShowSignUp();
    EXPECT_TRUE(wizard->view().windowVisible);
    EXPECT_EQ(wizard->view().status, text::kNotConfigured);
    EXPECT_FALSE(wizard->view().panel[1]);
    EXPECT_FALSE(wizard->view().nextVisible);
    EXPECT_TRUE(wizard->view().cancelCentred);
    // host.delays counts the calls to the delay service.
    EXPECT_GE(host.delays, 2) << "the entry waits twice while events go on";
}

TEST_F(WizardTest, PlanRepliesBuildTheGridAndSelectTheFirstPlan)
{
    signUpTo2("BOB", {"0070000001250Two hours", "0120000000500Half an hour"});
    EXPECT_EQ(wizard->WizardStep(), 2);
    EXPECT_EQ(wizard->view().status, text::kChoosePlan);
    ASSERT_EQ(wizard->view().plans.size(), 2u);
    // With no click, the first row is the chosen plan.
    EXPECT_EQ(wizard->PlanId(), "7") << "without a click the first plan is bought";
    EXPECT_EQ(wizard->PlanPriceText(), "$12.50");
    EXPECT_EQ(wizard->PlanCents(), "1250");
    // Picks the second plan listed, id 12.
    wizard->Grid_PricePlansClickCell(2);
    EXPECT_EQ(wizard->PlanId(), "12");
    EXPECT_EQ(wizard->PlanDescription(), "Half an hour");

    // The answer to a second check rebuilds the list; a line that is not a
    // plan ends it.
    askAgain(planReply({"0030000000100One", "00x0000000100Bad", "0040000000200Never"}));
    ASSERT_EQ(wizard->view().plans.size(), 1u);
    EXPECT_EQ(wizard->PlanId(), "3");
    // A count beyond the lines present stops at the first missing one.
    askAgain(planReply({"0050000000100Five"}, "999999999"));
    EXPECT_EQ(wizard->view().plans.size(), 1u);
}

TEST_F(WizardTest, OnlyAPlanOfTheListShownIsBought)
{
    // An earlier sign-up chose a plan of 42.00.
    signUpTo2("BOB", {"0010000000100One", "0420000004200Forty-two"});
    wizard->Grid_PricePlansClickCell(2);
    ASSERT_EQ(wizard->PlanId(), "42");
    wizard->Button_CancelClick();
    // Cancel resets the wizard and clears the chosen plan.
    EXPECT_TRUE(wizard->PlanId().isEmpty()) << "a reset clears the choice";

    struct Case {
        const char* name;
        Lines reply;
        size_t rows;
        const char* firstId;   // null: nothing to buy
    } cases[] = {
        {"no plans", planReply({}, "0"), 0, nullptr},
        {"count not a number", planReply({"0050000000100Five"}, "many"), 0, nullptr},
        {"only a free plan", planReply({"0090000000000Free"}), 0, nullptr},
        {"a free plan among others", planReply({"0090000000000Free", "0050000000100Five"}), 1, "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each after a sale that had chosen the plan of 42.00.
        askAgain(planReply({"0420000004200Forty-two"}));
        ASSERT_EQ(wizard->PlanId(), "42");
        askAgain(c.reply);
        EXPECT_EQ(wizard->WizardStep(), 2);
        // A plan of 0 cents gets no row, and a non-numeric count gives no rows.
        EXPECT_EQ(wizard->view().plans.size(), c.rows);
        EXPECT_EQ(wizard->view().nextEnabled, c.firstId != nullptr);
        wizard->Button_SignUpNextClick();
        if (!c.firstId) {
            EXPECT_TRUE(wizard->PlanId().isEmpty());
            // Without a plan, Next stays on step 2 and shows the choose-plan status again.
            EXPECT_EQ(wizard->WizardStep(), 2) << "no plan, no card step";
            EXPECT_EQ(wizard->view().status, text::kChoosePlan);
            continue;
        }
        EXPECT_EQ(wizard->PlanId(), c.firstId);
        EXPECT_EQ(wizard->WizardStep(), 3);
    }
    // The PayPal road queues nothing without a plan either.
    host.payPal = true;
    // An empty list on the PayPal road also queues nothing and stays on step 2.
    askAgain(planReply({}, "0"));
    wizard->Button_SignUpNextClick();
    EXPECT_TRUE(queue->orders().empty());
    EXPECT_EQ(wizard->WizardStep(), 2);
}

// Cases run in order on one step 3. A month outside 1 to 12, a refused year and a non-digit code
// each turn their field red. An empty field refuses without turning red. Only the last case is
// valid, so exactly one order is queued, after all the refusals.
TEST_F(WizardTest, Step3ChecksTurnFieldsRedOrBlack)
{
    struct Case {
        const char *month, *year, *code;
        bool valid, monthRed, yearRed, codeRed;
    } cases[] = {
        {"0", "31", "123", false, true, false, false},
        {"13", "31", "123", false, true, false, false},
        {"12", "10", "123", false, false, true, false},
        {"", "", "123", false, false, false, false},
        {"1", "31", "12a", false, false, false, true},
        {"1", "31", "", false, false, false, false},
        {"ab", "1x", "x", false, true, true, true},
        {"01", "99", "1234", true, false, false, false},
    };
    signUpTo2();
    wizard->Button_SignUpNextClick();
    ASSERT_EQ(wizard->WizardStep(), 3);
    EXPECT_EQ(wizard->view().status, text::kCard);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.month) + "/" + c.year + "/" + c.code);
        Fields& f = wizard->input();
        f.FirstName = "Ann";
        f.LastName = "Lee";
        f.CCNumber = "4111111111111111";
        f.CCExpM = c.month;
        f.CCExpY = c.year;
        f.CCCVV2 = c.code;
        wizard->Button_SignUpNextClick();
        EXPECT_EQ(wizard->view().status, c.valid ? text::kProcessing : text::kEnterCard);
        EXPECT_EQ(wizard->view().expMRed, c.monthRed);
        EXPECT_EQ(wizard->view().expYRed, c.yearRed);
        EXPECT_EQ(wizard->view().cvv2Red, c.codeRed);
        EXPECT_EQ(queue->orders().size(), c.valid ? 1u : 0u);
        EXPECT_EQ(wizard->WizardStep(), 3);
    }
    // The order from the last case: month "01" goes out as "1", the first plan's 1250 cents as
    // Total.
    const orders::Order& o = queue->orders().front();
    EXPECT_EQ(o.Account, "BOB");
    EXPECT_EQ(o.CCMONTH, "1") << "parsed numbers as decimal text";
    EXPECT_EQ(o.CCYEAR, "99");
    EXPECT_EQ(o.Total, 1250);
    EXPECT_EQ(o.PricePlan, 0);
    EXPECT_TRUE(o.Address.isEmpty());
    EXPECT_EQ(wizard->storedPayment().ExpMonth, "1");

    // Next again while the order is open queues nothing.
    wizard->Button_SignUpNextClick();
    EXPECT_EQ(queue->orders().size(), 1u);
    EXPECT_EQ(wizard->view().status, text::kOrderOpen);
    // Not even with the name typed in small letters elsewhere.
    wizard->Button_CancelClick();
    EXPECT_TRUE(queue->orders().empty()) << "Cancel removes the sale's waiting order";
}

TEST_F(WizardTest, CardSignUpCompletesWithTheSaleItsOrderWasFor)
{
    signUpTo2();
    wizard->Button_SignUpNextClick();
    payByCard("03", "31");
    ASSERT_EQ(queue->orders().size(), 1u);
    const orders::Order order = queue->orders().front();

    // The customer starts over meanwhile: the paid order still completes
    // with its own sale.
    wizard->input().SignupUsername = "SOMEONE";
    // The paid order completes with the name it was queued for, BOB, not the field's new text.
    ASSERT_TRUE(wizard->orderPaid(order));
    ASSERT_EQ(host.server.size(), 2u);
    // Fifteen lines: the command, the name and password, names, card type and number, expiry month
    // "03" sent as "3", the address lines, then the plan id.
    const std::string expected = "SIGNUPCREATEACCOUNT|" + CRLF + "USERNAME|BOB" + CRLF + "PASSWORD|SECRET" + CRLF +
                                 "FIRSTNAME|Ann" + CRLF + "LASTNAME|Lee" + CRLF + "CCTYPE|1" + CRLF +
                                 "CCNUMBER|4111111111111111" + CRLF + "CCExpM|3" + CRLF + "CCExpY|31" + CRLF +
                                 "ADDRESS|1 Main St" + CRLF + "CITY|Springfield" + CRLF + "POSTALCODE|12345" + CRLF +
                                 "STATE|IL" + CRLF + "COUNTRY|US" + CRLF + "PLANID|7";
    EXPECT_EQ(host.server[1], expected);
    EXPECT_EQ(wizard->WizardStep(), 9);
    EXPECT_EQ(wizard->view().nextCaption, "Login");
    EXPECT_TRUE(wizard->view().nextCentred);
    EXPECT_FALSE(wizard->view().cancelVisible);
    EXPECT_TRUE(wizard->view().processingStatus.startsWith("THANK YOU!\n\nYour payment has been accepted,\n"
                                                           "and your account BOB activated."));
    // A second report for the same order is refused.
    EXPECT_FALSE(wizard->orderPaid(order)) << "an order completes once";

    // Login: an envelope from "BRWLogin" to "BRWCore"; the password is
    // forgotten afterwards.
    wizard->Button_SignUpNextClick();
    ASSERT_EQ(host.windows.size(), 1u);
    EXPECT_EQ(host.windows[0].first, kCoreWindow);
    const auto env = lines(host.windows[0].second);
    ASSERT_EQ(env.size(), 17u);
    EXPECT_EQ(env[5], kEnvelopeSenderLogin);
    EXPECT_EQ(env[12], "CLIENTLOGIN|");
    EXPECT_EQ(env[13], "SESSIONTYPE|4");
    EXPECT_EQ(env[14], "USERNAME|BOB");
    EXPECT_EQ(env[15], "PASSWORD|SECRET");
    EXPECT_EQ(env[16], "SIGNUPLOGIN|1");
    EXPECT_FALSE(wizard->view().windowVisible);
    // After login the password is cleared and the wizard is back at step 1 with Next's caption
    // reset.
    EXPECT_TRUE(wizard->SignupPassword().isEmpty());
    EXPECT_EQ(wizard->WizardStep(), 1);
    EXPECT_EQ(wizard->view().nextCaption, "Next");
}

TEST_F(WizardTest, SignupCreateAccountRefusesAnotherAccount)
{
    signUpTo2();
    host.server.clear();
    // A name other than the sale's is refused, nothing is sent and the error names the refused
    // account.
    EXPECT_FALSE(wizard->SignupCreateAccount("ALICE"));
    EXPECT_TRUE(host.server.empty());
    EXPECT_TRUE(wizard->view().processingStatus.startsWith(
        "ERROR!\nThere was an error creating account with username ALICE"));
    // A PayPal sign-up has no card step: its card and address lines are empty.
    EXPECT_TRUE(wizard->SignupCreateAccount("BOB"));
    const auto p = lines(host.server.at(0));
    ASSERT_EQ(p.size(), 15u);
    for (size_t i = 3; i <= 13; ++i)
        if (i != 5) {
            EXPECT_EQ(p[i].back(), '|') << p[i];
        }
    EXPECT_EQ(p[5], "CCTYPE|0");
}

TEST_F(WizardTest, APaidOrderThatCannotBeFulfilledIsShown)
{
    signUpTo2();
    wizard->Button_SignUpNextClick();
    payByCard();
    // A charge in progress keeps the order in the queue through Cancel.
    queue->find(queue->orders().front().id)->Charging = true;   // its charge is on its way
    orders::Order order = queue->orders().front();
    order.Account = "MALLORY";
    wizard->Button_CancelClick();   // the window went away meanwhile
    ASSERT_EQ(queue->orders().size(), 1u);
    // The reported order names another account, so no account is made.
    EXPECT_FALSE(wizard->orderPaid(order));
    // Although hidden, the window reopens on step 9 with the error, because money was taken.
    EXPECT_TRUE(wizard->view().windowVisible) << "the customer paid: the refusal is shown";
    EXPECT_EQ(wizard->WizardStep(), 9);
    EXPECT_TRUE(wizard->view().processingStatus.startsWith("ERROR!"));
    EXPECT_FALSE(wizard->view().nextVisible) << "no login into an account that was not made";
    EXPECT_TRUE(wizard->view().cancelVisible);
}

TEST_F(WizardTest, TypedLineBreaksNeverAddLines)
{
    // A user name or password holding a line break is refused at step 1.
    signUpTo2("BOB\r\nPLANID|99");
    EXPECT_TRUE(host.server.empty());
    EXPECT_EQ(wizard->WizardStep(), 1);
    EXPECT_EQ(wizard->view().status, text::kUnusable);
    wizard->Button_CancelClick();
    signUpTo2();
    wizard->Button_SignUpNextClick();
    Fields& f = wizard->input();
    // The card-step fields drop CR, LF and NUL: "Ann\nPLANID|99" becomes "AnnPLANID|99", and
    // "Lee", NUL, CR, "X" becomes "LeeX".
    f.FirstName = QStringLiteral("Ann\nPLANID|99");
    f.LastName = QString("Lee") + QChar(0) + "\rX";
    f.CCNumber = "4111111111111111";
    f.CCExpM = "1";
    f.CCExpY = "31";
    f.CCCVV2 = "123";
    f.Address = QStringLiteral("1 Main St\r\nX");
    wizard->Button_SignUpNextClick();
    // Nor do they reach the card gateway.
    const orders::Order& order = queue->orders().front();
    EXPECT_EQ(order.FirstName, "AnnPLANID|99");
    EXPECT_EQ(order.LastName, "LeeX");
    ASSERT_TRUE(wizard->orderPaid(queue->orders().front()));
    const auto p = lines(host.server.back());
    // Still fifteen lines, and the last is the sale's own plan, 7.
    ASSERT_EQ(p.size(), 15u);
    EXPECT_EQ(p[3], "FIRSTNAME|AnnPLANID|99");
    EXPECT_EQ(p[4], "LASTNAME|LeeX");
    EXPECT_EQ(p[14], "PLANID|7");

    wizard->ShowPaymentRefillFromMenu("10.0.0.5", "AA-BB", "BOB");
    wizard->input().RefillCode = "CODE\r\nUSERNAME|EVE";
    wizard->Button_SignUpNextClick();
    // A refill code with CR LF still gives a 17-line envelope.
    EXPECT_EQ(lines(host.windows.back().second).size(), 17u);
}

TEST_F(WizardTest, RefillSendsAnEmptyCodeAndHides)
{
    // The refill step runs in extend mode on panel 11 with a Refill button.
    wizard->ShowPaymentRefillFromMenu("10.0.0.5", "AA-BB-CC", "BOB");
    EXPECT_EQ(wizard->WizardStep(), 11);
    EXPECT_TRUE(wizard->ExtendMode());
    EXPECT_EQ(wizard->view().shownPanel(), 11);
    EXPECT_EQ(wizard->view().nextCaption, "Refill");
    EXPECT_EQ(wizard->view().status, text::kInsertRefill);
    wizard->Button_SignUpNextClick();
    ASSERT_EQ(host.windows.size(), 1u);
    const auto env = lines(host.windows[0].second);
    ASSERT_EQ(env.size(), 17u);
    EXPECT_EQ(env[5], "BRWLogin");
    // The refill command's lines: IP, MAC and user as given, and the code, empty here.
    EXPECT_EQ(env[12], "VKREFILL|");
    EXPECT_EQ(env[13], "IP|10.0.0.5");
    EXPECT_EQ(env[14], "MAC|AA-BB-CC");
    EXPECT_EQ(env[15], "USERNAME|BOB");
    EXPECT_EQ(env[16], "REFIL|");
    EXPECT_FALSE(wizard->view().windowVisible);
    EXPECT_EQ(wizard->WizardStep(), 1);
}

TEST_F(WizardTest, ExtensionChargesTheStoredCardOnlyForItsAccount)
{
    signUpTo2();
    wizard->Button_SignUpNextClick();
    payByCard();
    ASSERT_TRUE(wizard->orderPaid(queue->orders().front()));
    wizard->Button_SignUpNextClick();   // login
    // Clears the finished sale's session; either size may remain, and the later counts are
    // relative to before.
    queue->CancelSession("signup:BOB");
    ASSERT_TRUE(queue->orders().empty() || queue->orders().size() == 1u);
    const size_t before = queue->orders().size();

    wizard->ShowPaymentFromMenu("Extend", "Enter the code", "Code", "on the back", "Submit", "Stop", "10.0.0.5",
                                "AA", "EVE");
    EXPECT_EQ(wizard->WizardStep(), 10);
    EXPECT_EQ(wizard->view().shownPanel(), 10);
    // The extension step has its own Submit buttons, so Next is hidden; Cancel takes the given
    // caption.
    EXPECT_FALSE(wizard->view().nextVisible);
    EXPECT_EQ(wizard->view().cancelCaption, "Stop");
    EXPECT_TRUE(wizard->view().statusPlain) << "a peer's title is shown as plain text";
    wizard->input().CVV10 = "321";
    wizard->Button_CVVSubmitClick();
    // The stored card belongs to BOB, so a request for EVE queues nothing.
    EXPECT_EQ(queue->orders().size(), before) << "another account's card is not charged";
    EXPECT_EQ(wizard->view().status, text::kNoStoredCard);

    wizard->Button_CancelClick();
    EXPECT_EQ(wizard->view().cancelCaption, "Stop") << "the caption stays until the next extension request";
    // "bob" is served with BOB's stored card, and the order's Account is BOB.
    wizard->ShowPaymentFromMenu("Extend", "", "", "", "", "Cancel", "10.0.0.5", "AA", "bob");
    wizard->input().CVV10 = "x1";
    // A non-digit code turns red and is refused.
    wizard->Button_CVVSubmitClick();
    EXPECT_TRUE(wizard->view().cvv10Red);
    EXPECT_EQ(wizard->view().status, text::kEnterCard);
    wizard->input().CVV10 = "321";
    wizard->Button_CVVSubmitClick();
    ASSERT_EQ(queue->orders().size(), before + 1);
    const orders::Order o = queue->orders().back();
    EXPECT_EQ(o.Account, "BOB");
    EXPECT_EQ(o.CCNumber, "4111111111111111");
    EXPECT_EQ(o.CCCVV2, "321");
    EXPECT_EQ(o.Total, 1250);
    host.server.clear();
    ASSERT_TRUE(wizard->orderPaid(o));
    ASSERT_EQ(host.server.size(), 1u);
    // Extension sends only the user and the stored plan, 7.
    EXPECT_EQ(host.server[0], "SIGNUPEXTENDSESSION|" + CRLF + "USERNAME|BOB" + CRLF + "PLANID|7");
    // The hide timer is armed; its tick hides the window and disarms it.
    EXPECT_TRUE(wizard->view().hideTimer);
    wizard->Timer_HideTimer();
    EXPECT_FALSE(wizard->view().windowVisible);
    EXPECT_FALSE(wizard->view().hideTimer);
}

TEST_F(WizardTest, StoredCardIsDroppedAfterItsTimeLimit)
{
    signUpTo2();
    wizard->Button_SignUpNextClick();
    payByCard();
    ASSERT_TRUE(wizard->orderPaid(queue->orders().front()));
    // The fake clock is in milliseconds: 12 hours and 1 ms after the sale.
    now += 12LL * 3600 * 1000 + 1;
    // The tick drops the stored card, so the extension below queues nothing.
    wizard->Timer_DeactivateTimer();
    EXPECT_TRUE(wizard->storedPayment().CardNumber.isEmpty());
    wizard->ShowPaymentFromMenu("Extend", "", "", "", "", "Cancel", "", "", "BOB");
    wizard->input().CVV10 = "321";
    const size_t before = queue->orders().size();
    wizard->Button_CVVSubmitClick();
    EXPECT_EQ(queue->orders().size(), before);
}

TEST_F(WizardTest, IdleCancelNeedsAUserNameInTheField)
{
    signUpTo2();
    wizard->Button_SignUpNextClick();
    payByCard();
    ASSERT_EQ(queue->orders().size(), 1u);
    // The user-name field was cleared by nothing: step 3 keeps it.
    wizard->input().SignupUsername = "BOB";
    // The test's idle value, in seconds, which the tick reads.
    idle = 60;
    wizard->Timer_DeactivateTimer();
    // The cancel needs strictly more than 60 idle seconds.
    EXPECT_TRUE(wizard->view().windowVisible) << "60 s is not more than 60";
    idle = 61;
    wizard->Timer_DeactivateTimer();
    // At 61 s the window hides, the sale's order is removed and the wizard returns to step 1.
    EXPECT_FALSE(wizard->view().windowVisible);
    EXPECT_TRUE(queue->orders().empty()) << "the idle cancel removes the sale's waiting order";
    EXPECT_EQ(wizard->WizardStep(), 1);

    // Steps 10 and 11 have an empty user-name field: never cancelled.
    wizard->ShowPaymentRefillFromMenu("", "", "BOB");
    wizard->Timer_DeactivateTimer();
    EXPECT_TRUE(wizard->view().windowVisible);
    EXPECT_EQ(wizard->WizardStep(), 11);

    // Hidden with a name in the field: cancelled all the same.
    wizard->Button_CancelClick();
    // Hidden, yet a name in the field is still cancelled and cleared.
    wizard->input().SignupUsername = "ANN";
    wizard->Timer_DeactivateTimer();
    EXPECT_TRUE(wizard->fields().SignupUsername.isEmpty());
}

TEST_F(WizardTest, UsernameCheckTimesOut)
{
    wizard->ShowSignUp();
    wizard->input().SignupUsername = "BOB";
    wizard->input().SignupPassword = wizard->input().SignupPassConfirm = "PW";
    wizard->Button_SignUpNextClick();
    // 29999 ms after the check it still waits; at 30000 ms the tick reports no answer.
    now += 29999;
    wizard->Timer_DeactivateTimer();
    EXPECT_EQ(wizard->view().status, text::kPleaseWait);
    now += 1;
    wizard->Timer_DeactivateTimer();
    EXPECT_EQ(wizard->view().status, text::kNoAnswer);
    // Next then sends the same check a second time.
    wizard->Button_SignUpNextClick();
    EXPECT_EQ(host.server.size(), 2u) << "Next sends the check again";
}

TEST_F(WizardTest, RepliesAndPeerTexts)
{
    signUpTo2();
    // The rejection text is shown verbatim and as plain text, and the sign-up restarts at step 1
    // without its name.
    wizard->RejectCard("<img src=x>Card refused");
    EXPECT_EQ(wizard->view().status, "<img src=x>Card refused");
    EXPECT_TRUE(wizard->view().statusPlain);
    EXPECT_TRUE(wizard->SignupUsername().isEmpty());
    EXPECT_EQ(wizard->WizardStep(), 1);

    wizard->input().SignupUsername = "BOB";
    wizard->input().SignupPassword = wizard->input().SignupPassConfirm = "PW";
    wizard->Button_SignUpNextClick();
    // RejectUsername uses the wizard's own text, so statusPlain is false, and the name field is
    // emptied.
    wizard->RejectUsername();
    EXPECT_EQ(wizard->view().status, text::kUsernameTaken);
    EXPECT_TRUE(wizard->fields().SignupUsername.isEmpty());
    EXPECT_FALSE(wizard->view().statusPlain);
}

TEST_F(WizardTest, PayPalSignUpQueuesOneOrderAndACancelFreesTheSale)
{
    host.payPal = true;
    signUpTo2();
    wizard->Button_SignUpNextClick();
    // Step 4 opens in the wide window.
    EXPECT_EQ(wizard->WizardStep(), 4);
    EXPECT_EQ(wizard->view().width, kWideWidth);
    EXPECT_EQ(wizard->view().status, text::kPayPal);
    // One order for plan 7 at 1250 cents and no card number.
    ASSERT_EQ(queue->orders().size(), 1u);
    orders::Order* o = queue->find(queue->orders().front().id);
    EXPECT_EQ(o->PricePlan, 7);
    EXPECT_EQ(o->Total, 1250);
    EXPECT_TRUE(o->CCNumber.isEmpty());
    o->Status = orders::kWaitingPayPal;   // what the queue's tick does

    // PayPal's page cancelled: step 9 with the refusal, the order gone.
    wizard->cancelled(*o, "SORRY!");
    EXPECT_EQ(wizard->WizardStep(), 9);
    EXPECT_EQ(wizard->view().processingStatus, "SORRY!");
    EXPECT_TRUE(queue->orders().empty());

    // A confirmation on its way keeps its order through Cancel.
    wizard->Button_CancelClick();
    signUpTo2();
    wizard->Button_SignUpNextClick();
    ASSERT_EQ(queue->orders().size(), 1u);
    o = queue->find(queue->orders().front().id);
    o->Status = orders::kWaitingPayPal;
    // A charge in progress keeps the order through Cancel.
    o->Charging = true;
    wizard->Button_CancelClick();
    ASSERT_EQ(queue->orders().size(), 1u);
    o->Charging = false;
    const orders::Order paid = *o;
    // Its later payment reopens the window at step 9 and creates the account.
    EXPECT_TRUE(wizard->paid(paid));
    EXPECT_TRUE(wizard->view().windowVisible);
    EXPECT_EQ(wizard->WizardStep(), 9);
    // No card step: the card and address lines go out empty.
    EXPECT_EQ(host.server.back(), "SIGNUPCREATEACCOUNT|" + CRLF + "USERNAME|BOB" + CRLF + "PASSWORD|SECRET" + CRLF +
                                      "FIRSTNAME|" + CRLF + "LASTNAME|" + CRLF + "CCTYPE|0" + CRLF + "CCNUMBER|" +
                                      CRLF + "CCExpM|" + CRLF + "CCExpY|" + CRLF + "ADDRESS|" + CRLF + "CITY|" +
                                      CRLF + "POSTALCODE|" + CRLF + "STATE|" + CRLF + "COUNTRY|" + CRLF + "PLANID|7");
}

TEST_F(WizardTest, ShowSignUpKeepsASignUpInProgress)
{
    signUpTo2();
    wizard->input().SignupUsername = "BOB";
    // A sign-up already at step 2 is kept, not restarted.
    wizard->ShowSignUp();
    EXPECT_EQ(wizard->WizardStep(), 2);
    EXPECT_FALSE(wizard->ExtendMode());
    wizard->Button_CancelClick();
    // After a menu request, ShowSignUp starts again at step 1 with Next visible.
    wizard->ShowPaymentFromMenu("T", "", "", "", "", "Cancel", "", "", "BOB");
    EXPECT_FALSE(wizard->view().nextVisible);
    wizard->ShowSignUp();
    EXPECT_EQ(wizard->WizardStep(), 1);
    EXPECT_TRUE(wizard->view().nextVisible) << "a new sign-up can go on";
    EXPECT_EQ(wizard->view().shownPanel(), 1);
}

TEST_F(WizardTest, OnlyTheAnswerToTheSalesCheckIsTaken)
{
    // A late or repeated "name taken" while the card step shows.
    signUpTo2();
    wizard->Button_SignUpNextClick();
    ASSERT_EQ(wizard->WizardStep(), 3);
    // During step 3 a name rejection is ignored: name and status stay.
    wizard->RejectUsername();
    EXPECT_EQ(wizard->SignupUsername(), "BOB");
    EXPECT_EQ(wizard->view().status, text::kCard);
    payByCard();
    ASSERT_EQ(queue->orders().size(), 1u);
    EXPECT_EQ(queue->orders().front().Account, "BOB");

    // "Available" after Cancel: the window stays hidden at step 1.
    wizard->Button_CancelClick();
    const size_t sent = host.server.size();
    // After Cancel, an "available" reply builds no list and does not show the window.
    wizard->ShowPricePlans(planReply({"0070000001250Two hours"}));
    EXPECT_FALSE(wizard->view().windowVisible);
    EXPECT_EQ(wizard->WizardStep(), 1);
    EXPECT_TRUE(wizard->view().plans.empty());
    wizard->Button_SignUpNextClick();
    EXPECT_EQ(host.server.size(), sent) << "nothing to pay for, nothing sent";

    // A reply that names another user than the one checked.
    wizard->ShowSignUp();
    wizard->input().SignupUsername = "ANN";
    wizard->input().SignupPassword = wizard->input().SignupPassConfirm = "PW";
    wizard->Button_SignUpNextClick();
    Lines other = planReply({"0070000001250Two hours"});
    other.push_back("USERNAME|VICTIM");
    // A reply naming a user other than the one checked is ignored.
    wizard->ShowPricePlans(other);
    EXPECT_EQ(wizard->WizardStep(), 1);
    // The reply's name matches "ANN" without regard to case and is taken.
    other.back() = "USERNAME|ann";
    wizard->ShowPricePlans(other);
    EXPECT_EQ(wizard->WizardStep(), 2) << "its own answer is taken";

    // The same answer again after a finished sale and its login.
    host.payPal = true;
    wizard->Button_SignUpNextClick();
    // ANN's PayPal order is the only one; BOB's went at Cancel.
    ASSERT_EQ(queue->orders().size(), 1u) << "BOB's order went at Cancel";
    orders::Order* o = queue->find(queue->orders().back().id);
    o->Status = orders::kWaitingPayPal;
    ASSERT_TRUE(wizard->paid(*o));
    queue->CancelSession(o->Session);
    wizard->Button_SignUpNextClick();   // Login
    // Login carries the password typed for ANN.
    ASSERT_EQ(lines(host.windows.back().second).at(15), "PASSWORD|PW");
    const size_t orders = queue->orders().size();
    // The same reply again after the login starts nothing: no order, no window, no second login.
    wizard->ShowPricePlans(other);
    wizard->Button_SignUpNextClick();
    wizard->Button_SignUpNextClick();
    EXPECT_EQ(queue->orders().size(), orders);
    EXPECT_FALSE(wizard->view().windowVisible);
    EXPECT_EQ(host.windows.size(), 1u) << "no second login";
}

TEST_F(WizardTest, AnUnknownOutcomeEndsTheSale)
{
    signUpTo2();
    wizard->Button_SignUpNextClick();
    wizard->input().ShowCCNumber = true;
    payByCard();
    ASSERT_EQ(queue->orders().size(), 1u);
    // What the queue reports when the charge went out and no answer came.
    orders::Order order = queue->orders().front();
    // Both the queue's copy and the local copy get the unknown-outcome status before the report.
    queue->find(order.id)->Status = order.Status = orders::kOutcomeUnknown;
    wizard->orderEnded(order, orders::kUnknownOutcomeText);
    EXPECT_EQ(wizard->WizardStep(), 9);
    EXPECT_EQ(wizard->view().processingStatus, orders::kUnknownOutcomeText);
    // The sale ends on step 9: Next hidden, card fields and stored card cleared, Show unticked.
    EXPECT_FALSE(wizard->view().nextVisible) << "the card step is not offered again";
    EXPECT_TRUE(wizard->view().cancelVisible);
    EXPECT_TRUE(wizard->fields().CCNumber.isEmpty());
    EXPECT_TRUE(wizard->fields().CCCVV2.isEmpty());
    EXPECT_FALSE(wizard->fields().ShowCCNumber);
    EXPECT_FALSE(wizard->storedPayment().hasCard());
    // host.drops grows at least once as the sale ends.
    EXPECT_GE(host.drops, 1);
    wizard->Button_SignUpNextClick();
    EXPECT_EQ(queue->orders().size(), 1u) << "no second order";

    // A declined charge leaves the card step for a correction.
    wizard->Button_CancelClick();
    signUpTo2();
    wizard->Button_SignUpNextClick();
    payByCard();
    order = queue->orders().back();
    queue->find(order.id)->Status = order.Status = orders::kFailed;
    // A declined charge returns to step 3 with the decline text so the card can be corrected.
    wizard->orderEnded(order, orders::kDeclinedText);
    EXPECT_EQ(wizard->WizardStep(), 3);
    EXPECT_EQ(wizard->view().status, orders::kDeclinedText);
}

TEST_F(WizardTest, EveryEnvelopeOfASaleFitsBeforeItsCharge)
{
    const QString huge(40000, u'A');
    // Step 1 takes what the order and the café server's messages take.
    struct Case {
        QString user, password;
        const char* status;
    } cases[] = {
        {QString(kMaxUsername + 1, u'B'), "PW", text::kTooLong},
        {"BOB", QString(kMaxPassword + 1, u'P'), text::kTooLong},
        {QString(kMaxUsername, u'B'), QString(kMaxPassword, u'P'), text::kPleaseWait},
    };
    for (const Case& c : cases) {
        wizard->SignupResetFields();
        wizard->input().SignupUsername = c.user;
        wizard->input().SignupPassword = wizard->input().SignupPassConfirm = c.password;
        wizard->Button_SignUpNextClick();
        EXPECT_EQ(wizard->view().status, c.status);
    }
    // Card fields too big for the account's envelope: nothing is charged.
    wizard->Button_CancelClick();
    signUpTo2();
    wizard->Button_SignUpNextClick();
    // A 40000-character address and city make the account's payload too long, so no order is
    // queued.
    payByCard("01", "31", [&](Fields& f) { f.Address = f.City = huge; });
    EXPECT_TRUE(queue->orders().empty());
    EXPECT_EQ(wizard->view().status, text::kTooLong);

    // Paid, and the café server's window does not take the request: not
    // fulfilled, and the customer is told.
    wizard->input().Address = "1 Main St";
    wizard->input().City = "Springfield";
    wizard->Button_SignUpNextClick();
    ASSERT_EQ(queue->orders().size(), 1u);
    // The host now refuses delivery of the create request, so the paid order is reported as not
    // fulfilled.
    host.deliver = false;
    EXPECT_FALSE(wizard->orderPaid(queue->orders().front()));
    EXPECT_EQ(wizard->WizardStep(), 9);
    EXPECT_TRUE(wizard->view().processingStatus.startsWith("ERROR!"));
    EXPECT_FALSE(wizard->view().nextVisible) << "no login into an account that was not made";
}

TEST_F(WizardTest, ALaterRequestStartsClean)
{
    // The menu program asks while the login program's request waits.
    host.duringDelay = [this] { wizard->ShowPaymentFromMenu("Extend", "", "", "", "", "Cancel", "", "", "BOB"); };
    wizard->ShowSignUp();
    EXPECT_TRUE(wizard->ExtendMode());
    EXPECT_EQ(wizard->WizardStep(), 10);
    // The later request wins: the wizard ends on the extension step.
    EXPECT_EQ(wizard->view().shownPanel(), 10) << "the later request is served, not overwritten";
    EXPECT_FALSE(wizard->view().nextVisible);

    // And the other way round.
    host.duringDelay = [this] { wizard->ShowSignUp(); };
    wizard->ShowPaymentFromMenu("Extend", "", "", "", "", "Cancel", "", "", "BOB");
    EXPECT_FALSE(wizard->ExtendMode());
    EXPECT_EQ(wizard->WizardStep(), 1);
    EXPECT_EQ(wizard->view().shownPanel(), 1);
    EXPECT_TRUE(wizard->view().nextVisible);

    // A PayPal sign-up's order does not outlive a later request, so the same
    // name can pay after Cancel.
    host.payPal = true;
    signUpTo2();
    wizard->Button_SignUpNextClick();
    ASSERT_EQ(queue->orders().size(), 1u);
    queue->find(queue->orders().front().id)->Status = orders::kWaitingPayPal;
    // A later refill request removes the sign-up's waiting PayPal order.
    wizard->ShowPaymentRefillFromMenu("", "", "ANN");
    // Either not in extend mode, or on step 11.
    EXPECT_FALSE(wizard->ExtendMode() && wizard->WizardStep() != 11);
    EXPECT_TRUE(queue->orders().empty()) << "the sign-up's order went with it";
    wizard->Button_CancelClick();
    signUpTo2();
    wizard->Button_SignUpNextClick();
    // The same name can then start a new PayPal sale with one order.
    EXPECT_EQ(queue->orders().size(), 1u);
    EXPECT_EQ(wizard->view().status, text::kPayPal);
    // Cancel in extend mode still withdraws the sign-up's checkout.
    queue->find(queue->orders().front().id)->Status = orders::kWaitingPayPal;
    // Extend mode from a request during the wait; Cancel still removes the sign-up's order.
    host.duringDelay = [this] { wizard->ShowPaymentFromMenu("Extend", "", "", "", "", "Cancel", "", "", "BOB"); };
    wizard->ShowSignUp();
    wizard->Button_CancelClick();
    EXPECT_TRUE(queue->orders().empty());
}

// ToWire gives one byte per character; characters without a byte become '?'. Sendable is false for
// those and for control characters such as tab and U+0085, even when they have a byte. For every
// sendable case FromWire restores the text exactly.
TEST(WireText, IsSingleByteWindows1252)
{
    struct Case {
        const char16_t* text;
        std::string wire;
        bool sendable;
    } cases[] = {
        {u"JOSÉ", "JOS\xC9", true},
        {u"£12.50", "\xA3" "12.50", true},
        {u"€ – “x”", "\x80 \x96 \x93x\x94", true},
        {u"ÿŸ", "\xFF\x9F", true},
        {u"łódź", "?\xF3" "d?", false},
        {u"日本", "??", false},
        {u"A\tB", "A\tB", false},
        {u"A\u0085B", "A?B", false},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(ToWire(text), c.wire);
        EXPECT_EQ(Sendable(text), c.sendable);
        if (c.sendable) {
            EXPECT_EQ(FromWire(c.wire), text);
        }
    }
    // Bytes without a character of their own read as the control character
    // of the same number.
    EXPECT_EQ(FromWire("\x81\x8D"), QString::fromUtf16(u"\u0081\u008D"));
}

TEST_F(WizardTest, PeersGetAndGiveSingleByteText)
{
    signUpTo2(QString::fromUtf16(u"JOSÉ"));
    // É goes out as one byte.
    EXPECT_EQ(host.server.at(0), "SIGNUPCHECKUSERNAME|" + CRLF + "USERNAME|JOS\xC9");
    // The café server's pound sign.
    Lines reply = planReply({"0070000001250Two hours"});
    reply[1] = "CURRENCY|\xA3";
    askAgain(reply);
    EXPECT_EQ(wizard->PlanPriceText(), QString::fromUtf16(u"£12.50"));
    // Line 9 of an envelope counts the characters sent.
    host.payPal = true;
    wizard->Button_SignUpNextClick();
    orders::Order* o = queue->find(queue->orders().front().id);
    o->Status = orders::kWaitingPayPal;
    ASSERT_TRUE(wizard->paid(*o));
    wizard->Button_SignUpNextClick();
    const auto env = lines(host.windows.back().second);
    ASSERT_EQ(env.size(), 17u);
    EXPECT_EQ(env[14], "USERNAME|JOS\xC9");
    // The payload runs from CLIENTLOGIN| to the envelope's end.
    const std::string body = host.windows.back().second.substr(host.windows.back().second.find("CLIENTLOGIN|"));
    EXPECT_EQ(env[8], std::to_string(body.size() - 2)) << "the payload without its final CR LF";
    // A menu program's title in single-byte text.
    host.payPal = false;
    // The menu program's single-byte title is shown decoded.
    wizard->ShowPaymentFromMenu("Verl\xE4ngern", "", "", "", "", "Cancel", "", "", "");
    EXPECT_EQ(wizard->view().status, QString::fromUtf16(u"Verlängern"));
    // What cannot be sent is refused at step 1.
    wizard->Button_CancelClick();
    wizard->ShowSignUp();
    const size_t sent = host.server.size();
    // Ł has no single byte, so step 1 refuses the name and sends nothing.
    wizard->input().SignupUsername = QString::fromUtf16(u"ŁUKASZ");
    wizard->input().SignupPassword = wizard->input().SignupPassConfirm = "PW";
    wizard->Button_SignUpNextClick();
    EXPECT_EQ(wizard->view().status, text::kUnusable);
    EXPECT_EQ(host.server.size(), sent);
}

} // namespace

int main(int argc, char** argv)
{
    // The Qt application object exists for the whole run, before any test creates Qt objects.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
