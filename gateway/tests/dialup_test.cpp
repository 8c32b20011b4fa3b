// The dial-up layer over pppd folder fixtures: a peers folder as the phone
// book, pid files as connections, and the links they name answered by the
// test. The host's record is checked byte for byte.

#include "ras.h"

#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

using quorlen::RasLinkState;

uint32_t ip(const char* t)
{
    in_addr a{};
    inet_pton(AF_INET, t, &a);
    return a.s_addr;
}

class DialUpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(peers());
        std::filesystem::create_directories(run());
        ras = quorlen::makeFolderRas(peers(), run(), [this](const std::string& name, RasLinkState& out) {
            ++linkQueries;
            auto it = links.find(name);
            if (it == links.end())
                return false;
            out = it->second;
            return true;
        });
    }

    std::string peers() const { return dir.file("peers"); }
    std::string run() const { return dir.file("run"); }
    void peer(const std::string& name, const std::string& text = "/dev/ttyUSB0\n")
    {
        std::ofstream(peers() + "/" + name) << text;
    }
    /// pppd's pid file for link name @p entry: @p pid, then the interface.
    void pidFile(const std::string& entry, long pid, const std::string& interface)
    {
        std::ofstream(run() + "/ppp-" + entry + ".pid") << pid << "\n" << interface << "\n";
    }
    DialUpList list()
    {
        quorlen::CRasMonitor monitor(*ras);
        EXPECT_EQ(monitor.snapshot(), 0);
        DialUpList out;
        std::memset(&out, 0xAB, sizeof out);
        monitor.fill(out);
        return out;
    }
    static bool zeroFrom(const DialUpList& l, size_t offset)
    {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&l);
        for (size_t i = offset; i < sizeof l; ++i)
            if (bytes[i] != 0)
                return false;
        return true;
    }

    kv::test::TempDir dir{"quorlen-dialup"};
    std::map<std::string, RasLinkState> links;
    std::atomic<int> linkQueries{0};
    std::unique_ptr<quorlen::RasSystem> ras;
};

TEST_F(DialUpTest, EmptyOrMissingPhoneBookGivesACountOfZeroAndAllZeroBytes)
{
    static_assert(sizeof(DialUpList) == 8324);
    DialUpList l = list();
    EXPECT_EQ(l.count, 0);
    EXPECT_TRUE(zeroFrom(l, 0));
    std::filesystem::remove_all(peers());
    l = list();
    EXPECT_EQ(l.count, 0);
    EXPECT_TRUE(zeroFrom(l, 0));
}

TEST_F(DialUpTest, ConnectedEntriesShowTheirAddressOthersZero)
{
    peer("office");
    peer("provider");
    peer("spare");
    peer(".hidden");
    peer("provider~");
    // A folder and a link are no entries whose properties can be read.
    std::filesystem::create_directory(peers() + "/folder");
    std::filesystem::create_symlink("/etc/passwd", peers() + "/link");
    pidFile("PROVIDER", getpid(), "ppp0");      // names compare without case
    pidFile("office", getpid(), "ppp1");        // still dialing: no link yet
    pidFile("spare", 999999999, "ppp2");        // pppd gone: no connection
    links["ppp0"] = {true, ip("100.64.1.2"), ip("100.64.0.1")};
    links["ppp2"] = {true, ip("100.64.9.9"), 0};

    DialUpList l = list();
    ASSERT_EQ(l.count, 3);
    EXPECT_STREQ(l.names[0], "office");
    EXPECT_STREQ(l.names[1], "provider");
    EXPECT_STREQ(l.names[2], "spare");
    EXPECT_EQ(l.clientAddressN[0], 0u);
    EXPECT_EQ(l.clientAddressN[1], ip("100.64.1.2"));
    EXPECT_EQ(l.clientAddressN[2], 0u);

    uint32_t address = 0, state = 0;
    EXPECT_EQ(quorlen::FindDialUpConnection(*ras, "Provider", address, state), 0);
    EXPECT_EQ(address, ip("100.64.1.2"));
    EXPECT_EQ(state, quorlen::kRasConnected);
    address = state = 0;
    EXPECT_EQ(quorlen::FindDialUpConnection(*ras, "spare", address, state), 0);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(state, 0u);
}

TEST_F(DialUpTest, ThirtyThreeEntriesDeliverThirtyTwoAndLongNamesFitTheirSlot)
{
    const std::string longName(255, 'n');
    peer(longName);
    for (int i = 0; i < 32; ++i)
        peer("entry" + std::to_string(100 + i));
    DialUpList l = list();
    EXPECT_EQ(l.count, 32);
    // Sorted: the 32 "entry" names come first, the long one would be 33rd.
    EXPECT_STREQ(l.names[0], "entry100");
    EXPECT_STREQ(l.names[31], "entry131");
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(l.clientAddressN[i], 0u);

    // Alone, the 255 characters fill the slot with the terminating zero.
    for (int i = 0; i < 32; ++i)
        std::filesystem::remove(peers() + "/entry" + std::to_string(100 + i));
    l = list();
    ASSERT_EQ(l.count, 1);
    EXPECT_EQ(std::memcmp(l.names[0], longName.data(), 255), 0);
    EXPECT_EQ(l.names[0][255], 0);
    EXPECT_TRUE(zeroFrom(l, 4 + 256));
}

TEST_F(DialUpTest, NamesAreComparedNeverUsedAsPaths)
{
    // A pid file outside the run folder, named as a crafted entry would
    // reach it if the name became a path.
    std::filesystem::create_directories(dir.file("elsewhere"));
    std::ofstream(dir.file("elsewhere/ppp-x.pid")) << getpid() << "\nppp0\n";
    links["ppp0"] = {true, ip("100.64.1.2"), 0};
    uint32_t address = 0, state = 0;
    EXPECT_EQ(quorlen::FindDialUpConnection(*ras, "../elsewhere/ppp-x", address, state), 0);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(linkQueries.load(), 0);
}

TEST_F(DialUpTest, ALinkWithoutAddressIsAskedAgainUntilCancelled)
{
    peer("provider");
    pidFile("provider", getpid(), "ppp0");
    links["ppp0"] = {true, 0, 0};
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        kv::test::waitFor([&] { return linkQueries.load() >= 2; });
        cancel = true;
    });
    uint32_t address = 0, state = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quorlen::FindDialUpConnection(*ras, "provider", address, state, [&] { return cancel.load(); }),
              quorlen::kRasProjectionNotComplete);
    canceller.join();
    EXPECT_EQ(address, 0u);
    // Cancelled after the second query, well before ten tries.
    EXPECT_LT(linkQueries.load(), 10);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

} // namespace
