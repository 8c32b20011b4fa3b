#include "kiostar/online_ip.h"

#include "kv/log.h"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <thread>

namespace kiostar {

// What a look-up thread shares with its watcher: the watcher, until it goes,
// and the finished look-up's result. The watcher clears its pointer under the
// lock, so a thread that finds it set may post to it; Qt drops the calls
// still queued for an object that goes.
struct TOnlineIP::Link {
    std::mutex mutex;
    TOnlineIP* watcher = nullptr;
    std::optional<QString> ip; ///< none when the look-up failed
    QString error;
};

TOnlineIP::TOnlineIP(QObject* owner, std::shared_ptr<AddressSource> source)
    : QObject(owner)
    , source_(source ? std::move(source) : SystemAddressSource())
    , link_(std::make_shared<Link>())
    , timer_(new QTimer(this))
{
    setObjectName(QStringLiteral("OnlineIP"));
    link_->watcher = this;
    timer_->setObjectName(QStringLiteral("WatchTimer"));
    connect(timer_, &QTimer::timeout, this, &TOnlineIP::WatchTick);
    enabled_ = true;
    interval_ = 1000;
    RestartWatchTimer();
}

TOnlineIP::~TOnlineIP()
{
    enabled_ = false;
    timer_->stop();
    std::lock_guard lock(link_->mutex);
    link_->watcher = nullptr;
}

void TOnlineIP::SetEnabled(bool on)
{
    if (on == enabled_)
        return;
    enabled_ = on;
    RestartWatchTimer();
}

void TOnlineIP::SetDispatchInterval(uint32_t ms)
{
    if (ms == interval_)
        return;
    interval_ = ms;
    RestartWatchTimer();
}

void TOnlineIP::RestartWatchTimer()
{
    timer_->stop();
    if (interval_ != 0 && enabled_)
        timer_->start(static_cast<int>(std::min<uint32_t>(interval_, INT_MAX)));
}

void TOnlineIP::WatchTick()
{
    // A look-up that still waits for a name server keeps its place; the
    // ticks meanwhile start nothing, so slow look-ups never pile up.
    if (lookupInFlight_)
        return;
    lookupInFlight_ = true;
    try {
        std::thread([link = link_, source = source_] {
            std::optional<QString> ip;
            QString error;
            try {
                ip = GetLocalIP(*source);
            } catch (const std::exception& e) {
                error = QString::fromLocal8Bit(e.what());
            } catch (...) {
                error = QStringLiteral("unknown error");
            }
            std::lock_guard lock(link->mutex);
            link->ip = std::move(ip);
            link->error = std::move(error);
            if (link->watcher)
                QMetaObject::invokeMethod(link->watcher, "TakeLookupResult", Qt::QueuedConnection);
        }).detach();
    } catch (const std::exception& e) {
        lookupInFlight_ = false;
        kv::log::warning(std::string("Network watcher: cannot start a look-up: ") + e.what());
    }
}

void TOnlineIP::TakeLookupResult()
{
    std::optional<QString> ip;
    QString error;
    {
        std::lock_guard lock(link_->mutex);
        ip.swap(link_->ip);
        error.swap(link_->error);
    }
    LookupDone(ip, error);
}

void TOnlineIP::LookupDone(const std::optional<QString>& ip, const QString& error)
{
    lookupInFlight_ = false;
    if (!ip) {
        kv::log::warning("Network watcher: look-up failed: " + error.toStdString());
        return;
    }
    const bool wasOnline = online_;
    const bool addressMoved = (*ip != ip_);
    ip_ = *ip;
    online_ = !ip_.isEmpty() && !IsLoopbackIP(ip_);
    if (addressMoved) {
        kv::log::info("Network watcher: host address " + (ip_.isEmpty() ? std::string("none") : ip_.toStdString()));
        emit addressChanged(ip_);
    }
    if (online_ == wasOnline || !OnChanged)
        return;
    // A handler's error must not leave through the event loop.
    try {
        OnChanged(this);
    } catch (const std::exception& e) {
        kv::log::error(std::string("Network watcher: change handler failed: ") + e.what());
    } catch (...) {
        kv::log::error("Network watcher: change handler failed");
    }
}

} // namespace kiostar
