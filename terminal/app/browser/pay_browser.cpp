#include "kiostar/browser/pay_browser.h"

#include "locked_page.h"

#include "kv/log.h"

#include <QMutex>
#include <QMutexLocker>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace kiostar {

namespace {

const QUrl kBlank(QStringLiteral("about:blank"));

/// One entry of the hosts list against an address.
bool entryAllows(const QString& rawEntry, const QUrl& url)
{
    const QString entry = rawEntry.trimmed().toLower();
    if (entry.isEmpty())
        return false;
    if (entry.contains(QLatin1String("://"))) {
        // A whole origin, as the setting names it (a test's own PayPal page).
        const QUrl origin(entry);
        const QString scheme = origin.scheme();
        if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
            return false;
        return browser::WebOrigin(origin).holds(url);
    }
    if (url.scheme().toLower() != QLatin1String("https") || url.port(443) != 443)
        return false;
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return false;
    if (entry.startsWith(QLatin1String("*."))) {
        const QStringView domain = QStringView(entry).mid(1); // ".paypalobjects.com"
        return domain.size() > 1 && host.size() > domain.size() && host.endsWith(domain);
    }
    return host == entry;
}

/// The page of WB_Pay: the locked-down page, and JavaScript dialogs that
/// never block (the wizard would hang behind a modal box the customer may
/// not be able to close).
class PayPage : public browser::LockedPage {
public:
    using LockedPage::LockedPage;

protected:
    void javaScriptAlert(const QUrl& securityOrigin, const QString&) override
    {
        kv::log::info("Payment browser: an alert of " + browser::AddressForLog(securityOrigin) + " was dropped");
    }
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString&) override
    {
        kv::log::info("Payment browser: a confirmation of " + browser::AddressForLog(securityOrigin) +
                      " was answered no");
        return false;
    }
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString&, const QString&, QString*) override
    {
        kv::log::info("Payment browser: a prompt of " + browser::AddressForLog(securityOrigin) + " was answered no");
        return false;
    }
};

} // namespace

bool PayBrowserRules::allows(const QUrl& url) const
{
    if (!url.isValid())
        return false;
    if (!callbackOrigin.trimmed().isEmpty()) {
        const browser::WebOrigin callback{QUrl(callbackOrigin.trimmed())};
        if (callback.scheme == QLatin1String("http") && callback.holds(url))
            return true;
    }
    for (const QString& entry : payPalHosts) {
        if (entryAllows(entry, url))
            return true;
    }
    return false;
}

/// The rules, read by the page and the request gate of whichever profile is
/// current, and changed by setRules().
struct PayBrowser::Shared {
    mutable QMutex mutex;
    PayBrowserRules rules;

    bool allows(const QUrl& url) const
    {
        QMutexLocker lock(&mutex);
        return rules.allows(url);
    }
};

PayBrowser::PayBrowser(const PayBrowserRules& rules, QWidget* parent)
    : QWidget(parent)
    , shared_(std::make_shared<Shared>())
{
    setObjectName(QStringLiteral("WB_Pay"));
    shared_->rules = rules;
    view_ = new QWebEngineView(this);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    reset();
}

PayBrowser::~PayBrowser()
{
    // The view, then every page (a reset's old one may still wait for its
    // deletion), then the profiles: a profile must outlive its pages.
    delete view_;
    view_ = nullptr;
    qDeleteAll(findChildren<QWebEnginePage*>(Qt::FindDirectChildrenOnly));
    page_ = nullptr;
    qDeleteAll(findChildren<QWebEngineProfile*>(Qt::FindDirectChildrenOnly));
    profile_ = nullptr;
}

void PayBrowser::setRules(const PayBrowserRules& rules)
{
    QMutexLocker lock(&shared_->mutex);
    shared_->rules = rules;
}

PayBrowserRules PayBrowser::rules() const
{
    QMutexLocker lock(&shared_->mutex);
    return shared_->rules;
}

void PayBrowser::reset()
{
    QWebEnginePage* oldPage = page_;
    QWebEngineProfile* oldProfile = profile_;

    // No storage name: off the record, and a new one each time, so cookies,
    // storage and cache of the last customer stay with the old profile.
    std::shared_ptr<Shared> shared = shared_;
    const browser::AddressRule rule = [shared](const QUrl& url) { return shared->allows(url); };
    profile_ = new QWebEngineProfile(this);
    browser::LockDownProfile(profile_, rule);
    page_ = new PayPage(profile_, rule, this);
    view_->setPage(page_);
    page_->setUrl(kBlank);

    // Later, in this order: a reset may come from a handler of the old page,
    // and a profile must outlive its pages.
    if (oldPage)
        oldPage->deleteLater();
    if (oldProfile)
        oldProfile->deleteLater();
}

bool PayBrowser::navigate(const QString& address)
{
    const QUrl url(address.trimmed());
    if (url == kBlank) {
        page_->setUrl(kBlank);
        return true;
    }
    if (!url.isValid() || !shared_->allows(url)) {
        kv::log::warning("Payment browser: " + (url.isValid() ? browser::AddressForLog(url) : std::string("an invalid address")) +
                         " is not one of PayPal's pages or the callback server: not opened");
        return false;
    }
    page_->setUrl(url);
    return true;
}

QUrl PayBrowser::url() const
{
    return page_ ? page_->url() : QUrl();
}

} // namespace kiostar
