// The sign-up and payment wizard on the terminal's real parts, for end-to-end
// tests: the back-office window with its order queue, gateway records and
// payment journal, the window messages on a private runtime folder with
// winmsg-peer playing the core program ("BRWCore") and winmsg-send the café
// programs, fake-payment-peer standing for the payment service, and the
// wizard's window with the real payment browser. The customer types into the
// wizard's real widgets.
#pragma once

#include "backoffice_fixture.h"

#include "kiostar/browser/pay_browser.h"
#include "kiostar/browser/pay_wb.h"
#include "kiostar/gateways/gateways.h"
#include "kiostar/messages.h"
#include "kiostar/program/commands.h"
#include "kiostar/program/globals.h"
#include "kiostar/settings.h"
#include "kiostar/wizard/form_pay.h"
#include "kiostar/xml_config.h"

#include "kv/test/certs.h"
#include "kv/test/qt_app.h"
#include "kv/test/qt_wait.h"
#include "kv/winmsg.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>

namespace kiostar::test {

/// The program's application, deleted (and with it the browser engine shut
/// down) once every test has run.
inline QApplication& wizardApp()
{
    // The wizard's payment browser is the real one.
    return kv::test::programApplication("wizard_e2e_test", [] {
        PrepareBrowserEngine();
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    });
}


class WizardFixture : public ::testing::Test {
protected:
    /// Starts fake-payment-peer with @p peerArgs (after its certificate; its
    /// lines go to payment.log), the core program, the configuration that
    /// @p configure writes (given the peer's address, ending with '/'), the
    /// back-office window with @p primary as gateway record 1, and the
    /// wizard's window receiving the window messages.
    void startTerminal(const std::vector<std::string>& peerArgs,
                       const std::function<void(TXMLConfig&, const std::string& peerUrl)>& configure,
                       const GatewayRecord& primary)
    {
        wizardApp();
        msg = b.dir.file("msg");
        std::filesystem::create_directories(msg);
        ::chmod(msg.c_str(), 0700);
        kv::winmsg::setRuntimeFolder(msg);

        if (!ca.create(b.dir.path()))
            KV_SERVICE_UNAVAILABLE("openssl: " + ca.error());
        const auto cert = ca.issueServer("127.0.0.1");
        ASSERT_TRUE(cert.ok()) << ca.error();
        kv::test::ChildProcess::Options o;
        o.stdoutFile = b.dir.file("payment.log");
        std::vector<std::string> args = {tool("fake-payment-peer"), "--cert", cert.certPath, "--key", cert.keyPath};
        args.insert(args.end(), peerArgs.begin(), peerArgs.end());
        ASSERT_TRUE(gateway.start(args, o)) << gateway.error();
        std::string url;
        ASSERT_TRUE(kv::test::waitFor([&] {
            const std::string log = paymentLog();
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
            config.WriteString("payment", "ca-file", ca.caCertPath());
            configure(config, url);
            ASSERT_TRUE(config.Save()) << config.saveError();
        }
        ASSERT_TRUE(b.create());
        StandAlone = false; // a café program runs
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

    /// The login program asks for a sign-up; BOB with the password S3CRET
    /// passes step 1, and the café server offers two plans (the first, id 7,
    /// "Two hours" for $12.50, is selected): the wizard is at step 2.
    void signUpToPlans()
    {
        sendFrom("BRWLogin", "COMMANDFROMLOGIN\r\nSHOWPAYSCREEN|");
        ASSERT_TRUE(until([&] { return form->isVisible(); }));
        type("Edit_SignupUsername", "bob");
        type("Edit_SignupPassword", "s3cret");
        type("Edit_SignupPassConfirm", "s3cret");
        click("Button_SignUpNext");
        ASSERT_TRUE(until([&] { return coreLog().find("SIGNUPCHECKUSERNAME|\\r\\nUSERNAME|BOB") != std::string::npos; }))
            << coreLog();
        sendFrom("BRWCore", BuildEnvelope("USERNAMEAVAILABLE|\r\nCURRENCY|$\r\nPRICEPLANS|2\r\n1|0070000001250Two hours"
                                          "\r\n2|0120000000500Half an hour",
                                          "BRWServer"));
        ASSERT_TRUE(until([&] { return form->wizard().WizardStep() == 2; }));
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
    std::string paymentLog() { return kv::test::slurp(b.dir.file("payment.log")); }
    QString status() { return control<QLabel>("Label_Status")->text(); }

    BackOffice b;
    std::string msg;
    kv::test::TestCA ca;
    kv::test::ChildProcess gateway, core;
    wizard::TForm_Pay* form = nullptr;
    std::unique_ptr<FormCommands> commands;
    std::unique_ptr<CopyDataReceiver> receiver;
};

} // namespace kiostar::test
