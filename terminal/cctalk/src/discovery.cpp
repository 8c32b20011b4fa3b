// Discovery of the devices on the line and their identification.

#include "cctalk/cctalk.h"
#include "internal.h"

#include <algorithm>

namespace cctalk {

using namespace detail;

namespace {

// True when every byte of @p a equals the byte at the same index of @p b.
bool SameBytes(const Bytes& a, const Bytes& b)
{
    // A prefix test: empty @p a is never a match, and @p b may be longer; for example a poll of 5
    // bytes matches the first 5 of a 6-byte receive.
    if (a.empty() || b.size() < a.size())
        return false;
    return std::equal(a.begin(), a.end(), b.begin());
}

// The identification chain: the request sent when the pair
// (FState, FReplyState) holds.
struct IdentifyRow {
    // A row fires when FState equals state and FReplyState equals reply; decodeIdentification
    // moves the pair to the next row's values, so after the answer to header 245 the pair
    // (fIdManufacturer, fIdentification) selects 246.
    TFlags state;
    TFlags reply;
    uint8_t header;
};
constexpr IdentifyRow kIdentifyRows[] = {
    {fIdentification, fNo, 245},
    {fIdManufacturer, fIdentification, 246},
    {fProductCode, fIdManufacturer, 244},
    {fAssemblyCode, fProductCode, 192},
    {fSoftwareVer, fAssemblyCode, 241},
    {fSerialNo, fSoftwareVer, 242},
};

} // namespace

// ---------------------------------------------------- discovery -----------

void TCCTalk::startOver()
{
    FState = fNo;
    FReplyState = fNo;
    FAwaiting = false;
    FWaitTicks = 0;
    FQuietPending = false;
    FEndChainPending = false;
    FDevicesInfoRaised = false;
    FDiscoveryTimer->setEnabled(false);
    FCRCIdentifyTimer->setEnabled(false);
    FKnownTimer->setEnabled(false);
    // A known-device start still in its short first-round ticks gets the poll interval back to
    // FKnownPollMs before its count is zeroed.
    if (FKnownTicksLeft > 0)
        FPollTimer->setInterval(FKnownPollMs); // the short ticks of a first round end
    FKnownTicksLeft = 0;
    // A table read still running belongs to the devices being replaced; left
    // running, its time-out would take over the command state.
    FCoinStatusTimer->setEnabled(false);
    FBillStatusTimer->setEnabled(false);
    FDevices.clear();
}

void TCCTalk::Initialize()
{
    startOver();
    // The first poll goes out at once; the CRC poll follows one 1500 ms tick later, giving each
    // device that long to answer.
    FDiscoveryTimer->setInterval(1500);
    DiscoveryTimer();
    FDiscoveryTimer->setEnabled(true);
}

void TCCTalk::SendAddressPoll()
{
    // Clearing the buffer means decodeAddressReply sees only answers to this poll; FLastFrame is
    // kept so an echo of it can be recognised.
    FRxBuffer.clear();
    FLastFrame = simpleFrame(0, kHeaderAddressPoll);
    FLastCRC = false;
    SendBytes(FLastFrame);
}

void TCCTalk::SendCRCAddressPoll()
{
    FRxBuffer.clear();
    FLastFrame = crcFrame(0, kHeaderAddressPoll);
    FLastCRC = true;
    SendBytes(FLastFrame);
}

const CUSTOM_CCTALK_COREINFO* TCCTalk::firstDevice(bool crc) const
{
    // The first device of the kind in discovery order, or null when there is none.
    for (const auto& d : FDevices)
        if (d.UsesCRC == crc)
            return &d;
    return nullptr;
}

CUSTOM_CCTALK_COREINFO* TCCTalk::currentDevice()
{
    // Null when no record has FCurrentAddress, for example after startOver cleared the list.
    for (auto& d : FDevices)
        if (d.Address == FCurrentAddress)
            return &d;
    return nullptr;
}

void TCCTalk::DiscoveryTimer()
{
    // Ticks at 0, 1500 and 3000 ms walk fNo, fAddr, fCRCAddr; the third only switches to 300 ms
    // identification ticks.
    switch (FState) {
    case fNo:
        FState = fAddr;
        SendAddressPoll();
        return;
    case fAddr:
        FState = fCRCAddr;
        SendCRCAddressPoll();
        return;
    case fCRCAddr:
        // (fIdentification, fNo) is the start pair of the identification chain.
        FState = fIdentification;
        FDiscoveryTimer->setInterval(300);
        return;
    default:
        break;
    }
    // The simple-checksum device is identified first, then the CRC-16 one.
    if (const auto* simple = firstDevice(false); simple && (FState != FReplyState || FQuietPending)) {
        IdentifyStep(simple->Address);
        return;
    }
    FDiscoveryTimer->setEnabled(false);
    // The CRC device's chain starts from the start pair and is then driven by FCRCIdentifyTimer
    // instead of this timer.
    if (const auto* crc = firstDevice(true)) {
        FState = fIdentification;
        FReplyState = fNo;
        FAwaiting = false;
        CRCIdentifyStep(crc->Address);
        return;
    }
    raiseDevicesInfo();
}

void TCCTalk::CRCIdentifyTimer()
{
    const auto* crc = firstDevice(true);
    // With no CRC device, or its chain answered through the serial number, the timer stops and the
    // device list is reported.
    if (!crc || (FState == FReplyState && !FQuietPending)) {
        FCRCIdentifyTimer->setEnabled(false);
        raiseDevicesInfo();
        return;
    }
    CRCIdentifyStep(crc->Address);
}

void TCCTalk::raiseDevicesInfo()
{
    // Reported once per startOver, however many timers reach this point.
    if (FDevicesInfoRaised)
        return;
    FDevicesInfoRaised = true;
    if (onDevicesInfo)
        onDevicesInfo(this, FDevices);
}

void TCCTalk::IdentifyStep(int address) { identifyStep(address, false); }
void TCCTalk::CRCIdentifyStep(int address) { identifyStep(address, true); }

void TCCTalk::identifyStep(int address, bool crc)
{
    // Set before anything else so replies to this request land on this device's record through
    // currentDevice.
    FCurrentAddress = address;
    if (chainBusy(fSerialNo))
        return;
    for (const auto& row : kIdentifyRows) {
        if (FState != row.state || FReplyState != row.reply)
            continue;
        // Clearing FReplyState makes the pair match no row until the reply arrives; after sending
        // 246 the pair (fIdManufacturer, fNo) matches none, so later ticks fall through to the
        // stall check instead of resending.
        FReplyState = fNo;
        sendRequest(static_cast<uint8_t>(address), row.header, {}, crc);
        // Only the first request of a chain enables a timer: the CRC one at 300 ms, the simple one
        // by re-enabling the discovery timer already at 300 ms.
        if (row.reply == fNo) {
            if (crc) {
                FCRCIdentifyTimer->setInterval(300);
                FCRCIdentifyTimer->setEnabled(true);
            } else {
                FDiscoveryTimer->setEnabled(true);
            }
        }
        return;
    }
    if (FState != FReplyState)
        chainStalled(fSerialNo);
}

void TCCTalk::decodeAddressReply()
{
    // A reply to a request sent before the poll (a poll reply still on the
    // wire when discovery started) comes first: skip whole, valid frames
    // addressed to the host. Address answers are single bytes.
    std::size_t start = 0;
    // Each skipped frame starts with the host address and is its length byte plus 5 long; for
    // example {1, 0, 2, 0, 253} is a valid simple reply from address 2 and is dropped. A frame not
    // yet complete returns to wait for more bytes; one valid as neither kind ends the skipping.
    while (start < FRxBuffer.size() && FRxBuffer[start] == kHostAddress) {
        const std::size_t avail = FRxBuffer.size() - start;
        if (avail < 2)
            return;
        const std::size_t len = static_cast<std::size_t>(FRxBuffer[start + 1]) + 5;
        if (avail < len)
            return;
        const uint8_t* f = FRxBuffer.data() + start;
        // Passing f[2] as the expected source makes the simple check test only length,
        // destination, header and checksum.
        if (!isValidReply(f, len, false, f[2]) && !isValidReply(f, len, true, 0))
            break;
        start += len;
    }
    const Bytes rx(FRxBuffer.begin() + static_cast<std::ptrdiff_t>(start), FRxBuffer.end());

    int answer = -1;
    // On an echoing line the answer follows the echoed poll, so with a 5-byte poll a 6-byte
    // receive that repeats it gives rx[5]. Otherwise the answer is the first byte when it differs
    // from the poll's first byte; a partial echo yields nothing yet.
    if (rx.size() > FLastFrame.size()) {
        if (SameBytes(FLastFrame, rx)) {
            FEcho = true;
            answer = rx[FLastFrame.size()];
        }
    } else if (!rx.empty() && !FLastFrame.empty() && rx[0] != FLastFrame[0]) {
        FEcho = false;
        answer = rx[0];
    }
    // 0 is the broadcast address and 1 the host's own: neither is a device.
    if (answer <= kHostAddress)
        return;
    // An address already recorded is ignored, so a device answering both polls keeps the kind of
    // the first poll it answered.
    for (const auto& d : FDevices)
        if (d.Address == answer)
            return;
    CUSTOM_CCTALK_COREINFO record;
    record.Address = answer;
    record.UsesCRC = FState == fCRCAddr;
    FDevices.push_back(record);
}

bool TCCTalk::decodeIdentification(const Bytes& D)
{
    // D[1] is the text length and the text starts at D[4]; D must hold at least n + 5 bytes. Only
    // a 255-byte text exceeds kMaxText and is cut.
    const std::size_t n = D[1];
    std::string text(D.begin() + 4, D.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    if (text.size() > kMaxText)
        text.resize(kMaxText);
    CUSTOM_CCTALK_COREINFO* dev = currentDevice();
    switch (FState) {
    case fIdentification:
        if (dev) {
            dev->EquipmentCategory = text;
            const std::string u = upper(text);
            // Compared upper-cased: "Coin Acceptor" gives category 1, "Bill Validator" 2; any
            // other text leaves Category as it was.
            if (u == "COIN ACCEPTOR")
                dev->Category = 1;
            else if (u == "BILL VALIDATOR")
                dev->Category = 2;
        }
        // FReplyState takes the step just answered, which together with the new FState selects the
        // next row of kIdentifyRows.
        FState = fIdManufacturer;
        FReplyState = fIdentification;
        return true;
    case fIdManufacturer:
        if (dev)
            dev->Manufacturer = text;
        FState = fProductCode;
        FReplyState = fIdManufacturer;
        return true;
    case fProductCode:
        if (dev)
            dev->ProductCode = text;
        FState = fAssemblyCode;
        FReplyState = fProductCode;
        return true;
    case fAssemblyCode:
        if (dev)
            dev->AssemblyCode = text;
        FState = fSoftwareVer;
        FReplyState = fAssemblyCode;
        return true;
    case fSoftwareVer:
        if (dev)
            dev->SoftwareVersion = text;
        FState = fSerialNo;
        FReplyState = fSoftwareVer;
        return true;
    case fSerialNo:
        // Three bytes, least significant first: {0x10, 0x27, 0x00} gives 16 + 39 * 256 = 10000.
        if (n < 3)
            return false;
        FKnownSerial = D[4] + 256 * D[5] + 65536 * D[6];
        // While a known-device start runs, the serial number is kept only in FKnownSerial for
        // KnownTimer to compare.
        if (dev && !FKnownTimer->enabled())
            dev->SerialNumber = FKnownSerial;
        // FState is already fSerialNo, so both now match and the chain counts as finished.
        FReplyState = fSerialNo;
        return true;
    default:
        return false;
    }
}

} // namespace cctalk
