#pragma once
// The gateway engine: one object per OpenQuorlen with the host's policy (the
// client table, the lists and the settings), the connection records the
// access decision keeps, and the packet and housekeeping threads.
//
// Locks, in the order they may nest: the portal connection lock before the
// log-redirect lock; otherwise at most one list lock is held at a time. No
// engine lock is held while the host's access or URL log callback runs.

#include "quorlen/quorlen.h"

#include "connection_table.h"
#include "frame.h"
#include "packet_layer.h"
#include "shaper.h"
#include "text_matcher.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorlen {

class UplinkSystem;
struct NatState;

/// Seconds a connection record lives without being renewed.
constexpr int32_t kRecordLifetime = 120;
/// Connection records one client address may hold in each list.
constexpr size_t kRecordsPerClient = 512;
/// Connection records each list holds at most, whatever arrives: with the
/// proxy table's cap this bounds the memory a flood can take.
constexpr size_t kPortalRecordsMax = 32768;
constexpr size_t kBlockedRecordsMax = 16384;
constexpr size_t kSmtpRecordsMax = 8192;
/// Frames read from one adapter before the other one gets its turn.
constexpr int kReadBatch = 64;
/// Text limits of the lists and answers (characters, without the zero).
constexpr size_t kListTextMax = 259;
constexpr size_t kCustomPageMax = 1023;
constexpr size_t kRestrictedBodyMax = 1299;
constexpr size_t kDialUpNameMax = 511;

struct PortalConnection {
    uint32_t clientAddress;
    uint16_t clientPort;
    uint16_t portalPort;
    uint32_t requestedAddress;
    uint16_t requestedPort;
    int32_t secondsToLive;
};

struct BlockedConnection {
    uint32_t clientAddress;
    uint16_t clientPort;
    uint32_t requestedAddress;
    uint16_t requestedPort;
    int32_t secondsToLive;
};

struct SmtpConnection {
    uint8_t protocol;
    uint32_t clientAddress;
    uint16_t clientPort;
    uint32_t requestedAddress;
    uint16_t requestedPort;
    uint32_t serverAddress;
    uint16_t serverPort;
    int32_t secondsToLive;
};

/// Addresses in host order, portal port in network order.
struct LogRedirectRange {
    uint32_t from, to;
    uint16_t portalPort;
    bool operator==(const LogRedirectRange&) const = default;
};

/// Addresses in host order, ports in network order.
struct PortRule {
    uint32_t from, to;
    uint16_t firstPort, lastPort;
    bool operator==(const PortRule&) const = default;
};

struct CustomPage {
    std::string pattern; ///< upper case
    std::string page;    ///< complete HTTP answer, as given
    uint64_t id = 0;     ///< rises in list order; the page's id in the matcher
};

/// One authorised client address with its counters and shapers.
struct ClientEntry {
    uint32_t address;           ///< network order
    uint32_t bytesToClient = 0; ///< wrap at 2^32
    uint32_t bytesFromClient = 0;
    Shaper* toClient = nullptr;
    Shaper* fromClient = nullptr;
};

/// Test and benchmark knobs; the exported OpenQuorlen uses the defaults.
struct EngineOptions {
    PacketLayer* layer = nullptr; ///< null: the system's layer
    /// Period of the housekeeping thread; zero runs no housekeeping thread
    /// (tests then call housekeepingPass themselves).
    std::chrono::milliseconds housekeepingPeriod{1000};
    /// Clock of the shapers' token buckets; null: the monotonic clock.
    ShaperClock shaperClock;
    /// False runs no shaper thread (tests then call shapers.tick()).
    bool shaperThread = true;
    /// The uplink's system (addresses, forwarding, dial-up); null: the
    /// system's own.
    UplinkSystem* uplink = nullptr;
    /// Milliseconds of the translation entries' clock; null: monotonic.
    std::function<int64_t()> natClock;
    /// How long the packet thread keeps looking for frames after the last
    /// one before it sleeps until more wait.
    std::chrono::microseconds quietBeforeSleep{200};
};

/// 256 buckets by the sum of an address's four bytes.
inline size_t clientHash(uint32_t addressN)
{
    return ((addressN & 0xff) + ((addressN >> 8) & 0xff) + ((addressN >> 16) & 0xff) +
            (addressN >> 24)) & 0xff;
}

inline uint64_t packMac(const uint8_t* m)
{
    uint64_t v = 0;
    std::memcpy(&v, m, 6);
    return v;
}
inline Mac unpackMac(uint64_t v)
{
    Mac m;
    std::memcpy(m.data(), &v, 6);
    return m;
}
inline uint64_t packEndpoint(uint32_t addressN, uint16_t portN)
{
    return (uint64_t(addressN) << 16) | portN;
}
inline uint32_t endpointAddress(uint64_t v) { return static_cast<uint32_t>(v >> 16); }
inline uint16_t endpointPort(uint64_t v) { return static_cast<uint16_t>(v & 0xffff); }

} // namespace quorlen

struct GatewayEngine {
    using Options = quorlen::EngineOptions;
    GatewayEngine(const uint8_t* internalMac, uint32_t gatewayAddressN, AccessCallback access,
                  UrlLogCallback urlLog, const Options& options);
    ~GatewayEngine();
    GatewayEngine(const GatewayEngine&) = delete;
    GatewayEngine& operator=(const GatewayEngine&) = delete;

    // Settings the frames read: each a single atomic, so a frame sees a value
    // either before or after a change, never half of it.
    std::atomic<uint64_t> internalMac;
    std::atomic<uint32_t> gatewayAddress;
    std::atomic<uint64_t> blockedRedirect{0}; ///< packEndpoint, network order
    std::atomic<uint64_t> smtpServer{0};      ///< packEndpoint, network order
    std::atomic<int32_t> smtpRoaming{0};
    std::atomic<int32_t> activityInterval{0};

    const AccessCallback accessCallback;
    const UrlLogCallback urlLogCallback;
    quorlen::PacketLayer* const layer;
    const Options options;

    // The three white lists share one lock.
    std::mutex whiteLock;
    std::vector<uint32_t> whiteAddresses;
    std::vector<uint32_t> remoteWhiteAddresses;
    std::vector<uint64_t> whiteMacs; ///< packMac, compared as one word

    std::mutex clientLock;
    std::array<std::vector<std::unique_ptr<quorlen::ClientEntry>>, 256> clients;

    std::mutex portalLock;
    quorlen::ConnectionTable<quorlen::PortalConnection> portalConnections{quorlen::kRecordsPerClient,
                                                                          quorlen::kPortalRecordsMax};
    std::mutex blockedLock;
    quorlen::ConnectionTable<quorlen::BlockedConnection> blockedConnections{quorlen::kRecordsPerClient,
                                                                            quorlen::kBlockedRecordsMax};
    std::mutex smtpLock;
    quorlen::ConnectionTable<quorlen::SmtpConnection> smtpConnections{quorlen::kRecordsPerClient,
                                                                      quorlen::kSmtpRecordsMax};

    std::mutex logRedirectLock;
    std::vector<quorlen::LogRedirectRange> logRedirects;
    std::mutex portRuleLock;
    std::vector<quorlen::PortRule> portRules;

    // Each text list with a matcher over the same texts, changed together
    // under the list's lock (requests are searched through the matcher).
    std::mutex extLock;
    std::vector<std::string> extensions;
    quorlen::TextMatcher extensionMatcher;
    std::mutex restrictedLock;
    std::vector<std::string> restricted;
    quorlen::TextMatcher restrictedMatcher;
    std::string restrictedBody; ///< under restrictedLock
    std::mutex customLock;
    std::vector<quorlen::CustomPage> customPages;
    quorlen::TextMatcher customMatcher; ///< ids of the pages
    uint64_t nextCustomId = 0;

    quorlen::ShaperSystem shapers;

    // Address translation: its settings (under natControl) and its tables
    // and threads (nat_control.h).
    std::mutex natControl;
    int32_t natFlag = 0;
    int32_t dialUp = 0;
    quorlen::Mac externalMac{};
    std::string dialUpEntry;
    uint32_t dnsServer = 0;
    std::atomic<uint32_t> externalAddress{0};
    std::unique_ptr<quorlen::NatState> natState;

    // Packet thread.
    quorlen::PacketEvent internalEvent;
    quorlen::PacketEvent externalEvent;
    std::atomic<bool> stop{false};
    std::atomic<bool> closing{false};
    /// Handle + 1 of the intercepted LAN adapter, 0 while there is none; the
    /// shaper thread sends released frames through it.
    std::atomic<uint64_t> internalAdapter{0};
    /// The LAN adapter a packet thread left intercepted for the next one
    /// (restarts); touched only by the packet thread and the control paths
    /// that start and end it, never at the same time.
    std::optional<quorlen::AdapterHandle> heldAdapter;
    std::thread packetThread;
    /// Packet threads that have run to their end (restarts included).
    std::atomic<int> packetThreadsEnded{0};

    std::mutex housekeepingMutex;
    std::condition_variable housekeepingWake;
    std::thread housekeepingThread;
};

namespace quorlen {

using Engine = ::GatewayEngine;

/// Creates an engine and starts its threads.
Engine* openEngine(const uint8_t* internalMac, uint32_t gatewayAddressN, AccessCallback access,
                   UrlLogCallback urlLog, const EngineOptions& options = {});
/// Stops the engine's threads and frees it. Refused (false, nothing happens)
/// on one of the engine's own threads, that is from inside a callback.
bool closeEngine(Engine* engine);
/// Ends the packet thread and starts a new one that discovers the adapters
/// again. The LAN adapter stays intercepted in between.
void restartPacketThread(Engine& e, const std::function<void()>& between = {});
/// Marks the calling thread as one of @p e's threads (every thread that
/// decides frames and so may call the host back).
void markEngineThread(const Engine* e);
/// True on one of @p e's threads.
bool onEngineThread(const Engine* e);

// Host side: settings, lists and queries.
void changeUserList(Engine& e, uint32_t addressN, uint32_t rateTo, uint32_t rateFrom, bool add);
void addUserToUser(Engine& e, uint32_t existingN, uint32_t newN);
bool getClientTrafficInfo(Engine& e, uint32_t addressN, uint32_t* toClient, uint32_t* fromClient);
void changeWhiteIpList(Engine& e, uint32_t addressN, bool add);
void changeRemoteWhiteIpList(Engine& e, uint32_t addressN, bool add);
void changeWhiteMacList(Engine& e, const uint8_t* mac, bool add);
void changeLogRedirectList(Engine& e, uint32_t fromH, uint32_t toH, uint16_t portalPortH, bool add);
void changePortRuleList(Engine& e, uint32_t fromN, uint32_t toN, uint16_t firstPortN,
                        uint16_t lastPortN, bool add);
void changeExtList(Engine& e, const char* text, bool add);
void changeRestrictedList(Engine& e, const char* text, bool add);
void changeCustomPageList(Engine& e, const char* pattern, const char* page, bool add);
void setRestrictedBody(Engine& e, const char* text);
void setInterfaceAndIpAddress(Engine& e, const uint8_t* mac, uint32_t addressN);
void setSmtpRoaming(Engine& e, uint32_t serverH, uint16_t portH, bool enable);
void setBlockedRedirect(Engine& e, uint32_t addressN, uint16_t portN);
bool isInLogList(Engine& e, uint32_t clientN, uint16_t portN);
bool isInRestrictedArea(Engine& e, uint32_t clientN, uint16_t portN);
/// False (nothing done) on one of the engine's own threads.
bool enableNat(Engine& e, const void* key, bool isDialUp, uint32_t dnsServerN);
void disableNat(Engine& e);

/// ASCII letters a to z to upper case, cut to @p max characters.
std::string upperText(const char* text, size_t max);

// Frame side.
/// The access decision: true forwards the frame (as it was rewritten, in the
/// direction its direction field now says), false drops it.
bool filterPacket(Engine& e, PacketBuffer& packet);
/// What the packet thread does with a frame it read.
enum class Verdict {
    Drop,
    Forward,
    /// A head (segments > 1) whose client's shaper limits or holds frames:
    /// the shaper takes frames as the wire carries them, so the layer hands
    /// the segments over one by one instead.
    Segments,
};
/// Everything the packet thread does with one frame read from the LAN
/// adapter (@p external false) or the uplink: checks, shaper, decision.
Verdict frameVerdict(Engine& e, PacketBuffer& packet, bool external);
/// frameVerdict is Forward.
inline bool handleFrame(Engine& e, PacketBuffer& packet, bool external)
{
    return frameVerdict(e, packet, external) == Verdict::Forward;
}
/// One housekeeping pass: ages the connection records and the translation
/// entries.
void housekeepingPass(Engine& e);

// Stages that look into payloads (payload_stages.cpp) and translate addresses.
/// Reads an authorised client's HTTP GET: reports pages to the URL log
/// callback and turns requests for restricted or custom-page addresses into
/// the host's answer. Returns 0 when it turned the request into an answer,
/// else 1.
int examineHttpRequest(Engine& e, PacketBuffer& packet, FrameView& view, uint32_t clientN,
                       const uint8_t* payload, uint32_t payloadLength);
/// Rewrites a client's TCP request frame into a segment from the addressed
/// server that carries @p text (direction 1, checksums whole). False, with
/// the frame unchanged, when the text does not fit in the frame buffer.
bool answerInPlace(PacketBuffer& packet, FrameView& view, std::string_view text);
/// Turns a name query for one of the gateway's names into its answer (sent
/// back to the client, direction 1) and returns true; any other frame stays
/// as it is and gives false.
bool answerNetBiosQuery(Engine& e, PacketBuffer& packet, FrameView& view);
/// Translates a frame of the uplink; false drops it.
bool translateNat(Engine& e, PacketBuffer& packet, FrameView& view);
void expireNatTables(Engine& e);

} // namespace quorlen
