// The sign-up and payment wizard on the terminal's real parts: the back-office
// window with its order queue, gateway records and payment journal, the
// window messages on a private runtime folder with winmsg-peer playing the
// core program ("BRWCore"), the café programs' requests sent with
// winmsg-send, and fake-payment-peer as the card gateway. The customer types
// into the wizard's real widgets. Charges are counted at the gateway.

#include "backoffice_fixture.h"

#include "kiostar/browser/pay_browser.h"
#include "kiostar/browser/pay_wb.h"
#include "kiostar/gateways/gateways.h"
#include "kiostar/messages.h"
#include "kiostar/orders/order_queue.h"
#include "kiostar/program/commands.h"
#include "kiostar/program/globals.h"
#include "kiostar/settings.h"
#include "kiostar/wizard/form_pay.h"
#include "kiostar/xml_config.h"

#include "kv/test/certs.h"
#include "kv/test/qt_wait.h"
#include "kv/winmsg.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <sys/stat.h>

using namespace kiostar;
using kiostar::test::BackOffice;

namespace {

QApplication& app()
{
    // The wizard's payment browser is the real one.
    PrepareBrowserEngine();
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    static int argc = 1;
    static char name[] = "wizard_e2e_test";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class WizardEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        msg = b.dir.file("msg");
        std::filesystem::create_directories(msg);
        ::chmod(msg.c_str(), 0700);
        kv::winmsg::setRuntimeFolder(msg);

        if (!ca.create(b.dir.path()))
            KV_SERVICE_UNAVAILABLE("openssl: " + ca.error());
        const auto cert = ca.issueServer("127.0.0.1");
        ASSERT_TRUE(cert.ok()) << ca.error();
        kv::test::ChildProcess::Options o;
        o.stdoutFile = b.dir.file("gateway.log");
        ASSERT_TRUE(gateway.start({tool("fake-payment-peer"), "--cert", cert.certPath, "--key", cert.keyPath,
                                   "--answer", "approve"},
                                  o))
            << gateway.error();
        std::string url;
        ASSERT_TRUE(kv::test::waitFor([&] {
            const std::string log = kv::test::slurp(b.dir.file("gateway.log"));
            const size_t at = log.find("listening on ");
            const size_t end = log.find('\n', at);
            if (at == std::string::npos || end == std::string::npos)
                return false;
            url = log.substr(at + 13, end - at - 13);
            return true;
        }));
        ASSERT_TRUE(core.start({tool("winmsg-peer"), "--dir", msg, "--log", b.dir.file("core.log"), "BRWCore"}));
        ASSERT_TRUE(kv::test::waitFor([] { return WindowExists(kCoreWindow); }));

        QDir().mkpath(b.folder() + "XML");
        const std::string configPath = b.file("XML/Kiostar_cfg.xml");
        ASSERT_TRUE(WriteDefaultConfigIfMissing(configPath));
        {
            TXMLConfig config(configPath, kDefaultConfigText);
            config.WriteString("payment", "nvp-gateway", url + "transact.dll");
            config.WriteString("payment", "ca-file", ca.caCertPath());
            ASSERT_TRUE(config.Save()) << config.saveError();
        }
        ASSERT_TRUE(b.create());
        StandAlone = false;   // a café program runs
        GatewayRecord primary;
        primary.GatewayNumber = 1;
        primary.GatewayID = 2;
        primary.Username = "an-login";
        primary.Password = "tr4ns+key";
        primary.CurrencyCode = "USD";
        primary.GatewayEnabled = true;
        ASSERT_TRUE(b.parts->Gateways()->saveRecord(primary).isEmpty());

        b.parts->CreateWizardWindow();
        form = b.parts->wizardWindow();
        ASSERT_NE(form, nullptr);
        ASSERT_NE(form->findChild<PayBrowser*>("WB_Pay"), nullptr) << "the real payment browser";
        commands = std::make_unique<FormCommands>(*b.form, b.parts->wizardCommands());
        receiver = std::make_unique<CopyDataReceiver>(*commands);
        ASSERT_TRUE(receiver->open()) << receiver->error();
    }

    void TearDown() override
    {
        receiver.reset();
        core.stop();
        gateway.stop();
        kv::winmsg::setRuntimeFolder({});
        StandAlone = true;
    }

    static std::string tool(const char* name) { return kv::test::binDir() + "/" + name; }

    /// A companion program's message to the terminal, while the terminal's
    /// event loop runs (the send waits for its receipt).
    void sendFrom(const char* sender, const std::string& text)
    {
        kv::test::ChildProcess send;
        ASSERT_TRUE(send.start({tool("winmsg-send"), "--dir", msg, "--from", sender, "--nul", "--timeout-ms", "5000",
                                kTerminalWindow, text}));
        int status = -1;
        ASSERT_TRUE(kv::test::runEventsUntil([&] { return !send.running(); }, 20000));
        status = send.wait(std::chrono::seconds(1));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not delivered: " << status;
    }

    template <typename T = QWidget>
    T* control(const char* name)
    {
        return form->findChild<T*>(QString::fromLatin1(name));
    }
    void type(const char* name, const QString& text)
    {
        auto* e = control<QLineEdit>(name);
        e->clear();
        QTest::keyClicks(e, text);
    }
    void click(const char* name) { QTest::mouseClick(control(name), Qt::LeftButton); }
    bool until(const std::function<bool()>& cond, int ms = 30000) { return kv::test::runEventsUntil(cond, ms); }
    std::string coreLog() { return kv::test::slurp(b.dir.file("core.log")); }
    size_t charges() { return count(kv::test::slurp(b.dir.file("gateway.log")), "POST "); }
    QString status() { return control<QLabel>("Label_Status")->text(); }

    BackOffice b;
    std::string msg;
    kv::test::TestCA ca;
    kv::test::ChildProcess gateway, core;
    wizard::TForm_Pay* form = nullptr;
    std::unique_ptr<FormCommands> commands;
    std::unique_ptr<CopyDataReceiver> receiver;
};

TEST_F(WizardEndToEnd, CardSignUpThenExtensionsWithTheStoredCard)
{
    // The login program asks for a sign-up.
    sendFrom("BRWLogin", "COMMANDFROMLOGIN\r\nSHOWPAYSCREEN|");
    ASSERT_TRUE(until([&] { return form->isVisible(); }));
    type("Edit_SignupUsername", "bob");
    type("Edit_SignupPassword", "s3cret");
    type("Edit_SignupPassConfirm", "s3cret");
    click("Button_SignUpNext");
    ASSERT_TRUE(until([&] { return coreLog().find("SIGNUPCHECKUSERNAME|\\r\\nUSERNAME|BOB") != std::string::npos; }))
        << coreLog();

    // The café server offers its plans.
    sendFrom("BRWCore", BuildEnvelope("USERNAMEAVAILABLE|\r\nCURRENCY|$\r\nPRICEPLANS|2\r\n1|0070000001250Two hours"
                                      "\r\n2|0120000000500Half an hour",
                                      "BRWServer"));
    ASSERT_TRUE(until([&] { return form->wizard().WizardStep() == 2; }));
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
    EXPECT_EQ(count(afterSignUp, "SIGNUPCREATEACCOUNT|"), 1u) << afterSignUp;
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
    EXPECT_EQ(count(coreLog(), "SIGNUPCREATEACCOUNT|"), 1u);

    const std::string journal = kv::test::slurp(b.file("Data/PaymentJournal.log"));
    EXPECT_EQ(count(journal, " fulfilled "), 2u) << journal;
    EXPECT_EQ(journal.find("4111111111111111"), std::string::npos);
}

TEST_F(WizardEndToEnd, StandAloneTerminalIgnoresTheCafeRequests)
{
    StandAlone = true;
    sendFrom("BRWLogin", "COMMANDFROMLOGIN\r\nSHOWPAYSCREEN|");
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->isVisible());
}

} // namespace
