#pragma once
// TOnlineIP: the network watcher. Every DispatchInterval milliseconds it looks
// up the host's own address (GetLocalIP of address_source.h), keeps it in IP,
// derives Online from it and raises OnChanged when Online flips. The
// back-office window holds one, OnlineIP1, for the PayPal return addresses.
//
// Threads: create and use it on a thread with an event loop (the GUI
// thread). The look-up can block for seconds (a name server that does not
// answer), so it runs on a worker thread of its own: at most one look-up is
// in flight, a tick that finds one still running starts none, and the result
// is applied on the watcher's thread, where OnChanged and addressChanged are
// raised. A result that arrives after the watcher is gone is dropped.
//
// Online: IP is neither empty nor a loopback address (127.0.0.0/8). Online
// starts false, so the first look-up on a host with an address raises
// OnChanged once; afterwards OnChanged comes only when Online flips, while
// addressChanged comes whenever IP changes, also from one address to another
// while online.

#include "kiostar/address_source.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace kiostar {

class TOnlineIP : public QObject {
    Q_OBJECT
public:
    /// A notify event: the component that raised it.
    using TNotifyEvent = std::function<void(QObject* Sender)>;

    /// Enabled, DispatchInterval 1000, the timer running. A null @p source
    /// is the system's resolver.
    explicit TOnlineIP(QObject* owner, std::shared_ptr<AddressSource> source = nullptr);
    /// Stops the timer; a look-up still in flight finishes unseen.
    ~TOnlineIP() override;

    bool Enabled() const { return enabled_; }
    /// A different value restarts the watch timer; the same value does nothing.
    void SetEnabled(bool on);
    /// Timer period in milliseconds; 0 stops the watcher.
    uint32_t DispatchInterval() const { return interval_; }
    /// A different value restarts the watch timer; the same value does nothing.
    void SetDispatchInterval(uint32_t ms);

    bool Online() const { return online_; }
    /// The host's address in dotted decimal form; empty until the first
    /// look-up and when the host's name does not resolve.
    QString IP() const { return ip_; }

    /// Raised when Online flips (sender: this watcher).
    TNotifyEvent OnChanged;

signals:
    /// IP changed (whether or not Online flipped): for listeners that need
    /// the current address, not only the online state.
    void addressChanged(const QString& ip);

private:
    struct Link;

    /// Stops the timer and starts it again with DispatchInterval when that
    /// is not 0 and the watcher is enabled.
    void RestartWatchTimer();
    /// A tick of the timer: starts a look-up unless one is in flight.
    void WatchTick();
    /// Posted by the look-up thread: takes its result over to this thread.
    Q_INVOKABLE void TakeLookupResult();
    /// On this thread: the look-up's result (none when it failed).
    void LookupDone(const std::optional<QString>& ip, const QString& error);

    std::shared_ptr<AddressSource> source_;
    std::shared_ptr<Link> link_;
    QTimer* timer_;
    bool enabled_ = false;
    uint32_t interval_ = 0;
    bool online_ = false;
    QString ip_;
    bool lookupInFlight_ = false;
};

} // namespace kiostar
