#include "cctalk/cctalk.h"

#include <algorithm>
#include <cctype>

namespace cctalk {

namespace {

constexpr uint8_t kHeaderAddressPoll = 253;
constexpr uint8_t kHeaderMasterInhibit = 228;
constexpr std::size_t kMaxText = 254;

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool sameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && upper(a) == upper(b);
}

// True when every byte of @p a equals the byte at the same index of @p b.
bool SameBytes(const Bytes& a, const Bytes& b)
{
    if (a.empty() || b.size() < a.size())
        return false;
    return std::equal(a.begin(), a.end(), b.begin());
}

// One step of an identification chain: the request sent when the pair
// (FState, FReplyState) holds, and what its decoded reply moves to.
struct IdentifyRow {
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

int baudRateValue(TCCTalkBaudRate rate)
{
    static constexpr int kRates[] = {9600, 110, 300, 600, 1200, 2400, 4800, 9600,
                                     14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};
    return rate <= br_256000 ? kRates[rate] : 9600;
}

TCCTalk::TCCTalk(std::unique_ptr<SerialLine> line, TimerService& timers)
    : FComPort(std::move(line)), FTimers(timers)
{
    FPortList = FComPort->portNames();
    std::sort(FPortList.begin(), FPortList.end());
    FComPort->onReceived = [this](const uint8_t* data, std::size_t size) { ComRxChar(data, size); };
    FComPort->onFailed = [this](const std::string& message) { lineFailed(message); };

    auto makeTimer = [this](int interval, std::function<void()> handler) {
        auto t = FTimers.createTimer();
        t->setInterval(interval);
        t->setEnabled(false);
        t->onTimer = std::move(handler);
        return t;
    };
    FDiscoveryTimer = makeTimer(100, [this] { DiscoveryTimer(); });
    FCRCIdentifyTimer = makeTimer(100, [this] { CRCIdentifyTimer(); });
    FCoinStatusTimer = makeTimer(100, {});
    FBillStatusTimer = makeTimer(100, {});
    FPollTimer = makeTimer(300, {});
}

TCCTalk::~TCCTalk()
{
    FComPort->onReceived = nullptr;
    FComPort->onFailed = nullptr;
    FComPort->close();
}

// ---------------------------------------------------------------- port ----

void TCCTalk::SetPort(const std::string& name)
{
    if (name == FPort)
        return;
    auto it = std::find_if(FPortList.begin(), FPortList.end(),
                           [&](const std::string& entry) { return sameText(entry, name); });
    if (it == FPortList.end())
        throw EStringListError("List index out of bounds (-1)");
    FPort = *it;
}

bool TCCTalk::OpenPort()
{
    FEcho = false;
    FComPort->open(FPort, FBaudRate);
    return FComPort->isOpen();
}

bool TCCTalk::ClosePort()
{
    FComPort->close();
    if (FComPort->isOpen())
        return false;
    FCoinCounter = -1;
    FBillCounter = -1;
    FEscrowPending = false;
    return true;
}

void TCCTalk::lineFailed(const std::string& message)
{
    if (onLineError)
        onLineError(this, message);
}

// ------------------------------------------------------------- sending ----

void TCCTalk::SendBytes(const Bytes& frame)
{
    if (FComPort && FComPort->isOpen())
        FComPort->write(frame);
}

void TCCTalk::sendRequest(uint8_t address, uint8_t header, const Bytes& data, bool crc)
{
    FRxBuffer.clear();
    FLastFrame = crc ? crcFrame(address, header, data) : simpleFrame(address, header, data);
    FLastCRC = crc;
    FAwaiting = true;
    FWaitTicks = 0;
    SendBytes(FLastFrame);
}

void TCCTalk::resendRequest()
{
    FRxBuffer.clear();
    SendBytes(FLastFrame);
}

void TCCTalk::MasterEnable(int address)
{
    FState = fNo;
    FRxBuffer.clear();
    SendBytes(crcFrame(static_cast<uint8_t>(address), kHeaderMasterInhibit, {1}));
}

void TCCTalk::MasterDisable(int address)
{
    FState = fNo;
    FRxBuffer.clear();
    SendBytes(crcFrame(static_cast<uint8_t>(address), kHeaderMasterInhibit, {0}));
}

bool TCCTalk::chainWaitTick(TFlags finalState)
{
    ++FWaitTicks;
    if (FWaitTicks == kResendTicks && FAwaiting)
        resendRequest();
    if (FWaitTicks < 2 * kResendTicks)
        return false;
    // The device stopped answering: end the chain with what it has read.
    FState = finalState;
    FReplyState = finalState;
    FAwaiting = false;
    return true;
}

// ---------------------------------------------------- discovery -----------

void TCCTalk::Initialize()
{
    FState = fNo;
    FReplyState = fNo;
    FAwaiting = false;
    FWaitTicks = 0;
    FDevicesInfoRaised = false;
    FCRCIdentifyTimer->setEnabled(false);
    FDiscoveryTimer->setInterval(1500);
    FDevices.clear();
    DiscoveryTimer();
    FDiscoveryTimer->setEnabled(true);
}

void TCCTalk::SendAddressPoll()
{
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
    for (const auto& d : FDevices)
        if (d.UsesCRC == crc)
            return &d;
    return nullptr;
}

CUSTOM_CCTALK_COREINFO* TCCTalk::currentDevice()
{
    for (auto& d : FDevices)
        if (d.Address == FCurrentAddress)
            return &d;
    return nullptr;
}

void TCCTalk::DiscoveryTimer()
{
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
    if (const auto* simple = firstDevice(false); simple && FState != FReplyState) {
        IdentifyStep(simple->Address);
        return;
    }
    FDiscoveryTimer->setEnabled(false);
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
    if (!crc || FState == FReplyState) {
        FCRCIdentifyTimer->setEnabled(false);
        raiseDevicesInfo();
        return;
    }
    CRCIdentifyStep(crc->Address);
}

void TCCTalk::raiseDevicesInfo()
{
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
    FCurrentAddress = address;
    if (!FAwaiting) {
        for (const auto& row : kIdentifyRows) {
            if (FState != row.state || FReplyState != row.reply)
                continue;
            FReplyState = fNo;
            sendRequest(static_cast<uint8_t>(address), row.header, {}, crc);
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
    }
    chainWaitTick(fSerialNo);
}

void TCCTalk::decodeAddressReply()
{
    int answer = -1;
    if (FRxBuffer.size() > FLastFrame.size()) {
        if (SameBytes(FLastFrame, FRxBuffer)) {
            FEcho = true;
            answer = FRxBuffer[FLastFrame.size()];
        }
    } else if (!FRxBuffer.empty() && !FLastFrame.empty() && FRxBuffer[0] != FLastFrame[0]) {
        FEcho = false;
        answer = FRxBuffer[0];
    }
    // Address 0 is the broadcast address, never a device's.
    if (answer <= 0)
        return;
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
            if (u == "COIN ACCEPTOR")
                dev->Category = 1;
            else if (u == "BILL VALIDATOR")
                dev->Category = 2;
        }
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
        if (n < 3)
            return false;
        if (dev)
            dev->SerialNumber = D[4] + 256 * D[5] + 65536 * D[6];
        FReplyState = fSerialNo;
        return true;
    default:
        return false;
    }
}

// ------------------------------------------------------------ receiving ----

bool TCCTalk::takeReply(Bytes& D) const
{
    // On an echoing line the host's own frame comes back first.
    const std::size_t skip = FEcho ? FLastFrame.size() : 0;
    if (FRxBuffer.size() < skip + 2 || FLastFrame.empty())
        return false;
    const uint8_t* r = FRxBuffer.data() + skip;
    const std::size_t avail = FRxBuffer.size() - skip;
    const std::size_t len = static_cast<std::size_t>(r[1]) + 5;
    if (avail < len)
        return false;
    if (!isValidReply(r, len, FLastCRC, FLastFrame[0]))
        return false;
    D.assign(r, r + len - 1);
    return true;
}

void TCCTalk::ComRxChar(const uint8_t* data, std::size_t size)
{
    FRxBuffer.insert(FRxBuffer.end(), data, data + size);
    switch (FState) {
    case fNo:
    case fSetInhibition:
    case fCRCBillSetInhibition:
    case fCRCBillEscrow:
        return;
    case fAddr:
    case fCRCAddr:
        decodeAddressReply();
        return;
    default:
        break;
    }
    // Each request's reply is decoded once.
    if (!FAwaiting)
        return;
    Bytes D;
    if (!takeReply(D))
        return;
    bool decoded = false;
    if (FState >= fIdentification && FState <= fSerialNo)
        decoded = decodeIdentification(D);
    if (decoded)
        FAwaiting = false;
}

} // namespace cctalk
