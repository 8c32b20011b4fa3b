// The link: sending requests, waiting for their replies, receiving.

#include "cctalk/cctalk.h"
#include "internal.h"

#include <algorithm>

namespace cctalk {

using namespace detail;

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
