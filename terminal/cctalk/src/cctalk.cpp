#include "cctalk/cctalk.h"

#include <algorithm>
#include <cctype>
#include <cmath>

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

// The identification chain: the request sent when the pair
// (FState, FReplyState) holds.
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
    FCoinStatusTimer = makeTimer(100, [this] { CoinStatusTimer(); });
    FBillStatusTimer = makeTimer(100, [this] { BillStatusTimer(); });
    FPollTimer = makeTimer(300, [this] { PollTimer(); });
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
    FEscrowRoute = 1;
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
    // Address 0 is the broadcast address: a device request sent there would
    // reach every device (no device is known at that address).
    if (address != 0)
        SendBytes(FLastFrame);
}

void TCCTalk::resendRequest()
{
    FRxBuffer.clear();
    if (!FLastFrame.empty() && FLastFrame[0] != 0)
        SendBytes(FLastFrame);
}

void TCCTalk::MasterEnable(int address)
{
    FState = fNo;
    FRxBuffer.clear();
    if (address != 0)
        SendBytes(crcFrame(static_cast<uint8_t>(address), kHeaderMasterInhibit, {1}));
}

void TCCTalk::MasterDisable(int address)
{
    FState = fNo;
    FRxBuffer.clear();
    if (address != 0)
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
    // A table read still running belongs to the devices being replaced; left
    // running, its time-out would take over the command state mid-discovery.
    FCoinStatusTimer->setEnabled(false);
    FBillStatusTimer->setEnabled(false);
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
    // A reply to a request sent before the poll (a poll reply still on the
    // wire when discovery started) comes first: skip whole, valid frames
    // addressed to the host. Address answers are single bytes.
    std::size_t start = 0;
    while (start < FRxBuffer.size() && FRxBuffer[start] == kHostAddress) {
        const std::size_t avail = FRxBuffer.size() - start;
        if (avail < 2)
            return;
        const std::size_t len = static_cast<std::size_t>(FRxBuffer[start + 1]) + 5;
        if (avail < len)
            return;
        const uint8_t* f = FRxBuffer.data() + start;
        if (!isValidReply(f, len, false, f[2]) && !isValidReply(f, len, true, 0))
            break;
        start += len;
    }
    const Bytes rx(FRxBuffer.begin() + static_cast<std::ptrdiff_t>(start), FRxBuffer.end());

    int answer = -1;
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

// ------------------------------------------------ tables and inhibit ------

namespace {

// Trim as the device texts need it: blanks and control characters at both ends.
std::string trimmed(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

bool IsDigits(const std::string& text)
{
    if (trimmed(text).empty())
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A channel id: country (2 characters), value code, issue. Fills @p rec
// from a non-blank id; the value code is @p valueChars long.
void decodeChannelId(const std::string& id, std::size_t valueChars, CCTALK_COIN& rec, double divisor)
{
    if (trimmed(id).empty())
        return;
    rec.CountryCode = id.substr(0, 2);
    const std::string code = id.size() > 2 ? id.substr(2, valueChars) : std::string();
    if (IsDigits(code))
        rec.Value = std::stod(code) / divisor;
}

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

} // namespace

void TCCTalk::GetCoinStatus(int32_t address)
{
    FCoins = CCTALK_COINS{};
    FState = fSerialNo;
    FReplyState = fSerialNo;
    FAwaiting = false;
    FWaitTicks = 0;
    CoinStatusStep(address);
}

void TCCTalk::CoinStatusStep(int address)
{
    FCurrentAddress = address;
    const auto addr = static_cast<uint8_t>(address);
    if (!FAwaiting) {
        if (FState == fSerialNo && FReplyState == fSerialNo) {
            FState = fCoinId1;
            FReplyState = fNo;
            sendRequest(addr, 184, {1}, false);
            FCoinStatusTimer->setEnabled(true);
            return;
        }
        if (FState > fCoinId1 && FState <= fCoinId16 && FReplyState == FState - 1) {
            FReplyState = fNo;
            sendRequest(addr, 184, {static_cast<uint8_t>(FState - fCoinId1 + 1)}, false);
            return;
        }
        if (FState == fInhibition && FReplyState == fCoinId16) {
            FReplyState = fNo;
            SendCoinInhibitRequest(address);
            return;
        }
    }
    chainWaitTick(fInhibition);
}

void TCCTalk::SendCoinInhibitRequest(int address)
{
    sendRequest(static_cast<uint8_t>(address), 230, {}, false);
}

void TCCTalk::CoinStatusTimer()
{
    if (FState != FReplyState) {
        CoinStatusStep(FCurrentAddress);
        return;
    }
    FCoinStatusTimer->setEnabled(false);
    if (onCoinStatus)
        onCoinStatus(this, FCoins);
}

bool TCCTalk::decodeCoinStatus(const Bytes& D)
{
    const std::size_t n = D[1];
    if (FState == fInhibition) {
        if (n < 2)
            return false;
        const unsigned mask = D[4] + 256u * D[5];
        for (int j = 0; j < 16; ++j)
            if (mask & (1u << j))
                FCoins[static_cast<std::size_t>(j)].ChannelEnabled = true;
        FReplyState = fInhibition;
        return true;
    }
    const int channel = FState - fCoinId1 + 1;
    decodeChannelId(std::string(D.begin() + 4, D.begin() + 4 + static_cast<std::ptrdiff_t>(n)), 3,
                    FCoins[static_cast<std::size_t>(channel - 1)], 100.0);
    FReplyState = FState;
    FState = channel == 16 ? fInhibition : static_cast<TFlags>(FState + 1);
    return true;
}

void TCCTalk::GetBillStatus(int32_t address)
{
    FBills = CCTALK_BILLS{};
    FState = fCRCBillId1;
    FReplyState = fNo;
    FAwaiting = false;
    FWaitTicks = 0;
    BillStatusStep(address);
}

void TCCTalk::BillStatusStep(int address)
{
    FCurrentAddress = address;
    const auto addr = static_cast<uint8_t>(address);
    if (!FAwaiting) {
        if (FState == fCRCBillId1 && FReplyState == fNo) {
            sendRequest(addr, 157, {1}, true);
            FBillStatusTimer->setEnabled(true);
            return;
        }
        if (FState > fCRCBillId1 && FState <= fCRCBillId16 && FReplyState == FState - 1) {
            FReplyState = fNo;
            sendRequest(addr, 157, {static_cast<uint8_t>(FState - fCRCBillId1 + 1)}, true);
            return;
        }
        if (FState == fCRCBillInhibition && FReplyState == fCRCBillId16) {
            FReplyState = fNo;
            SendBillInhibitRequest(address);
            return;
        }
        if (FState == fCRCBillScaling && FReplyState == fCRCBillInhibition) {
            for (const auto& rec : FBills) {
                const std::string code = trimmed(rec.CountryCode);
                if (!code.empty() && rec.CountryCode.size() >= 2 && isCapital(rec.CountryCode[0])
                    && isCapital(rec.CountryCode[1])) {
                    FBillCountry = rec.CountryCode;
                    SendScalingRequest(address, FBillCountry[0], FBillCountry[1]);
                    return;
                }
            }
            // No channel names a country: the table stays unscaled and is done.
            FReplyState = fCRCBillScaling;
            return;
        }
    }
    chainWaitTick(fCRCBillScaling);
}

void TCCTalk::SendBillInhibitRequest(int address)
{
    sendRequest(static_cast<uint8_t>(address), 230, {}, true);
}

void TCCTalk::SendScalingRequest(int address, char first, char second)
{
    FState = fCRCBillScaling;
    FReplyState = fNo;
    sendRequest(static_cast<uint8_t>(address), 156, {static_cast<uint8_t>(first), static_cast<uint8_t>(second)}, true);
}

void TCCTalk::BillStatusTimer()
{
    if (FState != FReplyState) {
        BillStatusStep(FCurrentAddress);
        return;
    }
    FBillStatusTimer->setEnabled(false);
    if (onBillStatus)
        onBillStatus(this, FBills);
}

bool TCCTalk::decodeBillStatus(const Bytes& D)
{
    const std::size_t n = D[1];
    if (FState == fCRCBillInhibition) {
        if (n < 2)
            return false;
        const unsigned mask = D[4] + 256u * D[5];
        for (int j = 0; j < 16; ++j)
            if (mask & (1u << j))
                FBills[static_cast<std::size_t>(j)].ChannelEnabled = true;
        FState = fCRCBillScaling;
        FReplyState = fCRCBillInhibition;
        return true;
    }
    if (FState == fCRCBillScaling) {
        if (n < 3)
            return false;
        const unsigned factor = D[4] + 256u * D[5];
        const unsigned decimals = D[6];
        for (auto& rec : FBills) {
            if (rec.CountryCode != FBillCountry)
                continue;
            rec.Value = rec.Value * factor;
            for (unsigned i = 0; i < decimals; ++i)
                rec.Value = rec.Value / 10;
        }
        FReplyState = fCRCBillScaling;
        return true;
    }
    const int channel = FState - fCRCBillId1 + 1;
    decodeChannelId(std::string(D.begin() + 4, D.begin() + 4 + static_cast<std::ptrdiff_t>(n)), 4,
                    FBills[static_cast<std::size_t>(channel - 1)], 1.0);
    FReplyState = FState;
    FState = channel == 16 ? fCRCBillInhibition : static_cast<TFlags>(FState + 1);
    return true;
}

void TCCTalk::SetCoinInhibit(uint8_t address, uint16_t mask)
{
    FState = fSetInhibition;
    FReplyState = fNo;
    FRxBuffer.clear();
    if (address != 0)
        SendBytes(simpleFrame(address, 231, {static_cast<uint8_t>(mask & 0xFF), static_cast<uint8_t>(mask >> 8)}));
}

void TCCTalk::SetBillInhibit(uint8_t address, uint16_t mask)
{
    FState = fCRCBillSetInhibition;
    FReplyState = fNo;
    FRxBuffer.clear();
    if (address != 0)
        SendBytes(crcFrame(address, 231, {static_cast<uint8_t>(mask & 0xFF), static_cast<uint8_t>(mask >> 8)}));
}

// ------------------------------------------------- polling and credits ----

std::string coinErrorText(uint8_t code)
{
    static const char* const kTexts[] = {
        "",
        "Reject coin",
        "Inhibited coin",
        "Multiple window",
        "Wake-up timeout",
        "Validation timeout",
        "Credit sensor timeout",
        "Sorter opto timeout",
        "2nd close coin error",
        "Accept gate not ready",
        "Credit sensor not ready",
        "Sorter not ready",
        "Reject coin not cleared",
        "Validation sensor not ready",
        "Credit sensor blocked",
        "Sorter opto blocked",
        "Credit sequence error",
        "Coin going backwards",
        "Coin too fast ( over credit sensor )",
        "Coin too slow ( over credit sensor )",
        "C.O.S. mechanism activated( coin-on-string )",
        "DCE opto timeout",
        "DCE opto not seen",
        "Credit sensor reached too early",
        "Reject coin ( repeated sequential trip )",
        "Reject slug",
        "Reject sensor blocked",
        "Games overload",
        "Max. coin meter pulses exceeded",
        "Accept gate open not closed",
        "Accept gate closed not open",
        "Manifold opto timeout",
        "Manifold opto blocked",
        "Manifold not ready",
        "Security status changed",
        "Motor exception",
    };
    if (code < std::size(kTexts))
        return kTexts[code];
    if (code >= 128 && code <= 159)
        return "Inhibited coin ( Type " + std::to_string(code - 127) + " )";
    switch (code) {
    case 253: return "Data block request ( note a )";
    case 254: return "Coin return mechanism activated ( flight deck open )";
    case 255: return "Unspecified alarm code";
    default: return "";
    }
}

std::string billStatusText(uint8_t code)
{
    static const char* const kTexts[] = {
        "",
        "",
        " Invalid bill ( due to validation fail )",
        "Invalid bill ( due to transport problem )",
        "Inhibited bill ( on serial )",
        "Inhibited bill ( on DIP switches )",
        "Bill jammed in transport ( unsafe mode )",
        "Bill jammed in stacker",
        "Bill pulled backwards",
        "Bill tamper",
        "Stacker OK",
        "Stacker removed",
        "Stacker inserted",
        "Stacker faulty",
        "Stacker full",
        "Stacker jammed",
        "Bill jammed in transport ( safe mode )",
        "Opto fraud detected",
        "String fraud detected",
        "Anti-string mechanism faulty",
        "Barcode detected",
        "Unknown bill type stacked",
    };
    return code < std::size(kTexts) ? kTexts[code] : "";
}

void TCCTalk::SetCoinPolling(int32_t intervalMs, bool on)
{
    for (auto& d : FDevices)
        if (d.Category == 1 && !d.UsesCRC)
            d.PollEnabled = on;
    FPollTimer->setEnabled(true);
    FPollTimer->setInterval(intervalMs);
}

void TCCTalk::SetBillPolling(int32_t intervalMs, bool on)
{
    // Indexes, not references: the device list may change during the wait.
    for (std::size_t i = 0; i < FDevices.size(); ++i) {
        if (FDevices[i].Category != 2 || !FDevices[i].UsesCRC)
            continue;
        FDevices[i].PollEnabled = on;
        const int address = FDevices[i].Address;
        if (on) {
            MasterEnable(address);
        } else {
            // Give a note on its way in time to be reported before the stop.
            for (int k = 0; k < 11; ++k)
                FTimers.delay(30);
            MasterDisable(address);
        }
    }
    FPollTimer->setEnabled(true);
    FPollTimer->setInterval(intervalMs);
}

void TCCTalk::SendCoinPoll(int address)
{
    sendRequest(static_cast<uint8_t>(address), 229, {}, false);
}

void TCCTalk::SendBillPoll(int address)
{
    sendRequest(static_cast<uint8_t>(address), 159, {}, true);
}

void TCCTalk::SendRouteBill(int address, uint8_t route)
{
    FRxBuffer.clear();
    if (address != 0)
        SendBytes(crcFrame(static_cast<uint8_t>(address), 154, {route}));
}

void TCCTalk::PollTimer()
{
    // Chains own the line while they run: discovery, identification, tables.
    if (FCoinStatusTimer->enabled() || FBillStatusTimer->enabled() || FDiscoveryTimer->enabled()
        || FCRCIdentifyTimer->enabled())
        return;
    if (FEscrowPending) {
        for (const auto& d : FDevices)
            if (d.Category == 2 && d.UsesCRC) {
                FState = fCRCBillEscrow;
                SendRouteBill(d.Address, FEscrowRoute);
            }
        FEscrowPending = false;
        FEscrowRoute = 1;
        return;
    }
    if (FDevices.empty())
        return;
    if (FDevices.size() >= 2) {
        const bool old = FDevices[0].PollToggle;
        FDevices[0].PollToggle = !old;
        FDevices[1].PollToggle = old;
    } else {
        FDevices[0].PollToggle = !FDevices[0].PollToggle;
    }
    for (std::size_t i = 0; i < FDevices.size(); ++i) {
        const auto& d = FDevices[i];
        if (!d.PollEnabled || !d.PollToggle)
            continue;
        if (d.Category == 1 && !d.UsesCRC) {
            FState = fCoinPolling;
            SendCoinPoll(d.Address);
        } else if (d.Category == 2 && d.UsesCRC) {
            FState = fCRCBillPolling;
            SendBillPoll(d.Address);
        }
    }
}

CUSTOM_CCTALK_COREINFO* TCCTalk::deviceAt(int address)
{
    for (auto& d : FDevices)
        if (d.Address == address)
            return &d;
    return nullptr;
}

namespace {

// The counter of the event @p back places before the one counted @p counter
// (counters run 1..255 and skip 0 when they wrap).
int counterBefore(int counter, int back)
{
    for (int i = 0; i < back; ++i)
        counter = counter <= 1 ? 255 : counter - 1;
    return counter;
}

// Events between counter @p from and counter @p to (both 1..255, or from 0).
int newEvents(int from, int to)
{
    if (from == 0)
        return to;
    return to > from ? to - from : to + 255 - from;
}

} // namespace

bool TCCTalk::decodePoll(const Bytes& D, bool bill)
{
    const std::size_t n = D[1];
    if (n < 3)
        return false;
    int32_t& last = bill ? FBillCounter : FCoinCounter;
    int32_t& lastSerial = bill ? FBillCounterSerial : FCoinCounterSerial;
    const int counter = D[4];
    const CUSTOM_CCTALK_COREINFO* dev = deviceAt(FLastFrame.empty() ? -1 : FLastFrame[0]);
    const std::pair<int32_t, bool> key{dev ? dev->SerialNumber : 0, bill};
    // Another device now answers at this address (swapped and found again
    // without closing the port): the old device's counter says nothing about
    // this one's buffer, so it starts from its own remembered counter or a
    // new baseline instead of crediting its old events.
    if (last != -1 && key.first != 0 && lastSerial != 0 && lastSerial != key.first)
        last = -1;
    if (key.first != 0)
        lastSerial = key.first;
    if (last == -1) {
        // First reply since start or reopen. A device seen before the close
        // (same serial number) carries on from its old counter, so events it
        // buffered meanwhile are reported; otherwise this is the baseline.
        auto it = key.first != 0 ? FLastCounters.find(key) : FLastCounters.end();
        if (it == FLastCounters.end()) {
            last = counter;
            if (key.first != 0)
                FLastCounters[key] = counter;
            return true;
        }
        last = it->second;
    }
    if (counter == last)
        return true;
    if (key.first != 0)
        FLastCounters[key] = counter;
    if (counter == 0) {
        // The device restarted its counter: a new baseline, nothing to report.
        last = 0;
        return true;
    }
    const int fresh = newEvents(last, counter);
    last = counter;
    const int pairs = static_cast<int>(std::min<std::size_t>(5, (n - 1) / 2));
    const int reported = std::min(fresh, pairs);
    auto raise = [&](int num, double value, const std::string& text) {
        if (bill) {
            if (onBillEvent)
                onBillEvent(this, num, value, text);
        } else if (onCoinEvent) {
            onCoinEvent(this, num, value, text);
        }
    };
    if (fresh > reported)
        raise(counterBefore(counter, reported), 0,
              "Events lost ( " + std::to_string(fresh - reported) + " )");
    // Oldest first; pair i of the reply is the event counted counter - i.
    for (int i = reported - 1; i >= 0; --i) {
        const int a = D[5 + 2 * i];
        const int b = D[6 + 2 * i];
        const int num = counterBefore(counter, i);
        const bool known = a >= 1 && a <= 16;
        const double value = known ? (bill ? FBills : FCoins)[static_cast<std::size_t>(a - 1)].Value : 0.0;
        // A note is stacked only when the bill table gives it a value of at
        // least a cent: a channel the table does not hold, or holds without
        // a value (its mask was not in force), would take the note and
        // credit nothing.
        const bool stackable = known && std::llround(value * 100) > 0;
        if (!bill) {
            if (a == 0 && b == 0)
                continue; // a null event: neither a coin nor an error
            if (a == 0)
                raise(num, 0, coinErrorText(static_cast<uint8_t>(b)));
            else if (known)
                raise(num, value, "");
            else
                raise(num, 0, "Unknown coin channel ( " + std::to_string(a) + " )");
            continue;
        }
        if (a == 0) {
            raise(num, 0, billStatusText(static_cast<uint8_t>(b)));
        } else if (b == 0) {
            raise(num, value, known ? "Credit" : "Unknown bill channel ( " + std::to_string(a) + " )");
        } else if (b == 1) {
            // Held in escrow: stacked at the next tick, or handed back when
            // its value is not known.
            FEscrowPending = true;
            FEscrowRoute = stackable ? 1 : 0;
            raise(num, value, stackable ? "Escrow" : "Unknown bill channel ( " + std::to_string(a) + " )");
        }
    }
    return true;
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
    if (FRxBuffer.size() > kMaxRxBuffer)
        FRxBuffer.clear();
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
    else if ((FState >= fCoinId1 && FState <= fInhibition) || (FState >= fCRCBillId1 && FState <= fCRCBillInhibition)
             || FState == fCRCBillScaling)
        decoded = FState <= fInhibition ? decodeCoinStatus(D) : decodeBillStatus(D);
    else if (FState == fCoinPolling || FState == fCRCBillPolling) {
        FAwaiting = false; // taken once, whatever it holds
        decodePoll(D, FState == fCRCBillPolling);
        return;
    }
    if (decoded)
        FAwaiting = false;
}

} // namespace cctalk
