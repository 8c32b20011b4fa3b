// Coin and bill tables, scaling and inhibit masks.

#include "cctalk/cctalk.h"
#include "internal.h"

#include <algorithm>

namespace cctalk {

using namespace detail;

// ------------------------------------------------ tables and inhibit ------

namespace {

// Trim as the device texts need it: blanks and control characters at both ends.
std::string trimmed(const std::string& s)
{
    // b and e close in from both ends. The unsigned cast keeps bytes above 127 from counting as
    // blanks, while space, tab and line ends do. For example, " GB\r" gives "GB".
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

bool IsDigits(const std::string& text)
{
    // Blank text is never digits. The digit test then runs over the untrimmed text, so "010 "
    // gives false.
    if (trimmed(text).empty())
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A channel id: country (2 characters), value code, issue. Fills @p rec
// from a non-blank id; the value code is @p valueChars long.
void decodeChannelId(const std::string& id, std::size_t valueChars, CCTALK_COIN& rec, double divisor)
{
    // A blank id leaves rec as it was, which is the emptied record the chain start put in place.
    if (trimmed(id).empty())
        return;
    rec.CountryCode = id.substr(0, 2);
    // The value code follows the two country characters, and substr stops at the end of a short
    // id. For example, coin id "GB010A" with 3 value characters gives "010", which becomes 10 /
    // 100 = 0.10.
    const std::string code = id.size() > 2 ? id.substr(2, valueChars) : std::string();
    // A code with any non-digit leaves Value unchanged.
    if (IsDigits(code))
        rec.Value = std::stod(code) / divisor;
}

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

} // namespace

// Starts the coin table chain. Setting both states to fSerialNo is the pair that makes
// CoinStatusStep send the channel 1 request. Clearing the wait, quiet and end flags keeps
// chainBusy from carrying a wait over from an earlier chain.
void TCCTalk::GetCoinStatus(int32_t address)
{
    FInhibitCheck = false;
    FCoins = CCTALK_COINS{};
    FChainIncomplete = false;
    FState = fSerialNo;
    FReplyState = fSerialNo;
    FAwaiting = false;
    FWaitTicks = 0;
    FQuietPending = false;
    FEndChainPending = false;
    CoinStatusStep(address);
}

void TCCTalk::CoinStatusStep(int address)
{
    FCurrentAddress = address;
    const auto addr = static_cast<uint8_t>(address);
    // chainBusy holds the chain while a reply or a quiet line is awaited. When both copies go
    // unanswered it sets both states to fInhibition, which CoinStatusTimer reads as the end.
    if (chainBusy(fInhibition))
        return;
    if (FState == fSerialNo && FReplyState == fSerialNo) {
        FState = fCoinId1;
        FReplyState = fNo;
        sendRequest(addr, 184, {1}, false);
        FCoinStatusTimer->setEnabled(true);
        return;
    }
    // A channel is asked only once the one before it is answered. For example, after channel 3
    // decodeCoinStatus leaves FReplyState fCoinId3 and FState fCoinId4, so the request carries
    // {4}.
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
    // Reaching here with the states apart means nothing new was answered. chainStalled counts such
    // ticks and ends the chain incomplete after 2 * kResendTicks.
    if (FState != FReplyState)
        chainStalled(fInhibition);
}

void TCCTalk::SendCoinInhibitRequest(int address)
{
    sendRequest(static_cast<uint8_t>(address), 230, {}, false);
}

void TCCTalk::CoinStatusTimer()
{
    // The chain ends only when the last request is answered and no quiet wait is left.
    if (FState != FReplyState || FQuietPending) {
        CoinStatusStep(FCurrentAddress);
        return;
    }
    FCoinStatusTimer->setEnabled(false);
    FCoinTableComplete = !FChainIncomplete;
    // A complete table always replaces the one in force, and an incomplete one does so only while
    // no complete table has ever been read.
    if (FCoinTableComplete || !FGoodCoins) {
        FCoinValues = FCoins;
        FGoodCoins = FGoodCoins || FCoinTableComplete;
    } else {
        // A table with channels missing would value their coins at 0 and
        // inhibit them: the last complete one stays in force.
        FCoins = FCoinValues;
    }
    const int address = FCurrentAddress;
    if (onCoinStatus)
        onCoinStatus(this, FCoins);
    // Events held back while the table was unknown are released after it is in force, so they are
    // valued with it.
    releaseHeld(false, address);
}

bool TCCTalk::decodeCoinStatus(const Bytes& D)
{
    const std::size_t n = D[1];
    if (FState == fInhibition) {
        if (n < 2)
            return false;
        // The mask comes low byte first, and bit j enables channel j + 1. For example, D[4] = 5
        // and D[5] = 0 enable channels 1 and 3.
        const unsigned mask = D[4] + 256u * D[5];
        for (int j = 0; j < 16; ++j)
            if (mask & (1u << j))
                FCoins[static_cast<std::size_t>(j)].ChannelEnabled = true;
        // With FState still fInhibition, both states now match and the timer finishes the chain.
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
    FInhibitCheck = false;
    FBills = CCTALK_BILLS{};
    FChainIncomplete = false;
    FState = fCRCBillId1;
    // The bill chain begins with the pair fCRCBillId1 and fNo, which BillStatusStep takes as the
    // cue for the channel 1 request.
    FReplyState = fNo;
    FAwaiting = false;
    FWaitTicks = 0;
    FQuietPending = false;
    FEndChainPending = false;
    BillStatusStep(address);
}

void TCCTalk::BillStatusStep(int address)
{
    FCurrentAddress = address;
    const auto addr = static_cast<uint8_t>(address);
    if (chainBusy(fCRCBillScaling))
        return;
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
            // The first channel whose code begins with two capitals names the country sent in the
            // scaling request.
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
    if (FState != FReplyState)
        chainStalled(fCRCBillScaling);
}

void TCCTalk::SendBillInhibitRequest(int address)
{
    sendRequest(static_cast<uint8_t>(address), 230, {}, true);
}

void TCCTalk::SendScalingRequest(int address, char first, char second)
{
    // Waiting in fCRCBillScaling with FReplyState fNo keeps the timer running until
    // decodeBillStatus takes the reply.
    FState = fCRCBillScaling;
    FReplyState = fNo;
    sendRequest(static_cast<uint8_t>(address), 156, {static_cast<uint8_t>(first), static_cast<uint8_t>(second)}, true);
}

void TCCTalk::BillStatusTimer()
{
    if (FState != FReplyState || FQuietPending) {
        BillStatusStep(FCurrentAddress);
        return;
    }
    FBillStatusTimer->setEnabled(false);
    FBillTableComplete = !FChainIncomplete;
    if (FBillTableComplete || !FGoodBills) {
        FBillValues = FBills;
        FGoodBills = FGoodBills || FBillTableComplete;
    } else {
        FBills = FBillValues;
    }
    const int address = FCurrentAddress;
    if (onBillStatus)
        onBillStatus(this, FBills);
    releaseHeld(true, address);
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
        // Only channels of FBillCountry are scaled. For example, value 5 with factor 1000 (D[4] =
        // 232, D[5] = 3) and 2 decimals becomes 5 * 1000 / 10 / 10 = 50.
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
    // In fSetInhibition ComRxChar decodes no reply, so the device's answer is neither awaited nor
    // read.
    FState = fSetInhibition;
    FReplyState = fNo;
    FRxBuffer.clear();
    FInhibitCheck = false;
    if (address != 0)
        FSentMasks[{address, false}] = mask;
    if (address != 0)
        SendBytes(simpleFrame(address, 231, {static_cast<uint8_t>(mask & 0xFF), static_cast<uint8_t>(mask >> 8)}));
}

void TCCTalk::SetBillInhibit(uint8_t address, uint16_t mask)
{
    // This is the same as the coin case, but with a CRC frame and its own FSentMasks entry under
    // the CRC flag.
    FState = fCRCBillSetInhibition;
    FReplyState = fNo;
    FRxBuffer.clear();
    FInhibitCheck = false;
    if (address != 0)
        FSentMasks[{address, true}] = mask;
    if (address != 0)
        SendBytes(crcFrame(address, 231, {static_cast<uint8_t>(mask & 0xFF), static_cast<uint8_t>(mask >> 8)}));
}

} // namespace cctalk
