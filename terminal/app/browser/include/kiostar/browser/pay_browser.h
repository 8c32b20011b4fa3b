#pragma once
// The wizard's payment browser (WB_Pay): the view in which PayPal's pages
// open during a sign-up or an extension, and from which PayPal sends the
// customer back to the terminal's callback server.
// - It goes, loads and is redirected only to PayPal's web hosts (https) and
//   to the callback server's origin; every other address, in any frame, is
//   refused and logged (scheme and host only). about:blank is always allowed.
// - No new windows or pop-ups, no downloads, no permissions (camera,
//   microphone, location, notifications, ...), no file choosers, and no
//   JavaScript dialog that could block the wizard (alerts are dropped,
//   confirmations and prompts answered "no").
// - reset() throws the page and its off-the-record profile away and makes
//   new ones, so nothing of one customer's PayPal session (cookies, storage,
//   cache, history) reaches the next customer.
//
// GUI thread only.

#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <memory>

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace kiostar {

/// Where the payment browser may go.
struct PayBrowserRules {
    /// PayPal's web hosts: a host name ("www.paypal.com") or every host
    /// below a domain ("*.paypalobjects.com") allows https on port 443; a
    /// whole origin ("http://127.0.0.1:8081") allows exactly that origin.
    /// Comes from the terminal's settings (PayPalWebHosts()).
    QStringList payPalHosts;
    /// The callback server's origin, "http://<host>:<port>"; empty or
    /// without a host: none.
    QString callbackOrigin;

    /// True when the browser may go to or load @p url.
    bool allows(const QUrl& url) const;
};

class PayBrowser : public QWidget {
    Q_OBJECT
public:
    explicit PayBrowser(const PayBrowserRules& rules, QWidget* parent = nullptr);
    ~PayBrowser() override;

    /// Takes effect for the next request, also of the page that shows.
    void setRules(const PayBrowserRules& rules);
    PayBrowserRules rules() const;

    /// Drops the page and its profile, makes a new off-the-record profile
    /// and page, and shows about:blank.
    void reset();

    /// Opens @p address when the rules allow it (about:blank always); false,
    /// with a line in the log, when they do not or it is no valid address.
    bool navigate(const QString& address);

    /// The address the page shows.
    QUrl url() const;

    QWebEngineView* view() const { return view_; }
    QWebEngineProfile* profile() const { return profile_; }

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    QWebEngineView* view_ = nullptr;
    QWebEnginePage* page_ = nullptr;
    QWebEngineProfile* profile_ = nullptr;
};

} // namespace kiostar
