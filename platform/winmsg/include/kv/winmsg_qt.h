#pragma once
// Receives window messages on the Qt event loop of the calling thread.
// Handlers may wait in a nested event loop: messages that arrive meanwhile
// are handed out from inside it, as window messages are under Windows.

#include "kv/winmsg.h"

#include <QObject>

#include <functional>
#include <map>

class QSocketNotifier;

namespace kv::winmsg {

class QtEndpoint : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const Message&)>;

    explicit QtEndpoint(QObject* parent = nullptr);
    ~QtEndpoint() override;

    /// Binds the endpoint @p name (see Endpoint::open) and starts receiving.
    bool open(const std::string& name);
    void close();
    bool isOpen() const { return endpoint_.isOpen(); }
    const std::string& error() const { return endpoint_.error(); }
    const std::string& name() const { return endpoint_.name(); }

    /// Called for every message, on this object's thread. Exceptions must
    /// not leave the handler: they are caught, logged and dropped here.
    void setHandler(Handler handler) { handler_ = std::move(handler); }

private:
    void onActivated(int fd);
    void syncNotifiers();

    Endpoint endpoint_;
    Handler handler_;
    std::map<int, QSocketNotifier*> notifiers_;
};

} // namespace kv::winmsg
