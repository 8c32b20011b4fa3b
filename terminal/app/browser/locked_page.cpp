/*
 * Confines a QtWebEngine profile and its pages to the addresses an AddressRule accepts and refuses
 * everything else a page could ask for. LockDownProfile puts a RequestGate on the profile, which
 * checks every resource request, keeps cache and cookies in memory, and cancels downloads.
 * LockedPage applies the same rule to navigations and rejects new windows, permissions, file
 * access, protocol handlers, full screen and file choosers. Refusals are logged through
 * AddressForLog.
 */
#include "locked_page.h"

#include "kv/log.h"

#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>

namespace kiostar::browser {

namespace {

// Other schemes get -1, which is also what QUrl::port returns when a URL has no port.
int defaultPort(const QString& scheme)
{
    if (scheme == QLatin1String("https"))
        return 443;
    if (scheme == QLatin1String("http"))
        return 80;
    return -1;
}

} // namespace

WebOrigin::WebOrigin(const QUrl& url)
    : scheme(url.scheme().toLower())
    , host(url.host().toLower())
    , port(url.port(defaultPort(scheme)))
{
}

bool WebOrigin::holds(const QUrl& url) const
{
    if (!valid())
        return false;
    const QString s = url.scheme().toLower();
    return s == scheme && url.host().toLower() == host && url.port(defaultPort(s)) == port;
}

// Only scheme and host are logged, never the path, query or fragment.
std::string AddressForLog(const QUrl& url)
{
    return url.scheme().toStdString() + "://" + url.host().toStdString();
}

RequestGate::RequestGate(AddressRule rule, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent)
    , rule_(std::move(rule))
{
}

void RequestGate::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    const QUrl url = info.requestUrl();
    const QString scheme = url.scheme().toLower();
    // data: and blob: URLs pass whatever the rule says; every other request must be accepted by
    // the rule.
    if (scheme == QLatin1String("data") || scheme == QLatin1String("blob") || rule_(url))
        return;
    kv::log::warning("Browser: a request to " + AddressForLog(url) + " was blocked");
    info.block(true);
}

void LockDownProfile(QWebEngineProfile* profile, AddressRule rule)
{
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    // The interceptor's parent is the profile, so it is deleted with the profile.
    profile->setUrlRequestInterceptor(new RequestGate(std::move(rule), profile));
    QWebEngineSettings* s = profile->settings();
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    // Every download is cancelled as soon as it is requested.
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile, [](QWebEngineDownloadRequest* download) {
        kv::log::warning("Browser: a download was refused");
        download->cancel();
    });
}

LockedPage::LockedPage(QWebEngineProfile* profile, AddressRule rule, QObject* parent)
    : QWebEnginePage(profile, parent)
    , rule_(std::move(rule))
{
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& securityOrigin, QWebEnginePage::Feature feature) {
                kv::log::info("Browser: a permission request was denied");
                // Each feature request is answered at once as denied.
                setFeaturePermission(securityOrigin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
}

QWebEnginePage* LockedPage::createWindow(WebWindowType)
{
    kv::log::info("Browser: a new window was refused");
    // Returning null means no page is created for the new window.
    return nullptr;
}

bool LockedPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool)
{
    // about:blank is allowed without asking the rule.
    if (url == QUrl(QStringLiteral("about:blank")) || rule_(url))
        return true;
    kv::log::warning("Browser: navigation to " + AddressForLog(url) + " was refused");
    return false;
}

QStringList LockedPage::chooseFiles(FileSelectionMode, const QStringList&, const QStringList&)
{
    // A file dialog would open the terminal's disk to the customer.
    return {};
}

} // namespace kiostar::browser
