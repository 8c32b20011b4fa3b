#pragma once
// A test CA, a scripted HTTPS peer with its certificate and a transport that
// trusts that CA, on the test's own event loop.

#include "kv/fakes/https_peer.h"
#include "kv/payment/transport.h"
#include "kv/test/certs.h"
#include "kv/test/qt_wait.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace kv::payment::test {

inline void ensureApp()
{
    static int argc = 1;
    static char name[] = "payment_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        if (!ca.create(dir.path()))
            KV_SERVICE_UNAVAILABLE("openssl: " + ca.error());
        server = ca.issueServer("127.0.0.1");
        if (!server.ok())
            KV_SERVICE_UNAVAILABLE("openssl: " + ca.error());
    }

    /// Starts the peer (with @p clientCa, a client certificate is required).
    void startPeer(const std::string& clientCa = {})
    {
        ASSERT_TRUE(peer.start(server.certPath, server.keyPath, clientCa)) << peer.error();
    }

    TransportSettings settings(int timeoutMs = 10000) const
    {
        TransportSettings s;
        s.caFile = ca.caCertPath();
        s.timeoutMs = timeoutMs;
        return s;
    }

    /// Runs a POST to completion.
    HttpReply post(HttpsTransport& transport, const HttpRequest& request, int waitMs = 20000)
    {
        bool done = false;
        HttpReply out;
        transport.post(request, [&](const HttpReply& r) {
            out = r;
            done = true;
        });
        EXPECT_TRUE(kv::test::runEventsUntil([&] { return done; }, waitMs));
        return out;
    }

    kv::test::TempDir dir{"payment"};
    kv::test::TestCA ca;
    kv::test::TestCA::Pair server;
    kv::fakes::HttpsPeer peer;
};

} // namespace kv::payment::test
