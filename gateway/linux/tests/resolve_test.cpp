// MAC resolution on a prepared LAN: by ARP when the neighbour table has
// nothing, from the table afterwards, our own address, and the addresses that
// cannot resolve.

#include "lan.h"
#include "resolve.h"

#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>

namespace quorlen::test {
namespace {

uint32_t ip(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

std::string macText(const uint8_t* m)
{
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

TEST(ResolveNeighbour, AsksByArpThenFindsTheTable)
{
    Lan lan;
    QUORLEN_BUILD_LAN(lan);
    std::string out;
    ASSERT_EQ(lan.setup({"prepare", "card0"}, &out), 0) << out;
    ASSERT_EQ(Lan::sh(lan.gateway, "ip neigh flush all"), 0);
    InNamespace inside(lan.gateway.name());
    ASSERT_TRUE(inside.ok());

    uint8_t mac[6] = {};
    ASSERT_TRUE(resolveNeighbour(ip(kClientAddress), mac));
    EXPECT_EQ(macText(mac), kClientMac);

    // Known to the kernel now (the client learned of us and we of it).
    ASSERT_TRUE(lan.gatewayPing(kClientAddress));
    uint8_t again[6] = {};
    ASSERT_TRUE(resolveNeighbour(ip(kClientAddress), again, std::chrono::milliseconds(1)));
    EXPECT_EQ(macText(again), kClientMac);

    uint8_t own[6] = {};
    ASSERT_TRUE(resolveNeighbour(ip(kGatewayAddress), own));
    EXPECT_EQ(macText(own), kGatewayMac);
}

TEST(ResolveNeighbour, FailsForSilentOffLinkAndMissingOutput)
{
    Lan lan;
    QUORLEN_BUILD_LAN(lan);
    InNamespace inside(lan.gateway.name());
    ASSERT_TRUE(inside.ok());
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(resolveNeighbour(ip("10.77.0.99"), mac, std::chrono::milliseconds(300)));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5)) << "the wait is bounded";

    EXPECT_FALSE(resolveNeighbour(ip("192.0.2.1"), mac)) << "no route: not on the LAN";
    EXPECT_FALSE(resolveNeighbour(ip(kClientAddress), nullptr));
    EXPECT_EQ(macText(mac), "01:02:03:04:05:06") << "nothing written on failure";
}

} // namespace
} // namespace quorlen::test
