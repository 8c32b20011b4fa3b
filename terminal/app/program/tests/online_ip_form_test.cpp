#include "kv/test/qt_wait.h"
#include "kiostar/online_ip.h"
#include "kiostar/program/bus.h"
#include "kiostar/program/globals.h"
#include "kiostar/program/parts.h"
#include "kiostar/program/vendrikalo.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QThread>

#include <mutex>

using namespace kiostar;

namespace {

QApplication& app()
{
    static int argc = 1;
    static char name[] = "online_ip_form_test";
    static char* argv[] = {name, nullptr};
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

// The host's name resolves to whatever the test says; counts look-ups.
class SettableSource : public AddressSource {
public:
    void set(const QString& address)
    {
        std::lock_guard lock(mutex_);
        address_ = address;
        asked_ = 0;
    }
    /// Look-ups since the last set().
    int asked()
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    QStringList HostAddresses() override
    {
        std::lock_guard lock(mutex_);
        ++asked_;
        return address_.isEmpty() ? QStringList{} : QStringList{address_};
    }
    QStringList InterfaceAddresses() override { return {}; }

private:
    std::mutex mutex_;
    QString address_;
    int asked_ = 0;
};

struct NoParts : TerminalParts {};

struct NoBus : MessageBus {
    void send(std::string_view, std::string_view) override {}
    bool windowExists(std::string_view) override { return false; }
};

} // namespace

TEST(BackOfficeWindow, OnlineIP1GivesThePayPalAddressesTheirHostWhenTheHostGoesOnlineOrOffline)
{
    app();
    CallbackHost.clear();
    CallbackPort.clear();
    auto source = std::make_shared<SettableSource>();
    source->set("10.0.0.5");
    NoParts parts;
    NoBus bus;
    TFVendrikalo::Options options;
    options.addressSource = source;
    options.showMessage = [](const QString&) {};
    options.requestEnd = [] {};
    TFVendrikalo form(parts, bus, options);

    TOnlineIP& watcher = form.OnlineIP1();
    EXPECT_EQ(watcher.objectName(), "OnlineIP1");
    EXPECT_EQ(watcher.parent(), &form);
    EXPECT_TRUE(watcher.Enabled());
    EXPECT_EQ(watcher.DispatchInterval(), 1000u);

    // The gateway page's public port, as that page will hold it.
    auto* port = new QLineEdit(QStringLiteral("8383"), &form);
    port->setObjectName("Edit_PublicPort");

    // The first tick, about a second after the window was made.
    ASSERT_TRUE(kv::test::runEventsUntil([] { return !CallbackHost.isEmpty(); }));
    EXPECT_EQ(CallbackHost, "10.0.0.5");
    EXPECT_EQ(CallbackPort, "8383");

    watcher.SetDispatchInterval(5);
    // Another address while online: the return addresses keep the old host.
    source->set("10.0.0.6");
    port->setText("8484");
    ASSERT_TRUE(kv::test::runEventsUntil([&] { return source->asked() >= 3; }));
    EXPECT_EQ(watcher.IP(), "10.0.0.6");
    EXPECT_EQ(CallbackHost, "10.0.0.5");
    EXPECT_EQ(CallbackPort, "8383");

    // Offline: the host goes with the state.
    source->set("");
    ASSERT_TRUE(kv::test::runEventsUntil([] { return CallbackHost.isEmpty(); }));
    EXPECT_FALSE(watcher.Online());
    EXPECT_EQ(CallbackPort, "8484");
}
