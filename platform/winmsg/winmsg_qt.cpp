#include "kv/winmsg_qt.h"

#include "kv/log.h"

#include <QSocketNotifier>

#include <exception>
#include <set>

namespace kv::winmsg {

QtEndpoint::QtEndpoint(QObject* parent) : QObject(parent) {}

QtEndpoint::~QtEndpoint()
{
    close();
}

bool QtEndpoint::open(const std::string& name)
{
    close();
    if (!endpoint_.open(name))
        return false;
    syncNotifiers();
    return true;
}

void QtEndpoint::close()
{
    for (auto& [fd, notifier] : notifiers_) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    notifiers_.clear();
    endpoint_.close();
}

// One notifier per descriptor the endpoint waits on: the listening socket and
// every connection whose frame is still on its way.
void QtEndpoint::syncNotifiers()
{
    std::set<int> wanted;
    if (endpoint_.isOpen())
        wanted.insert(endpoint_.listenFd());
    for (int fd : endpoint_.pendingFds())
        wanted.insert(fd);

    for (auto it = notifiers_.begin(); it != notifiers_.end();) {
        if (wanted.count(it->first) == 0) {
            // May be the notifier whose signal is running: delete it later.
            it->second->setEnabled(false);
            it->second->deleteLater();
            it = notifiers_.erase(it);
        } else {
            ++it;
        }
    }
    for (int fd : wanted) {
        if (notifiers_.count(fd))
            continue;
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this,
                [this, fd](QSocketDescriptor, QSocketNotifier::Type) { onActivated(fd); });
        notifiers_[fd] = notifier;
    }
}

void QtEndpoint::onActivated(int fd)
{
    std::optional<Message> message = endpoint_.handleReadable(fd);
    // Bookkeeping first: the handler may run a nested event loop in which
    // further messages arrive.
    syncNotifiers();
    if (!message || !handler_)
        return;
    try {
        handler_(*message);
    } catch (const std::exception& e) {
        log::error(std::string("window message handler failed: ") + e.what());
    } catch (...) {
        log::error("window message handler failed");
    }
}

} // namespace kv::winmsg
