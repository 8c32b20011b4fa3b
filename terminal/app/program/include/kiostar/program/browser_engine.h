#pragma once
// The check of the embedded browser engine at start: the customer pages need
// Qt WebEngine, installed and recent enough. Without it the terminal shows
// why and ends before it touches the acceptors.

#include <QString>

#include <functional>

namespace kiostar {

/// What is known of the installed engine.
struct BrowserEngineInfo {
    /// The engine's helper process and resources are installed.
    bool present = false;
    /// Chromium version of the engine ("102.0.5005.177"); empty when unknown.
    QString chromiumVersion;
    /// Version of Qt WebEngine itself ("6.4.2"); empty when unknown.
    QString engineVersion;
};

/// The engine this program was built with, as installed on this machine.
BrowserEngineInfo InstalledBrowserEngine();

/// Lowest Chromium major version the customer pages are made for.
inline constexpr int kMinimumChromiumMajor = 90;

/// Outcome of the check: ok, or the lines of the message to show.
struct BrowserEngineCheck {
    bool ok = false;
    QString message;
};

/// Judges @p info: absent or unreadable version -> "not found" message;
/// older than kMinimumChromiumMajor -> "old version" message. Both name Qt
/// WebEngine and the minimum; the second also the version found.
BrowserEngineCheck CheckBrowserEngine(const BrowserEngineInfo& info);

} // namespace kiostar
