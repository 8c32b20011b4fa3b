// The simulator's own framing, checks and device behaviour, and the
// cctalk-sim program's command interface.

#include "ccsim/pty_sim.h"
#include "ccsim/simulator.h"

#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace ccsim {
namespace {

// Test harness: the Simulator's output callback appends every emission as a (time, bytes) pair to
// out, lastReply gives the latest one or empty bytes, and host feeds bytes to the simulator as if
// sent by the host at time at.
struct Capture {
    std::vector<std::pair<int64_t, Bytes>> out;
    // The lambda captures this, and out is declared above sim, so out is constructed first and is
    // ready for any callback sim makes.
    Simulator sim{[this](int64_t at, const Bytes& b) { out.emplace_back(at, b); }};
    Bytes lastReply() const { return out.empty() ? Bytes{} : out.back().second; }
    void host(const Bytes& b, int64_t at = 0) { sim.fromHost(b.data(), b.size(), at); }
};

TEST(Simulator, CrcAndRepliesMatchPublishedFrames)
{
    const std::string check = "123456789";
    // 0x31C3 is the CRC-16/XMODEM check value of "123456789", so crc16 must be that variant.
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x31C3);

    Capture c;
    c.sim.bill().counter = 6;
    Simulator::pushEvent(c.sim.bill(), 2, 1); // counter 7, note 2 in escrow
    c.host({40, 0, 49, 159, 93});             // bill poll
    // The 11 data bytes are the event counter 7 followed by five event pairs: the newest, note 2
    // in escrow as (2, 1), comes first and the other four are zero.
    EXPECT_EQ(c.lastReply(), (Bytes{1, 11, 138, 0, 7, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 163}));
    c.host({40, 2, 192, 156, 69, 85, 18});    // scaling "EU"
    EXPECT_EQ(c.lastReply(), (Bytes{1, 3, 155, 0, 100, 0, 2, 204}));
    c.host({2, 1, 1, 184, 6, 62});            // coin id of channel 6
    EXPECT_EQ(c.lastReply(), (Bytes{1, 6, 2, 0, 'E', 'U', '2', '0', '0', 'A', 138}));
}

TEST(Simulator, StrayFrameAndJunkComeBeforeTheReply)
{
    Capture c;
    c.sim.injectFault(Fault::Stray, 1, 2);
    c.sim.injectFault(Fault::Garbage, 1, 2);
    const Bytes reply{1, 6, 2, 0, 'E', 'U', '2', '0', '0', 'A', 138};
    c.host({2, 1, 1, 184, 6, 62}, 0);
    // Changing the address from 1 to 3 adds 2 to the byte sum, so the simple checksum drops from
    // 138 to 136 and the sum of the whole frame stays 0 mod 256.
    Bytes expected{3, 6, 2, 0, 'E', 'U', '2', '0', '0', 'A', 136}; // the same, for address 3
    expected.insert(expected.end(), reply.begin(), reply.end());
    EXPECT_EQ(c.lastReply(), expected);
    // The two injected faults land on successive requests: the first reply is preceded by the
    // stray frame, and this second one by junk bytes.
    c.host({2, 1, 1, 184, 6, 62}, 100'000);
    expected = {0xFF, 0x13, 0x00};
    expected.insert(expected.end(), reply.begin(), reply.end());
    EXPECT_EQ(c.lastReply(), expected);
}

TEST(Simulator, FramesAreSplitByLengthAndChecked)
{
    Capture c;
    const Bytes poll = {2, 0, 1, 254, 255}; // simple poll to the coin acceptor
    // Feeding the poll one byte at a time, all at the same time, still gives exactly one reply,
    // because the frame is cut by its length byte and not by how the bytes arrive.
    for (uint8_t b : poll)
        c.host({b}, 1000);
    ASSERT_EQ(c.out.size(), 1u);
    EXPECT_EQ(c.lastReply(), (Bytes{1, 0, 2, 0, 253}));

    c.host({2, 0, 1}, 2000);
    // The first three bytes are dropped after the pause, and the last two are too short to be a
    // frame, so nothing is answered.
    c.host({254, 255}, 2000 + 60'000); // after a pause: the partial frame is gone
    EXPECT_EQ(c.out.size(), 1u);

    c.host({2, 0, 1, 254, 250}, 200'000); // bad checksum: no answer
    EXPECT_EQ(c.out.size(), 1u);
    // 40+0+1+254+217 = 512 is a valid simple checksum, but device 40 only takes CRC frames, so it
    // stays silent.
    c.host({40, 0, 1, 254, 217}, 300'000); // simple frame to the CRC device: no answer
    EXPECT_EQ(c.out.size(), 1u);

    c.host({0, 0, 1, 253, 2}, 400'000); // address poll: only the simple device answers
    ASSERT_EQ(c.out.size(), 2u);
    // The address poll is answered 8'000 after the request with the bare address byte 2 and no
    // frame around it.
    EXPECT_EQ(c.out.back(), (std::pair<int64_t, Bytes>{400'000 + 8'000, Bytes{2}}));
}

TEST(Simulator, EventsCountersInhibitAndEscrow)
{
    Capture c;
    Device& coin = c.sim.coin();
    EXPECT_FALSE(c.sim.insertCoin(3)) << "all channels inhibited at power-up";
    // A rejected insert is still logged: channel 0 with the code 130.
    EXPECT_EQ(coin.events[0], (std::pair<uint8_t, uint8_t>{0, 130}));
    // Channel n maps to bit n-1, so 0x0004 enables channel 3 only.
    coin.inhibitMask = 0x0004;
    EXPECT_TRUE(c.sim.insertCoin(3));
    EXPECT_EQ(coin.events[0].first, 3);
    // The new event goes in at index 0 and the rejection moves down to index 1.
    EXPECT_EQ(coin.events[1].second, 130);
    coin.counter = 255;
    c.sim.insertCoin(3);
    // Counter 255 plus one gives 1, not 0.
    EXPECT_EQ(coin.counter, 1) << "the counter skips 0 when it wraps";

    Device& bill = c.sim.bill();
    bill.inhibitMask = 0xFFFF;
    EXPECT_FALSE(c.sim.insertBill(1)) << "master-inhibited";
    c.host({40, 1, 234, 228, 1, 73}); // master enable
    EXPECT_TRUE(bill.masterEnabled);
    EXPECT_TRUE(c.sim.insertBill(2));
    EXPECT_EQ(bill.escrowChannel, 2);
    // A second note is refused while escrowChannel is occupied.
    EXPECT_FALSE(c.sim.insertBill(1)) << "one note at a time";
    c.host({40, 1, 188, 154, 1, 98}, 10'000); // route: stack
    EXPECT_EQ(bill.escrowChannel, 0);
    EXPECT_EQ(bill.events[0], (std::pair<uint8_t, uint8_t>{2, 0}));
    // Stacking logs (2, 0) as the newest event, above the earlier escrow event (2, 1).
    EXPECT_EQ(bill.events[1], (std::pair<uint8_t, uint8_t>{2, 1}));
}

TEST(Program, HelpAndCommands)
{
    const std::string program = kv::test::binDir() + "/cctalk-sim";
    std::string help;
    ASSERT_EQ(kv::test::runCommand({program, "--help"}, &help), 0);
    EXPECT_NE(help.find("pty:"), std::string::npos);
    EXPECT_NE(help.find("coin N"), std::string::npos);
    EXPECT_NE(help.find("bill N"), std::string::npos);

    kv::test::TempDir dir;
    kv::test::ChildProcess child;
    kv::test::ChildProcess::Options opt;
    opt.pipeStdin = true;
    opt.stdoutFile = dir.file("out");
    ASSERT_TRUE(child.start({program, "--link", dir.file("line"), "--control", dir.file("ctl")}, opt));
    auto output = [&] {
        std::ifstream in(dir.file("out"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Waits until the program announces its pty, then until the --link path exists, before opening
    // the line.
    ASSERT_TRUE(kv::test::waitFor([&] { return output().find("pty: /dev/") != std::string::npos; }));
    ASSERT_TRUE(kv::test::waitFor([&] { return ::access(dir.file("line").c_str(), F_OK) == 0; }));

    // A host on the linked pty sets the inhibit mask; a coin is then accepted.
    const int fd = ::open(dir.file("line").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    // Raw mode keeps the terminal layer from translating or holding back binary bytes such as 255
    // in either direction.
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    // This frame goes to address 2 and sets the mask to 255, 255. Its bytes sum to 768, which is 0
    // mod 256.
    const uint8_t mask[] = {2, 2, 1, 231, 255, 255, 22};
    ASSERT_EQ(::write(fd, mask, sizeof mask), 7);
    uint8_t ack[5] = {};
    std::size_t got = 0;
    // Reads up to 100 times until the five ACK bytes have arrived, because a pty read can return
    // them in pieces.
    for (int i = 0; i < 100 && got < 5; ++i) {
        const ssize_t n = ::read(fd, ack + got, 5 - got);
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(Bytes(ack, ack + 5), (Bytes{1, 0, 2, 0, 253}));
    ::close(fd);

    ASSERT_TRUE(child.writeStdin("coin 6\nbill 17\nstatus\n"));
    // Waiting for the status output "counter 1" means all three commands have been handled, since
    // coin 6 passed the mask set above.
    ASSERT_TRUE(kv::test::waitFor([&] { return output().find("counter 1") != std::string::npos; }));
    const std::string out = output();
    EXPECT_NE(out.find("ok accepted"), std::string::npos);
    EXPECT_NE(out.find("error: unknown command"), std::string::npos);
    EXPECT_NE(out.find("mask 0xffff"), std::string::npos);

    // The same commands on the control socket.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dir.file("ctl").c_str());
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string cmd = "bill-direct 2\n";
    ASSERT_EQ(::write(sock, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
    char reply[64] = {};
    ASSERT_GT(::read(sock, reply, sizeof reply - 1), 0);
    // bill-direct bypasses the pty line, but the validator is still master-inhibited because no
    // host enabled it.
    EXPECT_EQ(std::string(reply), "ok refused\n") << "the validator starts master-inhibited";
    ::close(sock);
    ASSERT_TRUE(child.writeStdin("quit\n"));
    EXPECT_EQ(child.wait(std::chrono::seconds(5)), 0);
}

} // namespace
} // namespace ccsim
