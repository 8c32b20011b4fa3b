/*
 * Sets up the ccTalk component on an injected serial line and timer service, wiring the line's
 * receive and failure callbacks to the component's handlers. The six timers are created disabled
 * and only their handlers are bound here. Closing the port resets the per-session counters, escrow
 * state and poll bookkeeping; opening only clears the echo flag and passes the port name and rate
 * to the line.
 */
#include "cctalk/cctalk.h"
#include "internal.h"

#include <algorithm>

namespace cctalk {

using namespace detail;

namespace {

// Case-insensitive equality; the size test short-cuts before both strings are upper-cased.
bool sameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && upper(a) == upper(b);
}

} // namespace

int baudRateValue(TCCTalkBaudRate rate)
{
    // Indexed by the enum ordinal: index 0 (br_Custom) and any ordinal past br_256000 give 9600.
    static constexpr int kRates[] = {9600, 110, 300, 600, 1200, 2400, 4800, 9600,
                                     14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};
    return rate <= br_256000 ? kRates[rate] : 9600;
}

TCCTalk::TCCTalk(std::unique_ptr<SerialLine> line, TimerService& timers)
    : FComPort(std::move(line)), FTimers(timers)
{
    // The port list is read once here; SetPort accepts only names in it.
    FPortList = FComPort->portNames();
    std::sort(FPortList.begin(), FPortList.end());
    FComPort->onReceived = [this](const uint8_t* data, std::size_t size) { ComRxChar(data, size); };
    FComPort->onFailed = [this](const std::string& message) { lineFailed(message); };

    // Each timer starts disabled with its interval set, so nothing fires until a handler enables
    // it.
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
    FKnownTimer = makeTimer(100, [this] { KnownTimer(); });
}

TCCTalk::~TCCTalk()
{
    // The callbacks are cleared before closing so nothing calls back into this object while it is
    // destroyed.
    FComPort->onReceived = nullptr;
    FComPort->onFailed = nullptr;
    FComPort->close();
}

// ---------------------------------------------------------------- port ----

void TCCTalk::SetPort(const std::string& name)
{
    // The match is case-insensitive, but FPort takes the list's spelling; a name not listed
    // throws.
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
    // Whether the line echoes is learnt again from the next address poll reply.
    FEcho = false;
    FComPort->open(FPort, FBaudRate);
    return FComPort->isOpen();
}

bool TCCTalk::ClosePort()
{
    FComPort->close();
    // If the port is still open, no state is reset and false is returned.
    if (FComPort->isOpen())
        return false;
    FCoinCounter = -1;
    FBillCounter = -1;
    FEscrowPending = false;
    FEscrowRoute = 1;
    FEscrowWaitChannel = 0;
    FEscrowWaitAtStart = false;
    FPollsOut.clear();
    FPunctuality.clear();
    FControls.clear();
    FInhibitCheck = false;
    FPollsSinceCheck.clear();
    return true;
}

void TCCTalk::lineFailed(const std::string& message)
{
    if (onLineError)
        onLineError(this, message);
}

} // namespace cctalk
