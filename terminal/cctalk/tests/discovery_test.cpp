// The component shell and discovery on a virtual clock: port handling,
// address polls and echo detection from scripted bytes, identification
// against the device simulator.

#include "rig.h"

#include <gtest/gtest.h>

namespace cctalk::test {
namespace {

// Port names are matched against PortList without regard to case, so "/DEV/TTYUSB0" is accepted. A
// name that is not listed throws EStringListError and leaves the stored port as it was. OpenPort
// hands the stored name and baud rate to the line.
TEST(Component, PortNameAndOpenClose)
{
    Rig rig;
    EXPECT_EQ(rig.cc->PortList(), (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"}));
    // A fresh component: the name already set is accepted though unlisted
    auto cc = std::make_unique<TCCTalk>(std::make_unique<FakeLine>(rig.clock), rig.clock);
    EXPECT_EQ(cc->Port(), "COM1");
    EXPECT_NO_THROW(cc->SetPort("COM1"));
    rig.cc->SetPort("/DEV/TTYUSB0");
    EXPECT_EQ(rig.cc->Port(), "/dev/ttyUSB0") << "stored as the list spells it";
    // The rejected name must not replace the port set before it, as the next check shows.
    EXPECT_THROW(rig.cc->SetPort("/dev/ttyS9"), EStringListError);
    EXPECT_EQ(rig.cc->Port(), "/dev/ttyUSB0");
    rig.cc->SetBaudRate(br_19200);
    EXPECT_TRUE(rig.cc->OpenPort());
    EXPECT_EQ(rig.line->openedName, "/dev/ttyUSB0");
    EXPECT_EQ(rig.line->openedRate, br_19200);
    EXPECT_TRUE(rig.cc->ClosePort());

    // Nothing goes out on a closed port, and nothing is raised.
    const auto before = rig.line->sent.size();
    rig.cc->Initialize();
    rig.clock.advance(100);
    EXPECT_EQ(rig.line->sent.size(), before);

    // A refused open is raised as EComPort, not reported through OpenPort's result.
    rig.line->refuseOpen = true;
    EXPECT_THROW(rig.cc->OpenPort(), EComPort);
}

// startUp leaves both counters at 0. A ClosePort that fails returns false and keeps them. Only a
// close that succeeds resets both counters to -1.
TEST(Component, ClosePortThatFailsKeepsTheCounters)
{
    SimRig rig;
    startUp(rig);
    ASSERT_EQ(rig.cc->coinCounter(), 0);
    rig.line->refuseClose = true;
    EXPECT_FALSE(rig.cc->ClosePort());
    EXPECT_EQ(rig.cc->coinCounter(), 0);
    EXPECT_EQ(rig.cc->billCounter(), 0);
    rig.line->refuseClose = false;
    EXPECT_TRUE(rig.cc->ClosePort());
    EXPECT_EQ(rig.cc->coinCounter(), -1);
    EXPECT_EQ(rig.cc->billCounter(), -1);
}

// Delivers 100 bursts of 1000 bytes, 100,000 bytes in all, at 0 to 99 ms with no request pending.
// The receive buffer must still stay within kMaxRxBuffer.
TEST(Component, UnaskedBytesDoNotPileUp)
{
    Rig rig;
    for (int i = 0; i < 100; ++i)
        rig.line->deliver(std::vector<uint8_t>(1000, 0x55), i);
    rig.clock.advance(200);
    EXPECT_LE(rig.cc->rxBufferSize(), TCCTalk::kMaxRxBuffer);
}

// One line failure must reach lineErrors exactly once and leave the component closed.
TEST(Component, LineFailureReachesTheOwnerOnce)
{
    Rig rig;
    rig.line->fail("Input/output error");
    ASSERT_EQ(rig.lineErrors.size(), 1u);
    EXPECT_FALSE(rig.cc->isOpen());
}

// Address-poll replies arriving in pieces after the simple poll.
struct AddressCase {
    const char* name;
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<int> addresses;
    bool echo;
};

TEST(Discovery, AddressPollReplies)
{
    // The echo is the poll's own five bytes {0, 0, 1, 253, 2}. A five-byte reply frame left over
    // from earlier is expected to be skipped. Byte 1, the host's own address, is never taken as a
    // device. In these cases a second reply byte adds no second device.
    const AddressCase cases[] = {
        {"echo in one piece", {{0, 0, 1, 253, 2, 2}}, {2}, true},
        {"echo in two pieces", {{0, 0, 1}, {253, 2, 2}}, {2}, true},
        {"echo byte by byte", {{0}, {0}, {1}, {253}, {2}, {2}}, {2}, true},
        {"no echo", {{2}}, {2}, false},
        {"echo still arriving", {{0, 0}}, {}, false},
        {"two devices, no echo", {{2}, {3}}, {2}, false},
        {"two devices, echo", {{0, 0, 1, 253, 2, 3, 2}}, {3}, true},
        {"foreign bytes, no echo", {{9, 9, 9, 9, 9, 9}}, {}, false},
        {"a late reply first, then the answer", {{1, 0, 2}, {0, 253}, {2}}, {2}, false},
        {"a late reply first, echo", {{1, 0, 2, 0, 253, 0, 0, 1, 253, 2}, {5}}, {5}, true},
        {"the host's own address", {{1}}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.cc->Initialize();
        // The first frame sent after Initialize is the simple address poll, which is the echo the
        // cases contain.
        ASSERT_EQ(rig.line->sent.at(0).bytes, (Bytes{0, 0, 1, 253, 2}));
        // t is raised before each use, so pieces land at 3, 5, 7 ms and so on; six pieces end at
        // 13 ms.
        double t = 1;
        for (const auto& p : c.pieces)
            rig.line->deliver(p, t += 2);
        // 100 ms is well past the last piece at 13 ms.
        rig.clock.advance(100);
        std::vector<int> got;
        for (const auto& d : rig.cc->devices()) {
            got.push_back(d.Address);
            // A device found by the simple address poll is recorded without CRC and with category
            // 0 until it is identified.
            EXPECT_FALSE(d.UsesCRC);
            EXPECT_EQ(d.Category, 0);
        }
        EXPECT_EQ(got, c.addresses);
        EXPECT_EQ(rig.cc->echo(), c.echo);
    }
}

// Address 7 answers both the simple address poll and the CRC address poll. It must give one
// record, and that record keeps the simple checksum.
TEST(Discovery, SameAddressOnBothPollsIsOneSimpleRecord)
{
    Rig rig;
    rig.cc->Initialize();
    rig.line->deliver({7}, 5);
    rig.clock.advance(1500);
    // By 1500 ms the last frame sent is the CRC address poll, so the second reply answers that
    // poll.
    ASSERT_EQ(rig.line->sent.back().bytes, (Bytes{0, 0, 178, 253, 62})) << "the CRC address poll";
    rig.line->deliver({7}, 5);
    rig.clock.advance(100);
    ASSERT_EQ(rig.cc->devices().size(), 1u);
    EXPECT_FALSE(rig.cc->devices()[0].UsesCRC);
}

// Runs once on a plain line and once on a line that echoes in 2-byte pieces. Both runs must give
// one onDevicesInfo call with the coin acceptor at 2, using the simple checksum, and the bill
// validator at 40, using CRC.
TEST(Discovery, BothDevicesIdentifiedAndReportedOnce)
{
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "echoing line, echo in 2-byte pieces" : "plain line");
        SimRig rig;
        rig.sim().setEcho(echo, 2);
        rig.sim().coin().serial = 257;   // data 1, 1, 0
        rig.sim().bill().serial = 65536; // data 0, 0, 1
        rig.cc->Initialize();
        rig.clock.advance(20000);

        EXPECT_EQ(rig.cc->echo(), echo);
        // Both devices come in a single report, not one report per device.
        ASSERT_EQ(rig.infos.size(), 1u);
        const auto& d = rig.infos[0];
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0].Address, 2);
        EXPECT_FALSE(d[0].UsesCRC);
        EXPECT_EQ(d[0].Category, 1);
        EXPECT_EQ(d[0].EquipmentCategory, "Coin Acceptor");
        EXPECT_EQ(d[0].Manufacturer, "SIM");
        EXPECT_EQ(d[0].ProductCode, "CA-16");
        EXPECT_EQ(d[0].AssemblyCode, "B1");
        EXPECT_EQ(d[0].SoftwareVersion, "1.0.3");
        EXPECT_EQ(d[0].SerialNumber, 257);
        EXPECT_EQ(d[1].Address, 40);
        EXPECT_TRUE(d[1].UsesCRC);
        EXPECT_EQ(d[1].Category, 2);
        EXPECT_EQ(d[1].EquipmentCategory, "Bill Validator");
        EXPECT_EQ(d[1].SerialNumber, 65536);

        // Raised after the bill validator's serial number, on the 300 ms
        // ticks: 3.0 s of address polls, then 7 ticks per device.
        const auto serials = rig.sentWithHeader(242);
        // There are exactly two header-242 requests, and bytes[0], the destination, shows that the
        // second went to the bill validator at 40.
        ASSERT_EQ(serials.size(), 2u);
        EXPECT_EQ(serials[1].bytes[0], 40);
        // The us field is in microseconds, so dividing by 1000 compares it in ms with infoAtMs.
        EXPECT_GT(rig.infoAtMs[0], serials[1].us / 1000.0);
        EXPECT_NEAR(rig.infoAtMs[0], 3000 + 13 * 300, 1);
        EXPECT_EQ(rig.sentWithHeader(245).size(), 2u) << "each request once on a healthy line";
        rig.cc->OpenPort();
        EXPECT_FALSE(rig.cc->echo()) << "forgotten until the next address poll";
    }
}

// Lower-case or upper-case text both give category 1. A leading or trailing space, or other text,
// gives 0. EquipmentCategory keeps the text exactly as the device sent it.
TEST(Discovery, CategoryTextIsComparedExactlyAfterUpperCasing)
{
    const std::pair<const char*, int> cases[] = {
        {"coin acceptor", 1}, {"COIN ACCEPTOR", 1}, {" Coin Acceptor", 0}, {"Coin Acceptor ", 0}, {"Hopper", 0},
    };
    for (const auto& [text, category] : cases) {
        SCOPED_TRACE(text);
        SimRig rig;
        // With no bill validator present, the single report holds only the coin acceptor.
        rig.sim().bill().present = false;
        rig.sim().coin().category = text;
        rig.cc->Initialize();
        rig.clock.advance(10000);
        ASSERT_EQ(rig.infos.size(), 1u);
        ASSERT_EQ(rig.infos[0].size(), 1u);
        EXPECT_EQ(rig.infos[0][0].EquipmentCategory, text);
        EXPECT_EQ(rig.infos[0][0].Category, category);
    }
}

// One device, or none, still ends discovery with exactly one report. An empty line reports an
// empty list at 3300 ms.
TEST(Discovery, OneDeviceOrNoneStillEndsOnce)
{
    struct Case {
        const char* name;
        bool coin, bill;
        std::vector<int> addresses;
        double atMs; // when onDevicesInfo comes
    };
    const Case cases[] = {
        {"coin acceptor alone", true, false, {2}, 3000 + 7 * 300},
        {"bill validator alone", false, true, {40}, 3000 + 7 * 300},
        {"empty line", false, false, {}, 3300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig;
        rig.sim().coin().present = c.coin;
        rig.sim().bill().present = c.bill;
        rig.cc->Initialize();
        rig.clock.advance(30000);
        ASSERT_EQ(rig.infos.size(), 1u);
        std::vector<int> got;
        for (const auto& d : rig.infos[0]) {
            got.push_back(d.Address);
            // Every device that is reported has been identified, so its category and serial number
            // are nonzero.
            EXPECT_NE(d.Category, 0);
            EXPECT_NE(d.SerialNumber, 0);
        }
        EXPECT_EQ(got, c.addresses);
        EXPECT_NEAR(rig.infoAtMs[0], c.atMs, 1);
    }
}

TEST(Discovery, SpoiltRepliesAreResentOnce)
{
    using ccsim::Fault;
    // Each fault spoils one reply from address 2 once identification has reached the manufacturer
    // stage. A single resend of header 246 must recover it.
    for (Fault f : {Fault::BadCheck, Fault::Garble, Fault::Drop, Fault::WrongSource, Fault::Nak}) {
        SCOPED_TRACE(static_cast<int>(f));
        SimRig rig;
        rig.sim().bill().present = false;
        rig.cc->Initialize();
        // Waiting for fIdManufacturer makes the fault land on the manufacturer request rather than
        // on discovery.
        rig.clock.advanceUntil([&] { return rig.cc->state() == fIdManufacturer; }, 5000);
        rig.sim().injectFault(f, 1, 2);
        rig.clock.advance(10000);
        ASSERT_EQ(rig.infos.size(), 1u);
        EXPECT_EQ(rig.infos[0].at(0).Manufacturer, "SIM");
        EXPECT_EQ(rig.infos[0].at(0).SerialNumber, 0x0A0B0C);
        // Two header-246 frames were sent: the spoilt request and its one resend.
        EXPECT_EQ(rig.sentWithHeader(246).size(), 2u);
    }
}

// Junk or a stray frame before every reply, with or without echo, must not stop the reply behind
// it from being taken.
TEST(Discovery, ReplyIsFoundBehindJunkOrAStrayFrame)
{
    using ccsim::Fault;
    for (bool echo : {false, true})
        for (Fault f : {Fault::Garbage, Fault::Stray}) {
            SCOPED_TRACE(std::string(echo ? "echo, " : "") + (f == Fault::Garbage ? "junk" : "stray frame"));
            SimRig rig;
            rig.sim().setEcho(echo);
            rig.sim().bill().present = false;
            rig.sim().injectFault(f, -1, 2); // before every reply
            rig.cc->Initialize();
            rig.clock.advance(10000);
            ASSERT_EQ(rig.infos.size(), 1u);
            EXPECT_EQ(rig.infos[0].at(0).Manufacturer, "SIM");
            EXPECT_EQ(rig.infos[0].at(0).SerialNumber, 0x0A0B0C);
            // One header-246 request per device shows the reply was found in the same read.
            EXPECT_EQ(rig.sentWithHeader(246).size(), 1u) << "taken at once, not after a resend";
        }
}

TEST(Discovery, LateRepliesAreTakenForTheirOwnRequests)
{
    // Every reply of both devices arrives 250, 350 or 450 ms late. Each field must still come from
    // the reply to its own request, not from a neighbour's.
    for (int lateMs : {250, 350, 450}) {
        SCOPED_TRACE(lateMs);
        SimRig rig;
        rig.sim().injectFault(ccsim::Fault::Late, -1, -1, lateMs); // every reply of both devices
        rig.cc->Initialize();
        // The 30000 ms cap is only a limit; the test proceeds as soon as a report comes.
        ASSERT_TRUE(rig.clock.advanceUntil([&] { return !rig.infos.empty(); }, 30000));
        const auto& d = rig.infos[0];
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0].EquipmentCategory, "Coin Acceptor");
        EXPECT_EQ(d[0].Manufacturer, "SIM");
        EXPECT_EQ(d[0].ProductCode, "CA-16");
        EXPECT_EQ(d[0].AssemblyCode, "B1");
        EXPECT_EQ(d[0].SoftwareVersion, "1.0.3");
        EXPECT_EQ(d[0].SerialNumber, 0x0A0B0C);
        EXPECT_EQ(d[1].EquipmentCategory, "Bill Validator");
        EXPECT_EQ(d[1].ProductCode, "BV-16");
        EXPECT_EQ(d[1].SoftwareVersion, "2.1.0");
        EXPECT_EQ(d[1].SerialNumber, 0x010203);
    }
}

// Each reply from address 2 comes a byte every 7 ms. It must be assembled whole without triggering
// a resend of header 241.
TEST(Discovery, SplitAndLateRepliesAreTakenWhole)
{
    SimRig rig;
    rig.sim().bill().present = false;
    rig.sim().injectFault(ccsim::Fault::Split, -1, 2, 7); // every reply a byte per 7 ms
    rig.cc->Initialize();
    rig.clock.advance(10000);
    ASSERT_EQ(rig.infos.size(), 1u);
    EXPECT_EQ(rig.infos[0].at(0).SoftwareVersion, "1.0.3");
    EXPECT_EQ(rig.sentWithHeader(241).size(), 1u);
}

// Every reply from address 2 is dropped from the manufacturer stage on. The coin acceptor is still
// reported, with its category but an empty manufacturer and serial 0.
TEST(Discovery, DeviceFallingSilentEndsItsChainWithWhatWasRead)
{
    SimRig rig;
    rig.cc->Initialize();
    rig.clock.advanceUntil([&] { return rig.cc->state() == fIdManufacturer; }, 5000);
    rig.sim().injectFault(ccsim::Fault::Drop, -1, 2);
    rig.clock.advance(20000);
    ASSERT_EQ(rig.infos.size(), 1u);
    const auto& d = rig.infos[0];
    ASSERT_EQ(d.size(), 2u);
    // Category was read before the drops started, so it survives.
    EXPECT_EQ(d[0].Category, 1);
    EXPECT_EQ(d[0].Manufacturer, "");
    EXPECT_EQ(d[0].SerialNumber, 0);
    EXPECT_EQ(d[1].SerialNumber, 0x010203) << "the bill validator is still identified";
    EXPECT_EQ(rig.sentWithHeader(246, 2).size(), 2u) << "one resend, then the chain ends";
}

// Initialize is called again 250 ms into a coin or bill table read. The second discovery must
// still report both devices fully identified.
TEST(Discovery, StartedDuringATableReadStillFindsBothDevices)
{
    for (bool bill : {false, true}) {
        SCOPED_TRACE(bill ? "bill table" : "coin table");
        SimRig rig;
        rig.cc->Initialize();
        ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.infos.size() == 1; }, 15000));
        if (bill)
            rig.cc->GetBillStatus(40);
        else
            rig.cc->GetCoinStatus(2);
        rig.clock.advance(250);
        rig.cc->Initialize();
        ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.infos.size() == 2; }, 15000));
        const auto& d = rig.infos[1];
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0].Category, 1);
        EXPECT_EQ(d[0].SerialNumber, 0x0A0B0C);
        EXPECT_EQ(d[1].Category, 2);
        EXPECT_EQ(d[1].SerialNumber, 0x010203);
    }
}

// A 255-character manufacturer is reported cut to 254 characters.
TEST(Discovery, LongTextsAreCut)
{
    SimRig rig;
    rig.sim().bill().present = false;
    rig.sim().coin().manufacturer = std::string(255, 'M'); // the longest a frame holds
    rig.cc->Initialize();
    rig.clock.advance(10000);
    ASSERT_EQ(rig.infos.size(), 1u);
    EXPECT_EQ(rig.infos[0][0].Manufacturer, std::string(254, 'M'));
}

} // namespace
} // namespace cctalk::test
