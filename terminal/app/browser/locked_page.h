#pragma once
// Pieces shared by the terminal's two browsers (the customer window and the
// wizard's payment browser): an origin to compare addresses with, a request
// gate for the profile, a profile set up so that nothing leaves memory and
// nothing is downloaded, and a page that opens no windows, chooses no files,
// grants no permissions and leaves only for addresses its rule allows.
// Internal to the browser library. GUI thread only.

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>

#include <functional>
#include <string>

class QWebEngineProfile;

namespace kiostar::browser {

/// Scheme, host and port of an address, the port filled in from the scheme
/// (80 for http, 443 for https) when the address names none.
struct WebOrigin {
    QString scheme, host;
    int port = -1;

    WebOrigin() = default;
    explicit WebOrigin(const QUrl& url);
    bool valid() const { return !scheme.isEmpty() && !host.isEmpty() && port > 0; }
    /// True when @p url lies on this origin (an invalid origin holds none).
    bool holds(const QUrl& url) const;
};

/// What an address may show in the log: scheme and host only, since a query
/// may carry what the customer typed or a payment's token.
std::string AddressForLog(const QUrl& url);

/// Decides whether the browser may go to (or load) an address.
using AddressRule = std::function<bool(const QUrl&)>;

/// Blocks every request of the profile that @p rule refuses: pages, frames,
/// pictures, scripts and redirects alike. data: and blob: addresses carry
/// nothing from the network and pass.
class RequestGate : public QWebEngineUrlRequestInterceptor {
public:
    RequestGate(AddressRule rule, QObject* parent);
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    AddressRule rule_;
};

/// Sets @p profile up for a locked-down browser: cache and cookies in memory
/// only, no new windows from scripts, no plug-ins, no local files, every
/// download refused, and every request passed through a RequestGate with
/// @p rule.
void LockDownProfile(QWebEngineProfile* profile, AddressRule rule);

/// A page that opens no new windows, shows no file chooser, is granted no
/// permission (camera, microphone, location, notifications, file system,
/// protocol handlers, full screen) and navigates, in any frame and after any
/// redirect, only to addresses @p rule allows, and to about:blank.
class LockedPage : public QWebEnginePage {
public:
    LockedPage(QWebEngineProfile* profile, AddressRule rule, QObject* parent);

protected:
    QWebEnginePage* createWindow(WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                            const QStringList& acceptedMimeTypes) override;

private:
    AddressRule rule_;
};

} // namespace kiostar::browser
