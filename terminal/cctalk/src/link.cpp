// The link: sending requests, waiting for their replies, receiving.

#include "cctalk/cctalk.h"
#include "internal.h"

#include <algorithm>

namespace cctalk {

using namespace detail;

// ------------------------------------------------------------- sending ----

bool TCCTalk::SendBytes(const Bytes& frame)
{
    if (!FComPort || !FComPort->isOpen())
        return false;
    FComPort->write(frame);
    return true;
}

void TCCTalk::sendRequest(uint8_t address, uint8_t header, const Bytes& data, bool crc)
{
    FRxBuffer.clear();
    FLastFrame = crc ? crcFrame(address, header, data) : simpleFrame(address, header, data);
    FLastCRC = crc;
    FAwaiting = true;
    FWaitTicks = 0;
    FSends = 1;
    // Address 0 is the broadcast address: a device request sent there would
    // reach every device (no device is known at that address).
    FRequestWritten = address != 0 && SendBytes(FLastFrame);
}

void TCCTalk::resendRequest()
{
    // The buffer is kept: the answer to the first copy may be arriving.
    ++FSends;
    if (!FLastFrame.empty() && FLastFrame[0] != 0 && SendBytes(FLastFrame))
        FRequestWritten = true;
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

// ------------------------------------------- waiting for the line -------

bool TCCTalk::chainBusy(TFlags finalState)
{
    if (FAwaiting) {
        ++FWaitTicks;
        if (FWaitTicks == kResendTicks)
            resendRequest();
        if (FWaitTicks < 2 * kResendTicks)
            return true;
        // Neither copy was answered: the device stopped answering. The
        // chain ends with what it has read once the line is quiet, so that
        // a very late answer cannot reach whatever is asked next.
        FAwaiting = false;
        FChainIncomplete = true;
        FEndChainPending = true;
        FEndChainState = finalState;
        startQuiet(kQuietTicks);
        return true;
    }
    if (!FQuietPending)
        return false;
    if (quietTick() && FEndChainPending) {
        FEndChainPending = false;
        FState = FEndChainState;
        FReplyState = FEndChainState;
    }
    return true;
}

void TCCTalk::chainStalled(TFlags finalState)
{
    if (++FWaitTicks < 2 * kResendTicks)
        return;
    FChainIncomplete = true;
    FState = finalState;
    FReplyState = finalState;
}

void TCCTalk::startQuiet(int ticks)
{
    FQuietPending = true;
    FQuietNeeded = ticks;
    FQuietTicks = 0;
    FQuietWaitTicks = 0;
    FRxCountSeen = FRxCount;
}

bool TCCTalk::quietTick()
{
    ++FQuietWaitTicks;
    if (FRxCount != FRxCountSeen) {
        FRxCountSeen = FRxCount;
        FQuietTicks = 0;
    } else {
        ++FQuietTicks;
    }
    if (FQuietTicks < FQuietNeeded && FQuietWaitTicks < kMaxQuietWaitTicks)
        return false;
    FQuietPending = false;
    return true;
}

// ------------------------------------------------------------ receiving ----

namespace {

// Data bytes of the reply to the request awaited in @p state: -1 for any
// number (the identification texts), -2 when no reply is decoded there.
int replyDataLength(TFlags state)
{
    if (state >= fIdentification && state <= fSoftwareVer)
        return -1;
    if (state == fSerialNo || state == fCRCBillScaling)
        return 3; // serial number low byte first; factor low, high, decimals
    if (state >= fCoinId1 && state <= fCoinId16)
        return 6; // country, value code, issue
    if (state >= fCRCBillId1 && state <= fCRCBillId16)
        return 7;
    if (state == fInhibition || state == fCRCBillInhibition)
        return 2; // mask low, high
    if (state == fCoinPolling || state == fCRCBillPolling)
        return 1 + 2 * TCCTalk::kBufferedEvents; // counter and five result pairs
    return -2;
}

} // namespace

bool TCCTalk::takeReply(Bytes& D) const
{
    const int want = replyDataLength(FState);
    if (FLastFrame.empty() || want == -2)
        return false;
    std::size_t p = 0;
    // On an echoing line the host's own frame comes back before the reply.
    if (FEcho) {
        const auto echo = std::search(FRxBuffer.begin(), FRxBuffer.end(), FLastFrame.begin(), FLastFrame.end());
        if (echo != FRxBuffer.end())
            p = static_cast<std::size_t>(echo - FRxBuffer.begin()) + FLastFrame.size();
    }
    // The reply may start anywhere: after junk, or after a frame that is
    // not its reply (another device's, or a late answer to an earlier
    // request). A whole valid frame that cannot be the reply is skipped.
    const std::size_t size = FRxBuffer.size();
    while (p + 5 <= size) {
        const uint8_t* f = FRxBuffer.data() + p;
        const std::size_t len = static_cast<std::size_t>(f[1]) + 5;
        if (f[0] != kHostAddress || p + len > size || !isValidReply(f, len, FLastCRC, FLastFrame[0])) {
            ++p;
            continue;
        }
        if (want == -1 || f[1] == want) {
            D.assign(f, f + len - 1);
            return true;
        }
        p += len;
    }
    return false;
}

void TCCTalk::ComRxChar(const uint8_t* data, std::size_t size)
{
    FRxCount += size;
    FRxBuffer.insert(FRxBuffer.end(), data, data + size);
    if (FRxBuffer.size() > kMaxRxBuffer)
        FRxBuffer.clear();
    takePollReplies();
    switch (FState) {
    case fNo:
    case fCoinPolling:
    case fCRCBillPolling:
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
    FAwaiting = false;
    // The request went out twice: the answer to the other copy may still
    // come, and must not be taken for the next request's.
    if (FSends > 1)
        startQuiet(kQuietTicks);
    if (FInhibitCheck && (FState == fInhibition || FState == fCRCBillInhibition))
        decodeInhibitCheck(D);
    else if (FState >= fIdentification && FState <= fSerialNo) {
        decodeIdentification(D);
        // A start with known devices goes on at once: each tick it waits
        // delays the first polls.
        if (FKnownTimer->enabled() && FState == fSerialNo && FReplyState == fSerialNo)
            KnownTimer();
    }
    else if (FState >= fCoinId1 && FState <= fInhibition)
        decodeCoinStatus(D);
    else if ((FState >= fCRCBillId1 && FState <= fCRCBillInhibition) || FState == fCRCBillScaling)
        decodeBillStatus(D);
}

void TCCTalk::takePollReplies()
{
    constexpr std::size_t kPollReply = 5 + 1 + 2 * kBufferedEvents;
    std::size_t p = 0;
    while (!FPollsOut.empty() && p + kPollReply <= FRxBuffer.size()) {
        const uint8_t* f = FRxBuffer.data() + p;
        if (f[0] != kHostAddress || f[1] != kPollReply - 5 || f[3] != 0) {
            ++p;
            continue;
        }
        // Exactly one device with a poll outstanding must have sent it: a
        // frame that passes both kinds of check (1 in 65536) is left alone,
        // and the next poll reads the same counter again. The reply answers
        // that device's oldest poll.
        std::size_t match = FPollsOut.size();
        bool coin = false, bill = false;
        for (std::size_t i = 0; i < FPollsOut.size(); ++i) {
            const PollOut& w = FPollsOut[i];
            if ((w.crc ? bill : coin) || !isValidReply(f, kPollReply, w.crc, static_cast<uint8_t>(w.address)))
                continue;
            (w.crc ? bill : coin) = true;
            if (match == FPollsOut.size())
                match = i;
        }
        if (coin == bill) {
            ++p;
            continue;
        }
        PollOut& out = FPollsOut[match];
        const PollOut w = out;
        if (out.replaced && !out.maybeAnswered)
            out.maybeAnswered = true; // the newer poll may still be answered
        else
            FPollsOut.erase(FPollsOut.begin() + static_cast<std::ptrdiff_t>(match));
        const Bytes D(f, f + kPollReply - 1);
        FRxBuffer.erase(FRxBuffer.begin() + static_cast<std::ptrdiff_t>(p),
                        FRxBuffer.begin() + static_cast<std::ptrdiff_t>(p + kPollReply));
        if (FAwaiting && (FState == fCoinPolling || FState == fCRCBillPolling) && !FLastFrame.empty()
            && FLastFrame[0] == w.address && FLastCRC == w.crc) {
            FAwaiting = false;
        }
        Punctuality& punctual = FPunctuality[{w.address, w.crc}];
        if (w.ticks == 0 && !w.replaced) {
            punctual.missed = 0;
            punctual.reported = false;
        }
        decodePoll(D, w.crc, w.address);
    }
}

} // namespace cctalk
