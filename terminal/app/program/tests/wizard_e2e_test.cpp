// The sign-up and payment wizard on the terminal's real parts: the back-office
// window with its order queue, gateway records and payment journal, the
// window messages on a private runtime folder with winmsg-peer playing the
// core program ("BRWCore"), the café programs' requests sent with
// winmsg-send, and fake-payment-peer as the card gateway. The customer types
// into the wizard's real widgets. Charges are counted at the gateway.

#include "wizard_e2e_fixture.h"

#include "kiostar/orders/order_queue.h"

#include <QPushButton>

using namespace kiostar;

namespace {

class WizardEndToEnd : public kiostar::test::WizardFixture {
protected:
    /// How fake-payment-peer answers every charge.
    virtual const char* answer() const { return "approve"; }

    void SetUp() override
    {
        GatewayRecord primary;
        primary.GatewayNumber = 1;
        primary.GatewayID = 2;
        primary.Username = "an-login";
        primary.Password = "tr4ns+key";
        primary.CurrencyCode = "USD";
        primary.GatewayEnabled = true;
        startTerminal({"--answer", answer()},
                      [](TXMLConfig& config, const std::string& url) {
                          config.WriteString("payment", "nvp-gateway", url + "transact.dll");
                      },
                      primary);
    }

    size_t charges() { return kv::test::occurrences(paymentLog(), "POST "); }

    /// A valid card at step 3, then Next.
    void enterCard()
    {
        ASSERT_EQ(form->wizard().WizardStep(), 3);
        type("Edit_FirstName", "Ann");
        type("Edit_LastName", "Lee");
        type("Edit_CCNumber", "4111111111111111");
        type("Edit_CCExpM", "03");
        type("Edit_CCExpY", "31");
        type("Edit_CCCVV2", "123");
        click("Button_SignUpNext");
    }
};

/// A gateway whose answer cannot be read: the outcome of each charge is
/// unknown.
class WizardUnknownOutcome : public WizardEndToEnd {
protected:
    const char* answer() const override { return "garbled"; }
};

TEST_F(WizardEndToEnd, CardSignUpThenExtensionsWithTheStoredCard)
{
    // The login program asks for a sign-up; the café server offers its plans.
    ASSERT_NO_FATAL_FAILURE(signUpToPlans());
    click("Button_SignUpNext");
    ASSERT_EQ(form->wizard().WizardStep(), 3);
    type("Edit_FirstName", "Ann");
    type("Edit_LastName", "Lee");
    type("Edit_CCNumber", "4111111111111111");
    type("Edit_CCExpM", "03");
    type("Edit_CCExpY", "31");
    type("Edit_CCCVV2", "123");
    type("Edit_City", "Springfield");
    click("Button_SignUpNext");
    click("Button_SignUpNext");   // impatient: still one order
    ASSERT_TRUE(until([&] { return form->wizard().WizardStep() == 9; })) << status().toStdString();
    // winmsg-peer writes its log line after the receipt.
    ASSERT_TRUE(until([&] { return coreLog().find("SIGNUPCREATEACCOUNT|") != std::string::npos; })) << coreLog();
    EXPECT_EQ(charges(), 1u);
    const std::string afterSignUp = coreLog();
    EXPECT_EQ(kv::test::occurrences(afterSignUp, "SIGNUPCREATEACCOUNT|"), 1u) << afterSignUp;
    EXPECT_NE(afterSignUp.find("USERNAME|BOB\\r\\nPASSWORD|S3CRET\\r\\nFIRSTNAME|Ann"), std::string::npos);
    EXPECT_NE(afterSignUp.find("CCExpM|3\\r\\nCCExpY|31"), std::string::npos);
    EXPECT_NE(afterSignUp.find("PLANID|7"), std::string::npos);
    EXPECT_EQ(control<QPushButton>("Button_SignUpNext")->text(), "Login");
    EXPECT_TRUE(control<QLabel>("Label_ProcessingStatus")->text().startsWith("THANK YOU!"));

    click("Button_SignUpNext");
    ASSERT_TRUE(until([&] { return coreLog().find("CLIENTLOGIN|") != std::string::npos; }));
    EXPECT_NE(coreLog().find("PutClientIP\\r\\nBRWLogin\\r\\n"), std::string::npos) << "the login's sender";
    EXPECT_FALSE(form->isVisible());

    // The menu program asks for an extension of another account: nothing
    // is charged.
    sendFrom("BRWMenu", "COMMANDFROMMENU\r\nSHOWPAYSCREEN|\r\nTITLE|Extend your session\r\nDESCRIPTION|Your time "
                        "is up\r\nLABEL|Code\r\nLABEL2|on the back\r\nSUBMIT|Submit\r\nCANCEL|Cancel\r\nIP|10.0.0.7\r\n"
                        "MAC|AA-BB\r\nUSERNAME|EVE");
    ASSERT_TRUE(until([&] { return form->isVisible() && form->wizard().WizardStep() == 10; }));
    type("Edit_CVV10", "123");
    click("Button_CVVSubmit");
    EXPECT_EQ(status(), wizard::text::kNoStoredCard);
    EXPECT_TRUE(b.parts->orderQueue()->orders().empty());
    click("Button_Cancel");

    // For the account that paid: the stored card is charged once more and
    // the session extended with its plan.
    sendFrom("BRWMenu", "COMMANDFROMMENU\r\nSHOWPAYSCREEN|\r\nTITLE|Extend your session\r\nCANCEL|Cancel\r\n"
                        "USERNAME|BOB");
    ASSERT_TRUE(until([&] { return form->isVisible() && form->wizard().WizardStep() == 10; }));
    type("Edit_CVV10", "123");
    click("Button_CVVSubmit");
    ASSERT_TRUE(until([&] { return coreLog().find("SIGNUPEXTENDSESSION|") != std::string::npos; })) << coreLog();
    EXPECT_NE(coreLog().find("SIGNUPEXTENDSESSION|\\r\\nUSERNAME|BOB\\r\\nPLANID|7"), std::string::npos);
    EXPECT_EQ(charges(), 2u);
    ASSERT_TRUE(until([&] { return !form->isVisible(); })) << "hidden 2 s after the extension";
    EXPECT_EQ(kv::test::occurrences(coreLog(), "SIGNUPCREATEACCOUNT|"), 1u);

    const std::string journal = kv::test::slurp(b.file("Data/PaymentJournal.log"));
    EXPECT_EQ(kv::test::occurrences(journal, " fulfilled "), 2u) << journal;
    EXPECT_EQ(journal.find("4111111111111111"), std::string::npos);
}

TEST_F(WizardEndToEnd, LateCafeServerRepliesChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(signUpToPlans());
    click("Button_SignUpNext");
    // "Not available" again, late, while the card step shows.
    sendFrom("BRWCore", BuildEnvelope("USERNAMENOTAVAILABLE|", "BRWServer"));
    enterCard();
    ASSERT_TRUE(until([&] { return coreLog().find("SIGNUPCREATEACCOUNT|") != std::string::npos; })) << coreLog();
    EXPECT_EQ(charges(), 1u);
    EXPECT_NE(coreLog().find("SIGNUPCREATEACCOUNT|\\r\\nUSERNAME|BOB\\r\\nPASSWORD|S3CRET"), std::string::npos)
        << coreLog();
    click("Button_SignUpNext");   // Login
    ASSERT_TRUE(until([&] { return coreLog().find("CLIENTLOGIN|") != std::string::npos; }));

    // "Available" again after the sale, and after a Cancel: the window stays
    // hidden and nothing can be bought with it.
    sendFrom("BRWCore", BuildEnvelope("USERNAMEAVAILABLE|\r\nCURRENCY|$\r\nPRICEPLANS|1\r\n1|0070000001250Two hours",
                                      "BRWServer"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->wizard().WizardStep(), 1);
    EXPECT_EQ(kv::test::occurrences(coreLog(), "SIGNUPCREATEACCOUNT|"), 1u);
    EXPECT_EQ(kv::test::occurrences(coreLog(), "CLIENTLOGIN|"), 1u);
    EXPECT_EQ(charges(), 1u);
}

TEST_F(WizardEndToEnd, ALaterRequestIsServedWithItsOwnMode)
{
    // The login program asks, and once its sign-up is shown the menu program
    // asks for a refill.
    kv::test::ChildProcess login, menu;
    ASSERT_TRUE(login.start({tool("winmsg-send"), "--dir", msg, "--from", "BRWLogin", "--nul", "--timeout-ms", "5000",
                             kTerminalWindow, "COMMANDFROMLOGIN\r\nSHOWPAYSCREEN|"}));
    ASSERT_TRUE(until([&] { return form->isVisible() && form->wizard().WizardStep() == 1; }));
    ASSERT_TRUE(menu.start({tool("winmsg-send"), "--dir", msg, "--from", "BRWMenu", "--nul", "--timeout-ms", "5000",
                            kTerminalWindow,
                            "COMMANDFROMMENU\r\nSHOWPAYSCREENREFILL|\r\nIP|10.0.0.7\r\nMAC|AA\r\nUSERNAME|EVE"}));
    ASSERT_TRUE(until([&] { return !login.running() && !menu.running() && form->wizard().WizardStep() == 11; }));
    EXPECT_EQ(form->wizard().WizardStep(), 11);
    EXPECT_TRUE(form->wizard().ExtendMode());
    EXPECT_TRUE(control("Group_Step11")->isVisible());
    EXPECT_FALSE(control("Group_Step1")->isVisible());
    click("Button_Cancel");

    // A sign-up afterwards is a plain sign-up: paid once, its account made.
    ASSERT_NO_FATAL_FAILURE(signUpToPlans());
    EXPECT_FALSE(form->wizard().ExtendMode());
    click("Button_SignUpNext");
    enterCard();
    ASSERT_TRUE(until([&] { return coreLog().find("SIGNUPCREATEACCOUNT|") != std::string::npos; })) << coreLog();
    EXPECT_EQ(charges(), 1u);
}

TEST_F(WizardUnknownOutcome, TheSaleEndsAndIsNotChargedAgain)
{
    ASSERT_NO_FATAL_FAILURE(signUpToPlans());
    click("Button_SignUpNext");
    enterCard();
    ASSERT_TRUE(until([&] { return form->wizard().WizardStep() == 9; })) << status().toStdString();
    EXPECT_EQ(control<QLabel>("Label_ProcessingStatus")->text(), orders::kUnknownOutcomeText);
    EXPECT_FALSE(control("Button_SignUpNext")->isVisible());
    EXPECT_TRUE(control("Button_Cancel")->isVisible());
    EXPECT_TRUE(control<QLineEdit>("Edit_CCNumber")->text().isEmpty());
    EXPECT_TRUE(control<QLineEdit>("Edit_CCCVV2")->text().isEmpty());
    // The customer taps where Next was: nothing more is charged.
    QTest::mouseClick(control("panel_Bottom"), Qt::LeftButton, {}, QPoint(128, 25));
    form->wizard().Button_SignUpNextClick();
    until([] { return false; }, 500);
    EXPECT_EQ(charges(), 1u);
    EXPECT_EQ(coreLog().find("SIGNUPCREATEACCOUNT|"), std::string::npos);
    const std::string journal = kv::test::slurp(b.file("Data/PaymentJournal.log"));
    EXPECT_NE(journal.find("unknown"), std::string::npos) << journal;
}

TEST_F(WizardEndToEnd, StandAloneTerminalIgnoresTheCafeRequests)
{
    StandAlone = true;
    sendFrom("BRWLogin", "COMMANDFROMLOGIN\r\nSHOWPAYSCREEN|");
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->isVisible());
}

} // namespace
