// The host's side of the engine: client table, lists, queries, proxy table.

#include "engine_fixture.h"

using namespace quorlen;
using qt::ip;

namespace {

class Tables : public qt::EngineTest {
protected:
    // Returns every entry in the address's hash bucket whose address matches, in bucket order; the
    // raw pointers stay valid only while those entries remain in the table, so the tests fetch
    // them again after each list change.
    std::vector<ClientEntry*> entriesOf(uint32_t addressN)
    {
        std::vector<ClientEntry*> out;
        std::lock_guard lock(engine->clientLock);
        for (auto& e : engine->clients[clientHash(addressN)])
            if (e->address == addressN)
                out.push_back(e.get());
        return out;
    }
    // Adds only to the first matching entry and stops, the way the tests model frames being
    // counted against the first entry of an address; with no entry nothing changes.
    void count(uint32_t addressN, uint32_t to, uint32_t from)
    {
        std::lock_guard lock(engine->clientLock);
        for (auto& e : engine->clients[clientHash(addressN)])
            if (e->address == addressN) {
                e->bytesToClient += to;
                e->bytesFromClient += from;
                return;
            }
    }
};

} // namespace

TEST(ClientHash, SumOfTheFourBytes)
{
    // The bucket is the byte sum modulo 256: 192 + 168 + 1 + 50 = 411, and 411 % 256 = 155.
    EXPECT_EQ(clientHash(ip("192.168.1.50")), (192u + 168 + 1 + 50) % 256);
    // 4 × 255 = 1020 wraps to 1020 % 256 = 252, so the largest sum still lands inside the 256
    // buckets.
    EXPECT_EQ(clientHash(ip("255.255.255.255")), (4u * 255) % 256);
    EXPECT_EQ(clientHash(ip("0.0.0.0")), 0u);
}

TEST_F(Tables, UserListAddsRetunesAndRemoves)
{
    const uint32_t a = ip("192.168.1.50");
    changeUserList(*engine, a, 100000, 20000, true);
    // A second add of the same address changes the existing entry's rates in place instead of
    // adding an entry.
    changeUserList(*engine, a, 300000, 40000, true); // retune, no second entry
    auto entries = entriesOf(a);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->toClient->rate, 300000u);
    EXPECT_EQ(entries[0]->fromClient->rate, 40000u);
    // The capacities are checked after the retune, so they follow the latest rates rather than the
    // first ones.
    EXPECT_EQ(entries[0]->toClient->capacity, 15000u);
    EXPECT_EQ(entries[0]->fromClient->capacity, 3028u);
    // One shaper per direction for the single entry.
    EXPECT_EQ(engine->shapers.liveCount(), 2);

    changeUserList(*engine, ip("192.168.1.51"), 0, 0, false); // absent: nothing
    EXPECT_EQ(entriesOf(a).size(), 1u);

    changeUserList(*engine, a, 0, 0, false);
    EXPECT_TRUE(entriesOf(a).empty());
    // Removing the only entry that uses the two shapers frees both.
    EXPECT_EQ(engine->shapers.liveCount(), 0);
}

TEST_F(Tables, SharedShapersLiveUntilTheLastEntryGoes)
{
    const uint32_t a = ip("192.168.1.50"), b = ip("192.168.1.60");
    // Linking from an address that has no entry creates nothing for the target.
    addUserToUser(*engine, a, b); // a has no entry: nothing
    EXPECT_TRUE(entriesOf(b).empty());

    changeUserList(*engine, a, 50000, 60000, true);
    addUserToUser(*engine, a, b);
    auto ea = entriesOf(a), eb = entriesOf(b);
    ASSERT_EQ(eb.size(), 1u);
    // b's entry points at the very same shaper objects as a's, so both addresses share one limit
    // per direction, and the count of 2 records the two holders.
    EXPECT_EQ(eb[0]->toClient, ea[0]->toClient);
    EXPECT_EQ(eb[0]->fromClient, ea[0]->fromClient);
    EXPECT_EQ(ea[0]->toClient->references.load(), 2);

    // Counters stay separate.
    count(a, 10, 20);
    // The outputs start at 1, so the zeros prove the call wrote them; b reads zero although a was
    // counted, because byte counters belong to each entry, not to the shared shapers.
    uint32_t to = 1, from = 1;
    EXPECT_TRUE(getClientTrafficInfo(*engine, b, &to, &from));
    EXPECT_EQ(to, 0u);
    EXPECT_EQ(from, 0u);

    // Removing a drops one reference; the shapers stay alive with b's entry and keep a's old rate
    // of 50000.
    changeUserList(*engine, a, 0, 0, false);
    eb = entriesOf(b);
    ASSERT_EQ(eb.size(), 1u);
    EXPECT_EQ(eb[0]->toClient->rate, 50000u);
    EXPECT_EQ(eb[0]->toClient->references.load(), 1);
    EXPECT_EQ(engine->shapers.liveCount(), 2);

    changeUserList(*engine, b, 0, 0, false);
    EXPECT_EQ(engine->shapers.liveCount(), 0);
}

TEST_F(Tables, SecondEntryOfAnAddressWaitsBehindTheFirst)
{
    const uint32_t a = ip("192.168.1.50"), b = ip("192.168.1.60");
    changeUserList(*engine, a, 1000, 1000, true);
    changeUserList(*engine, b, 2000, 2000, true);
    // b already has its own entry, so linking a adds a second entry behind it rather than
    // replacing it.
    addUserToUser(*engine, a, b); // b now has two entries
    auto eb = entriesOf(b);
    ASSERT_EQ(eb.size(), 2u);
    // The bytes land in eb[0], b's own entry, and the second entry stays at zero.
    count(b, 7, 9); // frames use the first entry
    EXPECT_EQ(eb[0]->bytesToClient, 7u);
    EXPECT_EQ(eb[1]->bytesToClient, 0u);

    // Reading visits every entry: the last one's values, all zeroed.
    eb[1]->bytesToClient = 3;
    uint32_t to = 0;
    // The read visits both entries in order, writing each one's value to the output and zeroing
    // it, so the output ends as the last entry's 3 and the first entry's 7 is cleared too.
    EXPECT_TRUE(getClientTrafficInfo(*engine, b, &to, nullptr));
    EXPECT_EQ(to, 3u);
    EXPECT_EQ(eb[0]->bytesToClient, 0u);

    // Removal takes the first entry, b's own at rate 2000, and leaves the entry that shares a's
    // shapers at 1000.
    changeUserList(*engine, b, 0, 0, false); // removes the first
    eb = entriesOf(b);
    ASSERT_EQ(eb.size(), 1u);
    EXPECT_EQ(eb[0]->toClient->rate, 1000u);
}

TEST_F(Tables, TrafficInfoReadsAndZeroesOnlyWhatIsAsked)
{
    const uint32_t a = ip("192.168.1.50");
    uint32_t to = 77, from = 88;
    // An unknown address returns false and leaves both outputs at 77 and 88.
    EXPECT_FALSE(getClientTrafficInfo(*engine, a, &to, &from));
    EXPECT_EQ(to, 77u);
    EXPECT_EQ(from, 88u);

    changeUserList(*engine, a, 1000, 1000, true);
    count(a, 1514, 60);
    // A null pointer skips that direction: from is neither read nor zeroed here.
    EXPECT_TRUE(getClientTrafficInfo(*engine, a, &to, nullptr));
    EXPECT_EQ(to, 1514u);
    EXPECT_TRUE(getClientTrafficInfo(*engine, a, &to, &from));
    // to was zeroed by the previous read, while from still holds the 60 counted earlier.
    EXPECT_EQ(to, 0u);
    EXPECT_EQ(from, 60u); // not zeroed by the first call
    count(a, 100, 0);
    EXPECT_TRUE(getClientTrafficInfo(*engine, a, &to, &from));
    EXPECT_EQ(to, 100u);
    EXPECT_EQ(from, 0u);
}

TEST_F(Tables, AddressAndMacListsKeepOneEntryPerValue)
{
    const uint32_t a = ip("10.0.0.1"), b = ip("10.0.0.2");
    changeWhiteIpList(*engine, a, true);
    changeWhiteIpList(*engine, b, true);
    changeWhiteIpList(*engine, a, true);
    // Duplicate adds are ignored and insertion order is kept, so a stays first; removing an absent
    // value is a no-op.
    EXPECT_EQ(engine->whiteAddresses, (std::vector<uint32_t>{a, b}));
    changeWhiteIpList(*engine, ip("10.0.0.3"), false);
    changeWhiteIpList(*engine, a, false);
    EXPECT_EQ(engine->whiteAddresses, (std::vector<uint32_t>{b}));

    changeRemoteWhiteIpList(*engine, a, true);
    changeRemoteWhiteIpList(*engine, a, true);
    EXPECT_EQ(engine->remoteWhiteAddresses.size(), 1u);

    const Mac m{1, 2, 3, 4, 5, 6}, n{1, 2, 3, 4, 5, 7};
    changeWhiteMacList(*engine, m.data(), true);
    changeWhiteMacList(*engine, m.data(), true);
    changeWhiteMacList(*engine, n.data(), false);
    // MACs are stored packed into 64-bit values; removing n, which differs from m only in its last
    // byte, leaves m in place.
    EXPECT_EQ(engine->whiteMacs, (std::vector<uint64_t>{packMac(m.data())}));
}

TEST_F(Tables, RangesKeepTheirByteOrders)
{
    // Log-redirect ranges come in host order, port rules in network order;
    // both compare in host order.
    changeLogRedirectList(*engine, 0xC0A80100, 0xC0A801FF, 8000, true);
    changeLogRedirectList(*engine, 0xC0A80100, 0xC0A801FF, 8000, true);
    ASSERT_EQ(engine->logRedirects.size(), 1u);
    EXPECT_EQ(engine->logRedirects[0].from, 0xC0A80100u);
    // The range is stored as given in host order, while the portal port is stored in network
    // order.
    EXPECT_EQ(engine->logRedirects[0].portalPort, htons(8000));
    // Removal needs the port to match as well, so the same range with port 8001 is not found.
    changeLogRedirectList(*engine, 0xC0A80100, 0xC0A801FF, 8001, false); // not equal
    EXPECT_EQ(engine->logRedirects.size(), 1u);
    changeLogRedirectList(*engine, 0xC0A80100, 0xC0A801FF, 8000, false);
    EXPECT_TRUE(engine->logRedirects.empty());

    changePortRuleList(*engine, ip("10.0.0.0"), ip("10.0.0.255"), htons(1), htons(1023), true);
    changePortRuleList(*engine, ip("10.0.0.0"), ip("10.0.0.255"), htons(1), htons(1023), true);
    ASSERT_EQ(engine->portRules.size(), 1u);
    EXPECT_EQ(engine->portRules[0].from, 0x0A000000u);
    EXPECT_EQ(engine->portRules[0].to, 0x0A0000FFu);
    EXPECT_EQ(engine->portRules[0].lastPort, htons(1023));
    changePortRuleList(*engine, ip("10.0.0.0"), ip("10.0.0.255"), htons(1), htons(1023), false);
    EXPECT_TRUE(engine->portRules.empty());
}

TEST_F(Tables, TextListsStoreUpperCaseAndMatchRemovalsExactly)
{
    changeExtList(*engine, ".php", true);
    EXPECT_EQ(engine->extensions, (std::vector<std::string>{".PHP"}));
    // Removal compares the given text exactly, without upper-casing it, so lower-case input never
    // matches a stored entry.
    changeExtList(*engine, ".php", false); // lower case finds nothing
    EXPECT_EQ(engine->extensions.size(), 1u);
    // The upper-case text equals the stored one, so this add counts as a duplicate.
    changeExtList(*engine, ".PHP", true);  // equal to the stored text: no second
    EXPECT_EQ(engine->extensions.size(), 1u);
    changeExtList(*engine, ".PHP", false);
    EXPECT_TRUE(engine->extensions.empty());

    changeRestrictedList(*engine, "casino.example", true);
    EXPECT_EQ(engine->restricted, (std::vector<std::string>{"CASINO.EXAMPLE"}));

    // Non-letters are left alone; long texts are cut to their buffer.
    const std::string longText(400, 'x');
    changeRestrictedList(*engine, longText.c_str(), true);
    ASSERT_EQ(engine->restricted.size(), 2u);
    // The 400-character text is cut to kListTextMax characters before storing, and removal must
    // use the cut text to find it.
    EXPECT_EQ(engine->restricted[1], std::string(kListTextMax, 'X'));
    changeRestrictedList(*engine, std::string(kListTextMax, 'X').c_str(), false);
    EXPECT_EQ(engine->restricted.size(), 1u);
    // Only a to z change; dashes, underscores, digits, spaces and bytes above 127 pass through
    // unchanged.
    EXPECT_EQ(upperText("a-z_1 \xe4", 100), "A-Z_1 \xe4");
}

TEST_F(Tables, CustomPageKeepsItsFirstAnswer)
{
    changeCustomPageList(*engine, "promo", "HTTP/1.0 200 OK\r\n\r\nfirst", true);
    // Names are upper-cased before comparison, so "PROMO" matches "promo" and the first page is
    // kept, not replaced.
    changeCustomPageList(*engine, "PROMO", "HTTP/1.0 200 OK\r\n\r\nsecond", true);
    ASSERT_EQ(engine->customPages.size(), 1u);
    EXPECT_EQ(engine->customPages[0].page, "HTTP/1.0 200 OK\r\n\r\nfirst");
    // The removal succeeds with an empty page argument, leaving room for the re-add below.
    changeCustomPageList(*engine, "PROMO", "", false);
    changeCustomPageList(*engine, "PROMO", std::string(2000, 'p').c_str(), true);
    ASSERT_EQ(engine->customPages.size(), 1u);
    // A 2000-character page is cut to kCustomPageMax, and the restricted body below is likewise
    // cut to kRestrictedBodyMax.
    EXPECT_EQ(engine->customPages[0].page.size(), kCustomPageMax);

    setRestrictedBody(*engine, std::string(5000, 'r').c_str());
    EXPECT_EQ(engine->restrictedBody.size(), kRestrictedBodyMax);
}

TEST(ProxyTableTest, KeyedByClientAddressAndPortWithExpiryAndCap)
{
    ProxyTable t;
    const uint32_t a = ip("192.168.1.50"), b = ip("192.168.1.51");
    const uint32_t x = ip("1.1.1.1"), y = ip("2.2.2.2");
    const uint16_t port = htons(40000), http = htons(80);
    // Without a SYN, a request for an unknown key creates nothing and returns false.
    EXPECT_FALSE(t.useForRequest(a, port, x, http, false)); // no SYN, no entry
    EXPECT_TRUE(t.useForRequest(a, port, x, http, true));
    // The same port with a different client address is a separate key, so both entries exist.
    EXPECT_TRUE(t.useForRequest(b, port, y, http, true));
    EXPECT_TRUE(t.useForRequest(a, port, x, http, false));
    // A lookup by port alone matches both entries and returns the older one's remote, x; an unused
    // port gives 0.
    EXPECT_EQ(t.remoteHostByPort(port), x); // the older one
    EXPECT_EQ(t.remoteHostByPort(htons(40001)), 0u);

    // A new SYN of the same client address and port replaces its entry.
    EXPECT_TRUE(t.useForRequest(a, port, y, http, true));
    // The replacing SYN keeps the table at two entries, and the old remote x no longer matches
    // that key.
    EXPECT_EQ(t.size(), 2u);
    EXPECT_FALSE(t.useForRequest(a, port, x, http, false));
    uint32_t addr = 0;
    uint16_t p = 0;
    ASSERT_TRUE(t.findForAnswer(a, port, addr, p));
    EXPECT_EQ(addr, y);

    // One second before the idle limit nothing expires; two seconds past it both entries go.
    t.expire(ProxyTable::now() + ProxyTable::kIdleSeconds - 1);
    EXPECT_EQ(t.size(), 2u);
    t.expire(ProxyTable::now() + ProxyTable::kIdleSeconds + 2);
    EXPECT_EQ(t.size(), 0u);

    // The table is empty here, so kCapacity + 10 SYNs from distinct addresses leave exactly
    // kCapacity entries, with the earliest evicted first.
    for (uint32_t i = 0; i < ProxyTable::kCapacity + 10; ++i)
        t.useForRequest(htonl(0x0A000000 + i), port, x, http, true);
    EXPECT_EQ(t.size(), ProxyTable::kCapacity);
    EXPECT_FALSE(t.findForAnswer(htonl(0x0A000000), port, addr, p)); // oldest went first
}

TEST(ProxyTableTest, OneClientsFloodOnlyEvictsItsOwnEntries)
{
    ProxyTable t;
    const uint32_t x = ip("1.1.1.1");
    const uint16_t http = htons(80);
    // Quiet clients, then one client opening connections without end.
    const uint32_t quiet = 0x0A000000;
    for (uint32_t i = 0; i < 100; ++i)
        t.useForRequest(htonl(quiet + i), htons(40000), x, http, true);
    const uint32_t busy = ip("192.168.1.99");
    // 3 × kPerClient ports from one address: past kPerClient, each new SYN evicts that client's
    // own oldest entry, so ports 1 to 2 × kPerClient are gone.
    for (uint32_t port = 1; port <= 3 * ProxyTable::kPerClient; ++port)
        t.useForRequest(busy, htons(uint16_t(port)), x, http, true);
    EXPECT_EQ(t.countFor(busy), ProxyTable::kPerClient);
    EXPECT_FALSE(t.useForRequest(busy, htons(1), x, http, false)) << "its oldest went first";
    EXPECT_TRUE(t.useForRequest(busy, htons(uint16_t(3 * ProxyTable::kPerClient)), x, http, false));

    // A full table: the client holding the most gives up its oldest.
    for (uint32_t i = 100; t.size() < ProxyTable::kCapacity; ++i)
        t.useForRequest(htonl(quiet + i), htons(40000), x, http, true);
    // The table is full, and the test expects each of these 500 SYNs to evict an entry of busy,
    // the largest holder, while the 100 quiet clients lose nothing.
    for (uint32_t port = 1; port <= 500; ++port)
        t.useForRequest(ip("192.168.1.98"), htons(uint16_t(port)), x, http, true);
    EXPECT_EQ(t.size(), ProxyTable::kCapacity);
    EXPECT_EQ(t.countFor(busy), ProxyTable::kPerClient - 500);
    uint32_t addr = 0;
    uint16_t p = 0;
    for (uint32_t i = 0; i < 100; ++i)
        EXPECT_TRUE(t.findForAnswer(htonl(quiet + i), htons(40000), addr, p)) << i;
}

TEST(ConnectionTableTest, PerClientCapEvictsThatClientsOldest)
{
    // A per-client limit of 3 and a total of 100, as the counts below bear out.
    ConnectionTable<BlockedConnection> t(3, 100);
    const uint32_t a = ip("192.168.1.50"), b = ip("192.168.1.51");
    // Five records for a: ports 1 and 2 are evicted to hold a at 3, ports 3 to 5 stay, and b is
    // untouched.
    for (uint16_t port = 1; port <= 5; ++port)
        t.add(BlockedConnection{a, port, 0, 0, 10}, false);
    t.add(BlockedConnection{b, 1, 0, 0, 10}, false);
    EXPECT_EQ(t.countFor(a), 3u);
    EXPECT_EQ(t.countFor(b), 1u);
    EXPECT_EQ(t.findFirst(a, 2, [](auto&) { return true; }), nullptr);
    EXPECT_NE(t.findFirst(a, 3, [](auto&) { return true; }), nullptr);
    // Records of one key are visited in creation order.
    t.add(BlockedConnection{b, 1, 7, 0, 10}, false);
    // A second record with an existing key is kept alongside the first; findFirst returns the
    // older one, whose third field is 0, not 7.
    auto* first = t.findFirst(b, 1, [](auto&) { return true; });
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->requestedAddress, 0u);
}

TEST(ConnectionTableTest, AFullTableEvictsStrangersBeforeAuthorisedClients)
{
    // A per-client limit of 8 and a total of 20.
    ConnectionTable<BlockedConnection> t(8, 20);
    const uint32_t a = ip("192.168.1.50"), b = ip("192.168.1.51");
    for (uint16_t port = 1; port <= 4; ++port)
        ASSERT_NE(t.add(BlockedConnection{a, port, 0, 0, 10}, true), nullptr);
    // A flood with a new source address in every frame.
    for (uint32_t i = 0; i < 1000; ++i) {
        // Each stranger add succeeds by evicting the oldest stranger, never one of a's authorised
        // records.
        ASSERT_NE(t.add(BlockedConnection{htonl(0x0A000000 + i), 80, 0, 0, 10}, false), nullptr);
        ASSERT_LE(t.size(), 20u);
    }
    EXPECT_EQ(t.size(), 20u);
    EXPECT_EQ(t.countFor(a), 4u);
    // 20 − 4 = 16 slots stay for strangers, so the newest 16 (numbers 984 to 999) remain and 983
    // is gone.
    EXPECT_EQ(t.countFor(htonl(0x0A000000 + 999)), 1u) << "the newest stranger is in";
    EXPECT_EQ(t.countFor(htonl(0x0A000000 + 983)), 0u) << "the oldest ones went";

    // Authorised clients fill the rest: strangers are refused, not let in at
    // an authorised client's cost; among authorised clients the one holding
    // the most gives way.
    const uint32_t d = ip("192.168.1.53");
    for (uint16_t port = 1; port <= 8; ++port)
        t.add(BlockedConnection{b, port, 0, 0, 10}, true);
    // b's eight records and these eight push out all 16 strangers, leaving a at its limit of 8, b
    // at 8 and d at 4, 20 in all.
    for (uint16_t port = 5; port <= 8; ++port) {
        t.add(BlockedConnection{a, port, 0, 0, 10}, true);
        t.add(BlockedConnection{d, port, 0, 0, 10}, true);
    }
    EXPECT_EQ(t.size(), 20u);
    // With no stranger left to evict, a new stranger is refused rather than displacing an
    // authorised record.
    EXPECT_EQ(t.add(BlockedConnection{ip("10.9.9.9"), 80, 0, 0, 10}, false), nullptr);
    EXPECT_EQ(t.countFor(a) + t.countFor(b) + t.countFor(d), 20u);
    const uint32_t c = ip("192.168.1.52");
    // Each of c's six records evicts the oldest record of the largest authorised holder: a and b
    // start at 8 and give up three apiece to end at 5, while d at 4 is never the largest.
    for (uint16_t port = 1; port <= 6; ++port)
        t.add(BlockedConnection{c, port, 0, 0, 10}, true);
    EXPECT_EQ(t.size(), 20u);
    EXPECT_EQ(t.countFor(c), 6u);
    EXPECT_EQ(t.countFor(a), 5u);
    EXPECT_EQ(t.countFor(b), 5u);
    EXPECT_EQ(t.countFor(d), 4u) << "the smallest holder keeps all of its records";
    EXPECT_EQ(t.findFirst(b, 3, [](auto&) { return true; }), nullptr) << "b's oldest went";
    EXPECT_NE(t.findFirst(b, 4, [](auto&) { return true; }), nullptr);

    // Aging still removes what expires, from both kinds.
    for (int i = 0; i < 10; ++i)
        t.age();
    // After ten age() calls no record created with 10 as its last field remains, authorised or
    // not, and the table accepts new records again.
    EXPECT_EQ(t.size(), 0u);
    EXPECT_NE(t.add(BlockedConnection{a, 1, 0, 0, 10}, true), nullptr);
}
