// The wizard's payment browser on a private X server with the real browser
// engine, on pages served by the test itself: one server stands for PayPal
// (allowed through the hosts list as a whole origin, as the setting allows),
// one for the terminal's callback server, one for everywhere else. The
// rules' table runs without the engine.

#include "kiostar/browser/pay_browser.h"

#include "test_pages.h"

#include "kv/test/support.h"
#include "kv/test/xvfb.h"

#include <QDirIterator>
#include <QImage>
#include <QScreen>
#include <QPointer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEngineProfile>

#include <cstdlib>

using namespace kiostar;
using namespace kiostar::test;

TEST(PayBrowserRulesTest, AllowsOnlyPayPalHostsOverHttpsAndTheCallbackOrigin)
{
    PayBrowserRules rules;
    rules.payPalHosts = {"www.sandbox.paypal.com", " *.paypalobjects.com ", "http://127.0.0.1:8081"};
    rules.callbackOrigin = "http://10.0.0.5:83";
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://www.sandbox.paypal.com/cgi-bin/webscr?cmd=_express-checkout&token=EC-1", true},
        {"https://WWW.Sandbox.PayPal.com/", true},
        {"https://www.sandbox.paypal.com:443/", true},
        {"http://www.sandbox.paypal.com/", false},       // plain http
        {"https://www.sandbox.paypal.com:8443/", false}, // another port
        {"https://www.sandbox.paypal.com.example.com/", false},
        {"https://www.sandbox.paypal.com@example.com/", false},
        {"https://example.com/?www.sandbox.paypal.com", false},
        {"https://sandbox.paypal.com/", false},
        {"wss://www.sandbox.paypal.com/", false},
        {"https://www.paypalobjects.com/js/app.js", true},
        {"https://a.b.paypalobjects.com/x.png", true},
        {"https://paypalobjects.com/", false},
        {"https://evilpaypalobjects.com/", false},
        {"http://127.0.0.1:8081/checkout", true},        // the origin entry
        {"http://127.0.0.1:8082/checkout", false},
        {"https://127.0.0.1:8081/checkout", false},
        {"http://localhost:8081/checkout", false},
        {"http://10.0.0.5:83/OK[JOHN]?token=EC-1&PayerID=P1", true},
        {"http://10.0.0.5/OK[JOHN]", false},
        {"https://10.0.0.5:83/OK[JOHN]", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"about:blank", false}, // the browser allows it itself
        {"", false},
    };
    for (const auto& [address, allowed] : cases)
        EXPECT_EQ(rules.allows(QUrl(address)), allowed) << address;

    // No callback origin yet (the host is not known) allows no callback.
    for (const char* origin : {"", "http://:83"}) {
        rules.callbackOrigin = origin;
        EXPECT_FALSE(rules.allows(QUrl("http://10.0.0.5:83/OK[JOHN]"))) << origin;
        EXPECT_FALSE(rules.allows(QUrl("http://:83/OK[JOHN]"))) << origin;
    }
    // A bare host entry never opens plain http, and an origin entry of
    // another scheme opens nothing.
    rules.payPalHosts = {"127.0.0.1", "file:///etc", "ftp://127.0.0.1:21"};
    for (const char* address : {"http://127.0.0.1/", "file:///etc/passwd", "ftp://127.0.0.1:21/x"})
        EXPECT_FALSE(rules.allows(QUrl(address))) << address;
}

namespace {

kv::test::ProgramDisplay& display()
{
    return engineDisplay("pay_browser_test", "1280x1024x24");
}

QByteArray payPalPage()
{
    return R"(<!DOCTYPE html><html><head><title>PayPal</title></head><body>
<p id="text" style="background:#003087;color:#fff;font:bold 28px sans-serif;margin:0;padding:16px">Log in to PayPal</p>
<a id="download" href="/receipt.pdf">receipt</a>
<script>var counts = {};</script></body></html>)";
}

class PayBrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!display().ready())
            KV_SERVICE_UNAVAILABLE(display().error());
        ASSERT_TRUE(payPal.start());
        ASSERT_TRUE(callback.start());
        ASSERT_TRUE(foreign.start());
        payPal.page("/checkout", payPalPage());
        payPal.page("/popup", "<html><body>popup</body></html>");
        payPal.answer("/pic.svg", {pictureSvg(), "image/svg+xml"});
        payPal.answer("/away", {"", "text/html", "Location: " + foreign.base().toUtf8() + "/away\r\n", "302 Found"});
        payPal.answer("/return", {"", "text/html", "Location: " + callback.base().toUtf8() + "/OK?token=EC-1&PayerID=P1\r\n",
                                  "302 Found"});
        payPal.answer("/receipt.pdf", {QByteArray(4096, 'x'), "application/pdf",
                                       "Content-Disposition: attachment; filename=\"receipt.pdf\"\r\n"});
        callback.page("/OK", "");
        foreign.page("/away", "<html><body>somewhere else</body></html>");
        foreign.answer("/pic.svg", {pictureSvg(), "image/svg+xml"});
    }

    PayBrowserRules rules() const
    {
        PayBrowserRules r;
        r.payPalHosts = {"*.sandbox.paypal.com", payPal.base()};
        r.callbackOrigin = callback.base();
        return r;
    }

    std::unique_ptr<PayBrowser> makeBrowser()
    {
        auto b = std::make_unique<PayBrowser>(rules());
        b->resize(960, 420);
        b->show();
        return b;
    }

    /// Opens PayPal's test page and waits until its script ran.
    void openCheckout(PayBrowser& b)
    {
        ASSERT_TRUE(b.navigate(payPal.base() + "/checkout"));
        ASSERT_TRUE(pageReady(b.view())) << "the PayPal page did not load";
    }

    QWebEnginePage* page(PayBrowser& b) { return b.view()->page(); }

    PageServer payPal, callback, foreign;
};

} // namespace

TEST_F(PayBrowserTest, OpensPayPalAndTheCallbackButNothingElse)
{
    auto b = makeBrowser();
    EXPECT_EQ(b->objectName(), "WB_Pay");
    EXPECT_EQ(b->url(), QUrl("about:blank"));
    openCheckout(*b);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(payPal.hits("/checkout"), 1);
    EXPECT_EQ(b->url(), QUrl(payPal.base() + "/checkout"));
    if (const char* keep = std::getenv("KV_SCREENSHOT_DIR"); keep && *keep) {
        // The page as the customer sees it, once the engine has drawn it.
        QImage shot;
        kv::test::runEventsUntil([&] {
            shot = QGuiApplication::primaryScreen()->grabWindow(b->winId()).toImage();
            return !shot.isNull() && shot.pixel(shot.width() / 2, shot.height() / 2) == qRgb(255, 255, 255) &&
                shot.pixel(20, 20) != qRgb(255, 255, 255);
        });
        shot.save(QString::fromLocal8Bit(keep) + "/pay-browser.png");
    }

    // Refused before the engine sees them.
    for (const QString& address : {foreign.base() + "/away", QString("https://www.paypal.com/cgi-bin/webscr"),
                                   QString("file:///etc/passwd"), QString("javascript:document.title='x'"),
                                   QString("not an address")})
        EXPECT_FALSE(b->navigate(address)) << address.toStdString();

    // What the page itself tries: a link, a frame, a picture, a new window.
    QWebEnginePage* p = page(*b);
    js(p, QStringLiteral("var i = new Image(); i.src = '%1/pic.svg'; "
                         "var f = document.createElement('iframe'); f.src = '%1/away'; document.body.appendChild(f); "
                         "window.open('/popup'); 1")
              .arg(foreign.base()));
    js(p, QStringLiteral("location.href = '%1/away'; 1").arg(foreign.base()));
    // A redirect of a PayPal page to another host.
    js(p, QStringLiteral("location.href = '/away'; 1"));
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return payPal.hits("/away") == 1; }));
    // The page still answers, where it was; the last request was a picture
    // of PayPal's own, which loads.
    js(p, QStringLiteral("window.pic = 'loading'; var j = new Image(); j.onload = function() { window.pic = 'loaded'; }; "
                         "j.src = '/pic.svg'; 1"));
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return js(p, "window.pic").toString() == "loaded"; }));
    EXPECT_EQ(b->url(), QUrl(payPal.base() + "/checkout"));
    EXPECT_EQ(payPal.hits("/popup"), 0);
    EXPECT_TRUE(foreign.requests.isEmpty()) << foreign.requests.join(", ").toStdString();
    EXPECT_EQ(QApplication::topLevelWidgets().size(), 1) << "a window opened";

    // PayPal's redirect back to the callback server is followed.
    js(p, QStringLiteral("location.href = '/return'; 1"));
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return callback.hits("/OK") == 1; }));
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return b->url().path() == "/OK"; }));
    EXPECT_EQ(b->url().host(), "127.0.0.1");
    EXPECT_EQ(b->url().port(), callback.serverPort());

    // New rules take effect at once, for the page that shows too.
    PayBrowserRules none = rules();
    none.payPalHosts.clear();
    none.callbackOrigin.clear();
    b->setRules(none);
    EXPECT_FALSE(b->navigate(payPal.base() + "/checkout"));
    QWebEnginePage* shown = page(*b);
    js(shown, QStringLiteral("window.pic = 'loading'; var k = new Image(); k.onerror = function() { window.pic = 'failed'; }; "
                             "k.onload = function() { window.pic = 'loaded'; }; k.src = '%1/pic.svg'; 1")
                  .arg(payPal.base()));
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return js(shown, "window.pic").toString() == "failed"; }));
    EXPECT_TRUE(b->navigate("about:blank"));
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return b->url() == QUrl("about:blank"); }));
    EXPECT_EQ(payPal.hits("/pic.svg"), 1) << "a request against the new rules went out";
}

TEST_F(PayBrowserTest, DialogsDownloadsAndPermissionsNeverReachTheCustomer)
{
    auto b = makeBrowser();
    openCheckout(*b);
    if (HasFatalFailure())
        return;
    QWebEnginePage* p = page(*b);
    // Answered at once, without a window: a modal box would hold the wizard.
    EXPECT_EQ(js(p, "alert('hello'); [confirm('sure?'), prompt('name?', 'x')].join(',')").toString(), "false,");
    EXPECT_EQ(QApplication::topLevelWidgets().size(), 1);

    js(p, "window.perm = 'asked'; Notification.requestPermission().then(function(r) { window.perm = r; }); 1");
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return js(p, "window.perm").toString() == "denied"; }));
    js(p, "window.geo = 'asked'; navigator.geolocation.getCurrentPosition("
          "function() { window.geo = 'granted'; }, function(e) { window.geo = 'denied'; }); 1");
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return js(p, "window.geo").toString() == "denied"; }));

    // The engine asks about a download only after it has set up the file it
    // would write, and closing the profile while it does so crashes the
    // engine: the browser is closed only once the download was refused.
    int asked = 0;
    QObject::connect(b->profile(), &QWebEngineProfile::downloadRequested, b.get(),
                     [&](QWebEngineDownloadRequest* d) { asked += d->state() == QWebEngineDownloadRequest::DownloadCancelled; });
    js(p, "document.getElementById('download').click(); 1");
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return asked == 1; }));
    EXPECT_EQ(payPal.hits("/receipt.pdf"), 1);
    EXPECT_TRUE(pageReady(b->view()));
    EXPECT_EQ(b->url(), QUrl(payPal.base() + "/checkout"));
    QStringList saved;
    QDirIterator it(QString::fromStdString(display().home().path()), {"*receipt*"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        saved << it.next();
    EXPECT_TRUE(saved.isEmpty()) << saved.join(", ").toStdString();
}

TEST_F(PayBrowserTest, ResetLeavesNothingOfThePreviousCustomer)
{
    payPal.answer("/checkout", {payPalPage(), "text/html",
                                "Set-Cookie: session=kv-previous-customer; Max-Age=86400; Path=/\r\n"
                                "Cache-Control: max-age=3600\r\n"});
    auto b = makeBrowser();
    openCheckout(*b);
    if (HasFatalFailure())
        return;
    js(page(*b), "localStorage.setItem('who', 'kv-previous-customer'); "
                 "sessionStorage.setItem('who', 'kv-previous-customer'); "
                 "document.cookie = 'js=kv-previous-customer; max-age=86400'; 1");
    // The same profile still has them: the check below can see them.
    ASSERT_TRUE(b->navigate(payPal.base() + "/checkout"));
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return payPal.hits("/checkout") == 2; }));
    ASSERT_TRUE(payPal.headers["/checkout"].contains("kv-previous-customer"));

    QPointer<QWebEngineProfile> old = b->profile();
    b->reset();
    EXPECT_EQ(b->url(), QUrl("about:blank"));
    EXPECT_NE(b->profile(), old.data());
    EXPECT_TRUE(b->profile()->isOffTheRecord());
    EXPECT_TRUE(kv::test::runEventsUntil([&] { return old.isNull(); })) << "the old profile was kept";
    EXPECT_FALSE(page(*b)->history()->canGoBack());

    openCheckout(*b);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(payPal.hits("/checkout"), 3) << "a cached copy was shown";
    EXPECT_FALSE(payPal.headers["/checkout"].toLower().contains("cookie:")) << payPal.headers["/checkout"].toStdString();
    // Only the cookie this answer set.
    EXPECT_EQ(js(page(*b), "document.cookie").toString(), "session=kv-previous-customer");
    EXPECT_TRUE(js(page(*b), "localStorage.getItem('who') === null && sessionStorage.getItem('who') === null").toBool());
}
