#pragma once
// TCCTalk: the ccTalk acceptor component. It talks with one coin acceptor
// (simple 8-bit checksum) and one bill validator (CRC-16) on one serial line,
// finds and identifies them, reads their coin and bill tables, sets their
// inhibit masks, polls them and reports every credit, escrow and error
// through its events. The host is always ccTalk address 1.
//
// Everything runs on the owner's thread: the owner's calls, the timers and
// the received-data handler. The component answers only through the events
// below; an event runs only when a handler is assigned.
//
// Money crosses the events as a floating amount in currency units (2.00 for
// a 2-euro coin); the owner rounds it to cents.
//
// Typical use (cctalk/qt_line.h supplies the Qt line and timers):
//   cctalk::QtTimerService timers;
//   cctalk::TCCTalk cc(std::make_unique<cctalk::QtSerialLine>(), timers);
//   cc.onDevicesInfo = ...; cc.onCoinEvent = ...; cc.onLineError = ...;
//   cc.SetPort(cc.PortList().front()); cc.OpenPort(); cc.Initialize();
//   then GetCoinStatus / SetCoinInhibit / SetCoinPolling as the devices come.
//
// Robustness of the link. ccTalk has no sequence numbers, so a reply is
// taken only when it can belong to the open request: framed by its length
// byte, checked whole (destination the host, reply header, the addressed
// source or the CRC) and of the length that request's reply has (an ACK has
// no data, a coin id six bytes, a poll reply eleven, ...). It is looked for
// wherever it starts in what was received, so a stray frame or junk before
// it does not hide it; frames that cannot be its reply are dropped. A
// request left unanswered for kResendTicks ticks of its chain is sent once
// more and, still unanswered, ends its chain with what was read (the
// chain's event is raised all the same). After a request that went
// unanswered (resent, given up, or a poll with no reply by the next tick)
// the next request waits until the line has been quiet for a few ticks,
// and what arrives meanwhile is dropped: a late answer cannot be taken for
// the answer to the next request. Polling pauses while a chain runs;
// nothing but the address poll goes to address 0.
//
// Poll replies are taken from the device they name (the source address of
// a simple frame, the CRC of the bill validator's) whenever they arrive,
// also after the next request went out: a device that answers late is
// still credited. A device whose replies miss their time (the next poll
// tick) kLatePolls times in a row raises one error event ("Poll replies
// late ( n )"), and again only after it was on time in between.
//
// Credits. Every new event of a poll reply is reported, oldest first, with
// its own counter; more new events than the five a device buffers give one
// "Events lost ( n )" event first. A credit is reported only on a channel
// the table gives a value; otherwise the event carries value 0 and an error
// text ("Unknown coin channel ( n )", "Unknown bill channel ( n )"), and a
// note in escrow on such a channel is handed back, not stacked; a coin
// error code without a text of its own is reported as "Unknown coin error
// ( n )", so that no coin event without text carries 0. Null results
// (0, 0) are skipped. A device's last event counter is remembered
// by its serial number across ClosePort, so events it buffered while the
// port was closed are reported after the reopen, and another device found
// at the same address starts from its own counter.
//
// A device that restarted (reset or power loss) counts again from 0 with
// an emptied buffer. A counter back at 0 is a new baseline. Beside the
// counter the driver remembers the result pairs of the device's last reply
// (TEventMark, kept by the owner across a restart like the counter): the
// older events of the next reply must be those, shifted by the new ones. A
// reply whose older events differ, also at an equal or a higher counter,
// or whose counter fell below the remembered one with an empty slot after
// its new events, comes from a device that restarted: its counter is the
// number of events since the restart, the newest five of them are
// reported and the rest as "Events lost ( n )", after one "Device reset"
// event (what the device took between the last reply and the restart is
// gone with its buffer). A restart with five events or more and a counter
// below the remembered one is read as a wrap when its buffer goes on from
// the remembered one. What it cannot tell apart: a device that restarted
// and took the same events again, in the same order, up to the same
// counter; and one that restarted and counted five or more past the
// remembered counter (its buffer then holds no remembered event to
// compare).
//
// Inhibit masks. The last mask sent to each device is kept. After a
// restart is seen, and whenever the periodic read of a polled device's
// inhibit status (every kInhibitCheckPolls polls) finds another mask, the
// mask is sent again (with master enable for the bill validator) and an
// "Inhibits restored" event says so: a device that lost its masks in a
// reset would otherwise refuse every coin.
//
// A note found in escrow by the first poll reply after a start or a reopen
// (the terminal stopped between the escrow event and the route command) is
// stacked at the next tick, and returned when its channel has no value;
// a "Note in escrow at start" event says which. Its credit comes with the
// device's next event, under the usual counter rules, so once.
//
// Start with known devices. StartKnown takes the devices the owner
// remembers (address and kind; their serial numbers and counters given
// with RememberMark) and, in place of the seven-second discovery, reads
// the serial number at each address. A device that gives a remembered
// serial number is polled at once, before its table is read; one that
// does not answer, or answers with another serial number, sends the start
// on to the discovery (Initialize) after one poll of the devices that did.
// Events read before the device's table (a device's events go on from its
// remembered counter) cannot be valued yet: they are held, in order, and
// travel with the counter in the mark (TEventMark::Held, which the owner
// writes with the counter), and are reported once a complete table of that
// device is read, each with a mark that no longer holds it. A note in
// escrow is routed only then, when its value is known.

#include "cctalk/frames.h"
#include "cctalk/line.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace cctalk {

/// Command state: the request whose reply is awaited. The ordinals are part
/// of the component's interface (onCCTalk passes them).
enum TFlags : uint8_t {
    fNo,              ///< no reply is decoded
    fAddr,            ///< 253 address poll, simple checksum
    fIdentification,  ///< 245 equipment category
    fIdManufacturer,  ///< 246 manufacturer
    fProductCode,     ///< 244 product code
    fAssemblyCode,    ///< 192 build code
    fSoftwareVer,     ///< 241 software revision
    fSerialNo,        ///< 242 serial number
    fCoinId1, fCoinId2, fCoinId3, fCoinId4, fCoinId5, fCoinId6, fCoinId7, fCoinId8,
    fCoinId9, fCoinId10, fCoinId11, fCoinId12, fCoinId13, fCoinId14, fCoinId15, fCoinId16, ///< 184 coin id
    fInhibition,      ///< 230 inhibit status of the coin acceptor
    fSetInhibition,   ///< 231 modify inhibit status of the coin acceptor (not decoded)
    fCoinPolling,     ///< 229 read buffered credit or error codes
    fCRCAddr,         ///< 253 address poll, CRC-16
    fCRCBillId1, fCRCBillId2, fCRCBillId3, fCRCBillId4, fCRCBillId5, fCRCBillId6,
    fCRCBillId7, fCRCBillId8, fCRCBillId9, fCRCBillId10, fCRCBillId11, fCRCBillId12,
    fCRCBillId13, fCRCBillId14, fCRCBillId15, fCRCBillId16, ///< 157 bill id
    fCRCBillInhibition,    ///< 230 inhibit status of the bill validator
    fCRCBillSetInhibition, ///< 231 modify inhibit status of the bill validator (not decoded)
    fCRCBillPolling,       ///< 159 read buffered bill events
    fCRCBillEscrow,        ///< 154 route bill (not decoded)
    fCRCBillScaling        ///< 156 request country scaling factor
};

/// One identified device.
struct CUSTOM_CCTALK_COREINFO {
    int32_t Address = 0;        ///< the byte that answered the address poll
    bool UsesCRC = false;       ///< found by the CRC-16 address poll; false: simple checksum
    int32_t Category = 0;       ///< 0 none determined, 1 coin acceptor, 2 bill validator
    std::string EquipmentCategory; ///< reply to 245 (at most 254 characters, as all texts here)
    std::string Manufacturer;   ///< reply to 246
    std::string ProductCode;    ///< reply to 244
    std::string AssemblyCode;   ///< reply to 192
    std::string SoftwareVersion; ///< reply to 241
    int32_t SerialNumber = 0;   ///< 24-bit serial number, reply to 242
    bool PollEnabled = false;   ///< polling of this device is switched on
    bool PollToggle = false;    ///< alternation flag of the poll timer
};
/// The identified devices, in the order found (the simple-checksum one first).
using ARR_CUSTOM_CCTALK_COREINFO = std::vector<CUSTOM_CCTALK_COREINFO>;

/// One coin channel.
struct CCTALK_COIN {
    double Value = 0;           ///< the coin's value in currency units; 0 = none
    std::string CountryCode;    ///< first two characters of the coin id
    bool ChannelEnabled = false; ///< the device's inhibit status lets the channel accept
};
/// One bill channel (the same fields).
using CCTALK_BILL = CCTALK_COIN;
/// The 16 coin channels: element i is channel i + 1.
using CCTALK_COINS = std::array<CCTALK_COIN, 16>;
/// The 16 bill channels: element i is channel i + 1.
using CCTALK_BILLS = std::array<CCTALK_BILL, 16>;

class TCCTalk;

using TCCTalkEvent = std::function<void(TCCTalk* Sender, TFlags Flag, const std::string& Event)>;
using TDevicesInfo = std::function<void(TCCTalk* Sender, const ARR_CUSTOM_CCTALK_COREINFO& CoreInfos)>;
using TCoinStatus = std::function<void(TCCTalk* Sender, const CCTALK_COINS& CoinCCT)>;
using TBillStatus = std::function<void(TCCTalk* Sender, const CCTALK_BILLS& BillCCT)>;
using TCoinEvents = std::function<void(TCCTalk* Sender, int32_t NumEvents, double Coin, const std::string& Error)>;
using TBillEvents = std::function<void(TCCTalk* Sender, int32_t NumEvents, double Bill, const std::string& Error)>;
using TLineError = std::function<void(TCCTalk* Sender, const std::string& Message)>;
using TCounterMoved = std::function<void(TCCTalk* Sender, int32_t SerialNumber, bool UsesCRC, int32_t Counter)>;

/// An event read before its device's table: its counter and result pair.
struct THeldEvent {
    int32_t Counter = 0;
    uint8_t A = 0;
    uint8_t B = 0;
    bool operator==(const THeldEvent&) const = default;
};

/// What the driver remembers of a device's event buffer: the last event
/// counter taken and the result pairs (A, B) of the events up to it, newest
/// first; only the first EventsKnown pairs are known. Held: the events
/// taken from the buffer but not reported yet (read before the device's
/// table), oldest first.
struct TEventMark {
    int32_t Counter = -1;
    int EventsKnown = 0;
    std::array<uint8_t, 10> Events{};
    std::vector<THeldEvent> Held;
    bool operator==(const TEventMark&) const = default;
};

/// A device remembered from an earlier run: its address and kind.
struct TKnownDevice {
    int32_t Address = 0;
    bool UsesCRC = false;
};

/// SetPort with a name the port list does not hold.
class EStringListError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

/// Text of a coin acceptor error code (event A = 0); empty for unknown codes.
std::string coinErrorText(uint8_t code);
/// Text of a bill validator status code (event A = 0); empty for 0, 1 and
/// unknown codes.
std::string billStatusText(uint8_t code);

class TCCTalk {
public:
    /// Takes the line and creates its five timers from @p timers (which must
    /// outlive the component). The port list is read from the line once, here.
    TCCTalk(std::unique_ptr<SerialLine> line, TimerService& timers);
    ~TCCTalk();
    TCCTalk(const TCCTalk&) = delete;
    TCCTalk& operator=(const TCCTalk&) = delete;

    // ---- properties ----------------------------------------------------
    /// Serial port name, "COM1" after construction; used by the next OpenPort.
    const std::string& Port() const { return FPort; }
    /// A different name is looked up in PortList() regardless of letter case
    /// and stored as the list spells it; a name the list lacks throws
    /// EStringListError and leaves Port() unchanged. The current name is
    /// accepted as it is.
    void SetPort(const std::string& name);
    /// Line rate, br_9600 after construction; used by the next OpenPort.
    TCCTalkBaudRate BaudRate() const { return FBaudRate; }
    void SetBaudRate(TCCTalkBaudRate rate) { FBaudRate = rate; }
    /// The serial ports found at construction, sorted as text.
    const std::vector<std::string>& PortList() const { return FPortList; }

    // ---- operations ----------------------------------------------------
    /// Forgets the line's echo and opens Port() at BaudRate(). Throws EComPort
    /// when the port is missing or in use. Returns whether the port is open.
    bool OpenPort();
    /// Closes the port. When it is closed afterwards the event counters are
    /// forgotten and a pending escrow is dropped; returns whether it is closed.
    bool ClosePort();
    /// Empties the device list and starts discovery; onDevicesInfo follows
    /// once, with the devices found (possibly none).
    void Initialize();
    /// Empties the device list and reads the serial number of each @p known
    /// device; those whose serial number is remembered (RememberMark) are
    /// listed (coin acceptor for a simple device, bill validator for a CRC
    /// one) and polled at once every @p pollIntervalMs. After one poll of
    /// each, onDevicesInfo follows with them; when one of @p known was not
    /// confirmed (or none is given), the discovery runs instead
    /// (Initialize) and its onDevicesInfo follows.
    void StartKnown(const std::vector<TKnownDevice>& known, int32_t pollIntervalMs);

    /// Clears the coin table and reads it from the coin acceptor at
    /// @p address: 16 coin ids, then the inhibit status. onCoinStatus
    /// follows with the table, also when the device stops answering (then
    /// with what was read). Polling pauses while the table is read.
    void GetCoinStatus(int32_t address);
    /// Clears the bill table and reads it from the bill validator at
    /// @p address: 16 bill ids, the inhibit status and the scaling factor of
    /// the first country found. onBillStatus follows as for coins.
    void GetBillStatus(int32_t address);
    /// Sends the coin acceptor its inhibit mask (bit n-1 set: channel n
    /// accepts). Not confirmed; a reply that was awaited is dropped.
    void SetCoinInhibit(uint8_t address, uint16_t mask);
    /// The same for the bill validator.
    void SetBillInhibit(uint8_t address, uint16_t mask);
    /// Switches polling of the coin acceptor on or off and runs the poll
    /// timer at @p intervalMs. Each device is polled every second tick.
    void SetCoinPolling(int32_t intervalMs, bool on);
    /// Switches polling of the bill validator on (with master enable) or off
    /// (after a 330 ms wait, with master disable; received bytes and ticks
    /// are handled during the wait) and runs the poll timer at @p intervalMs.
    void SetBillPolling(int32_t intervalMs, bool on);

    // ---- events --------------------------------------------------------
    TCCTalkEvent onCCTalk;       ///< published for the owner; never raised
    TDevicesInfo onDevicesInfo;  ///< discovery and identification finished
    TCoinStatus onCoinStatus;    ///< coin table read
    TBillStatus onBillStatus;    ///< bill table read
    TCoinEvents onCoinEvent;     ///< one coin credit (Error empty, Coin > 0) or coin acceptor error
    TBillEvents onBillEvent;     ///< one bill "Credit", "Escrow" or validator status
    /// The serial line failed (hang-up, read or write error); the port is
    /// already closed. Raised once per failure. This is where the serial
    /// component's errors reach the owner.
    TLineError onLineError;
    /// A poll reply set or moved the event counter of the device with this
    /// serial number; raised after that reply's events. An owner that keeps
    /// the counter (and gives it back with RememberCounter at the next
    /// start) has every event a device took while the owner was down
    /// reported then, up to the five the device buffers.
    TCounterMoved onCounterMoved;

    /// The last event counter taken from the device with @p serialNumber
    /// (and kind @p usesCRC): the first poll reply from that device goes on
    /// from it instead of taking a new baseline.
    void RememberCounter(int32_t serialNumber, bool usesCRC, int32_t counter);
    /// The same with the events of the device's last reply: a device that
    /// restarted and counted up to that counter again is told apart by its
    /// events.
    void RememberMark(int32_t serialNumber, bool usesCRC, const TEventMark& mark);
    /// While onCoinEvent, onBillEvent or onCounterMoved runs: the mark the
    /// device's buffer has at the event reported (its counter and the
    /// events up to it), for the owner to keep with the credit.
    const TEventMark& EventMark() const { return FEventMark; }

    // ---- state, for diagnostics and tests --------------------------------
    bool echo() const { return FEcho; }
    TFlags state() const { return FState; }
    TFlags replyState() const { return FReplyState; }
    const ARR_CUSTOM_CCTALK_COREINFO& devices() const { return FDevices; }
    int32_t coinCounter() const { return FCoinCounter; }
    int32_t billCounter() const { return FBillCounter; }
    bool escrowPending() const { return FEscrowPending; }
    /// Whether the last coin (bill) table read got every reply. A read that
    /// gave up raises its event with the last complete table instead (with
    /// what it read when there was none); its owner must not make a mask
    /// of it, and reads again.
    bool coinTableComplete() const { return FCoinTableComplete; }
    bool billTableComplete() const { return FBillTableComplete; }
    bool isOpen() const { return FComPort->isOpen(); }
    std::size_t rxBufferSize() const { return FRxBuffer.size(); }

    /// Ticks a request may stay unanswered before it is sent once more, and
    /// again before its chain gives up and ends with what it has read.
    static constexpr int kResendTicks = 3;
    /// Quiet ticks of a chain's timer the line needs after a resent or given
    /// up request before the chain goes on: longer than the resend gap, the
    /// time between the answers to the two copies.
    static constexpr int kQuietTicks = kResendTicks + 1;
    /// Quiet poll ticks the line needs after a poll that went unanswered
    /// before the next poll.
    static constexpr int kPollQuietTicks = 2;
    /// A line that never falls quiet is waited on at most this many ticks.
    static constexpr int kMaxQuietWaitTicks = 4 * kQuietTicks;
    /// Polls in a row whose reply missed its time (the next poll tick)
    /// before the device's replies are reported as late.
    static constexpr int kLatePolls = 3;
    /// Poll ticks after which an unanswered poll is taken as lost.
    static constexpr int kForgetPollTicks = 10;
    /// Polls of a device between two reads of its inhibit status.
    static constexpr int kInhibitCheckPolls = 25;
    /// Events a device buffers (result pairs in a poll reply).
    static constexpr int kBufferedEvents = 5;
    /// Events held per device before its table is read; more are reported
    /// as lost.
    static constexpr std::size_t kMaxHeld = 100;
    /// Poll ticks of the first round of a start with known devices.
    static constexpr int32_t kFirstRoundTickMs = 60;
    /// Bytes kept from the line between two requests. A reply with its echo
    /// is at most 520 bytes; a line that sends more without being asked is
    /// not speaking ccTalk, and what it sent is dropped.
    static constexpr std::size_t kMaxRxBuffer = 4096;

private:
    // sending
    /// Writes @p frame when the port is open; false when it was dropped.
    bool SendBytes(const Bytes& frame);
    void sendRequest(uint8_t address, uint8_t header, const Bytes& data, bool crc);
    void resendRequest();
    void MasterEnable(int address);
    void MasterDisable(int address);

    // tables and inhibit masks
    void CoinStatusStep(int address);
    void BillStatusStep(int address);
    void SendCoinInhibitRequest(int address);
    void SendBillInhibitRequest(int address);
    void SendScalingRequest(int address, char first, char second);
    void CoinStatusTimer();
    void BillStatusTimer();
    bool decodeCoinStatus(const Bytes& D);
    bool decodeBillStatus(const Bytes& D);

    // polling, credits and escrow
    void SendCoinPoll(int address);
    void SendBillPoll(int address);
    void SendRouteBill(int address, uint8_t route);
    void PollTimer();
    bool decodePoll(const Bytes& D, bool bill, int address);
    CUSTOM_CCTALK_COREINFO* deviceAt(int address, bool crc);
    /// Takes every whole poll reply in the buffer that a device with a poll
    /// outstanding sent, whenever it comes.
    void takePollReplies();
    /// Notes a poll written to the device (see PollOut).
    void notePoll(int address, bool crc);
    /// A poll tick: counts the outstanding polls that missed their time.
    void pollTimeTick();
    /// A tick's control frame (a mask or master enable sent again, an
    /// inhibit status read): true when one was sent and the tick is spent.
    bool sendControl();
    /// The device at (@p address, @p crc) restarted: its mask goes again.
    void restoreInhibits(int address, bool crc);
    void decodeInhibitCheck(const Bytes& D);
    /// The first reply after a start shows a note held in escrow: it is
    /// routed at the next tick.
    void escrowAtStart(const Bytes& D, int address);
    void raiseEvent(bool bill, int32_t num, double value, const std::string& text);

    /// Ends every chain and empties the device list, before a discovery or
    /// a start with known devices.
    void startOver();
    // start with known devices
    void KnownTimer();
    /// Whether the events of the coin acceptor (bill validator) are held.
    bool holding(bool bill) const;
    /// The mark @p m with the events held for the device @p key.
    TEventMark withHeld(TEventMark m, const std::pair<int32_t, bool>& key) const;
    /// A complete table of the device at (@p address, @p bill) is known: its
    /// held events are reported, and a note held in escrow is routed.
    void releaseHeld(bool bill, int address);
    /// Reports one event of the device; @p routeEscrow: an escrow event
    /// routes its note at the next tick.
    void reportEvent(bool bill, int num, int a, int b, bool routeEscrow);

    // discovery and identification
    void SendAddressPoll();
    void SendCRCAddressPoll();
    void IdentifyStep(int address);
    void CRCIdentifyStep(int address);
    void identifyStep(int address, bool crc);
    void DiscoveryTimer();
    void CRCIdentifyTimer();
    void raiseDevicesInfo();
    void decodeAddressReply();
    bool decodeIdentification(const Bytes& D);
    CUSTOM_CCTALK_COREINFO* currentDevice();
    const CUSTOM_CCTALK_COREINFO* firstDevice(bool crc) const;
    /// A chain's tick while its request is unanswered or the line must fall
    /// quiet: resends, gives up (the chain then ends at @p finalState once
    /// the line is quiet) or waits. True when the tick is spent so.
    bool chainBusy(TFlags finalState);
    /// A chain's tick that found nothing to send for its pair (another
    /// request took the command state): the chain ends after the usual wait.
    void chainStalled(TFlags finalState);
    /// Starts waiting for @p ticks quiet ticks.
    void startQuiet(int ticks);
    /// Counts one tick of the quiet wait; true when it is over.
    bool quietTick();

    // receiving
    void ComRxChar(const uint8_t* data, std::size_t size);
    bool takeReply(Bytes& D) const;
    void lineFailed(const std::string& message);

    bool FEcho = false;
    TFlags FState = fNo;
    TFlags FReplyState = fNo;
    std::unique_ptr<SerialLine> FComPort;
    TimerService& FTimers;
    std::unique_ptr<Timer> FDiscoveryTimer, FCRCIdentifyTimer, FCoinStatusTimer, FBillStatusTimer, FPollTimer,
        FKnownTimer;
    TCCTalkBaudRate FBaudRate = br_9600;
    std::string FPort = "COM1";
    Bytes FLastFrame;
    Bytes FRxBuffer;
    int32_t FCurrentAddress = 0;
    ARR_CUSTOM_CCTALK_COREINFO FDevices;
    CCTALK_COINS FCoins{};
    CCTALK_BILLS FBills{};
    int32_t FCoinCounter = -1;
    int32_t FBillCounter = -1;
    bool FEscrowPending = false;
    std::string FBillCountry;
    std::vector<std::string> FPortList;

    // Bookkeeping of the outstanding decoded request.
    bool FLastCRC = false;      ///< FLastFrame is a CRC-16 frame
    bool FAwaiting = false;     ///< its reply has not been decoded yet
    int FWaitTicks = 0;         ///< chain ticks spent waiting for it
    int FSends = 0;             ///< times it was sent (a resend makes 2)
    bool FRequestWritten = false; ///< it reached the line at least once
    bool FQuietPending = false; ///< the next request waits for a quiet line
    int FQuietNeeded = 0;       ///< quiet ticks that wait needs
    int FQuietTicks = 0;        ///< quiet ticks so far
    int FQuietWaitTicks = 0;    ///< ticks the wait has lasted
    bool FEndChainPending = false; ///< the wait ends a chain that gave up
    TFlags FEndChainState = fNo;   ///< the final state of that chain
    uint64_t FRxCount = 0;      ///< bytes received since construction
    uint64_t FRxCountSeen = 0;  ///< FRxCount at the last quiet tick
    bool FDevicesInfoRaised = false;
    uint8_t FEscrowRoute = 1;   ///< route for the pending escrow: 1 stack, 0 return
    /// Last event counter and events per device (serial number, CRC kind),
    /// kept across ClosePort so that events buffered meanwhile are reported
    /// after a reopen.
    std::map<std::pair<int32_t, bool>, TEventMark> FLastCounters;
    /// The events of the last reply of the coin acceptor and of the bill
    /// validator (beside FCoinCounter and FBillCounter).
    TEventMark FCoinMark, FBillMark;
    /// See EventMark().
    TEventMark FEventMark;
    /// The last mask sent per device (address, CRC kind).
    std::map<std::pair<int, bool>, uint16_t> FSentMasks;
    /// Control frames waiting for a poll tick, one a tick, oldest first.
    struct Control {
        int address;
        bool crc;
        uint8_t header;  ///< 231 mask, 228 master enable, 230 inhibit status read
        Bytes data;
    };
    std::vector<Control> FControls;
    /// The inhibit status read awaited is a check of the sent mask.
    bool FInhibitCheck = false;
    /// Polls per device since its last inhibit status read.
    std::map<std::pair<int, bool>, int> FPollsSinceCheck;
    /// Serial number of the device FCoinCounter and FBillCounter belong to
    /// (0: not known).
    int32_t FCoinCounterSerial = 0;
    int32_t FBillCounterSerial = 0;
    /// The poll of a device that is not answered yet. A reply is taken
    /// whenever it comes: it names its device (source address or CRC) and
    /// carries the counter, so a late one cannot be credited twice. A poll
    /// sent while the one before is still unanswered takes its place
    /// (replaced): the next reply may answer either, so it neither proves
    /// the device on time nor ends the wait for the newer one.
    struct PollOut {
        int address;
        bool crc;
        int ticks;          ///< poll ticks since it was sent (0: still on time)
        bool replaced;      ///< an older poll was unanswered when it went out
        bool maybeAnswered; ///< a reply came that may have been its answer
    };
    std::vector<PollOut> FPollsOut;
    /// A chain gave up on a request or was stalled since it started.
    bool FChainIncomplete = false;
    bool FCoinTableComplete = false;
    bool FBillTableComplete = false;
    /// The tables credits are valued with: the last complete read (while a
    /// read runs, and after one that gave up), else what was read.
    CCTALK_COINS FCoinValues{};
    CCTALK_BILLS FBillValues{};
    bool FGoodCoins = false;
    bool FGoodBills = false;
    /// Per device (address, CRC kind): polls in a row that missed their
    /// time, and whether that has been reported.
    struct Punctuality {
        int missed = 0;
        bool reported = false;
    };
    std::map<std::pair<int, bool>, Punctuality> FPunctuality;

    // Start with known devices.
    std::vector<TKnownDevice> FKnown;
    std::size_t FKnownIndex = 0;
    int32_t FKnownSerial = 0;    ///< serial number read from the device asked (0: none)
    bool FKnownMissing = false;  ///< a known device was not confirmed
    int FKnownTicksLeft = 0;     ///< poll ticks until the start goes on
    int32_t FKnownPollMs = 200;  ///< the poll interval after the first round
    /// Events of the coin acceptor (bill validator) polled before its table
    /// are held until a complete table is read.
    bool FHoldCoins = false;
    bool FHoldBills = false;
    /// Held events per device (serial number, CRC kind), oldest first.
    std::map<std::pair<int32_t, bool>, std::vector<THeldEvent>> FHeld;
    /// A note in escrow whose route waits for the bill table: its channel,
    /// and whether the first reply after a start showed it.
    int FEscrowWaitChannel = 0;
    bool FEscrowWaitAtStart = false;
};

} // namespace cctalk
