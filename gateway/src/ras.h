#pragma once
// The dial-up layer over pppd: the phone book is pppd's peers folder (one
// entry per file, named like the file; the files themselves are never read,
// so no option or secret in them reaches the engine), a connection is the
// pid file pppd writes for a link name ("ppp-<entry>.pid": its pid, then the
// interface), and the connection's addresses are the interface's, read over
// rtnetlink. Names are compared without regard to letter case; a name is
// never turned into a path.
//
// CRasMonitor keeps one snapshot of the phone book and its connections,
// taken when the library loads; FindDialUpConnection asks afresh each time.

#include "quorlen/quorlen.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorlen {

/// Connection states.
constexpr uint32_t kRasConnected = 8192;
constexpr uint32_t kRasDisconnected = 8193;
/// The link of a connection has no IPv4 address yet (still negotiating).
constexpr int32_t kRasProjectionNotComplete = 730;
/// No dial-up system can be reached.
constexpr int32_t kRasUnavailable = 1157;
/// Entries and names the host's record has room for.
constexpr size_t kDialUpSlots = 32;
constexpr size_t kDialUpNameSlot = 256;

/// The state of one network interface as the system reports it.
struct RasLinkState {
    bool up = false;
    uint32_t localN = 0; ///< 0: no IPv4 address
    uint32_t peerN = 0;  ///< the far end of a point-to-point address, else 0
};

/// What the dial-up layer asks the system.
class RasSystem {
public:
    virtual ~RasSystem() = default;
    /// False when no dial-up system can be reached.
    virtual bool available() = 0;
    /// Names of the files in the peers folder (any order); false on error.
    virtual bool listPeers(std::vector<std::string>& names) = 0;
    /// True when the peers file named @p name can be opened for reading.
    virtual bool peerReadable(const std::string& name) = 0;
    /// The file names in the folder of pppd's pid files.
    virtual bool listRunFiles(std::vector<std::string>& names) = 0;
    /// The first two lines of the run file named @p name (exactly one of
    /// the names listRunFiles gave); false when it cannot be read.
    virtual bool readRunFile(const std::string& name, std::string& pidLine, std::string& interfaceLine) = 0;
    virtual bool processAlive(long pid) = 0;
    /// The interface named @p name; false when there is none.
    virtual bool linkState(const std::string& name, RasLinkState& out) = 0;
    /// Waits @p milliseconds unless @p cancelled becomes true meanwhile
    /// (checked at least every 50 ms); false when cancelled.
    virtual bool pause(int milliseconds, const std::function<bool()>& cancelled);
};

/// A dial-up layer over pppd's folders as they are on disk: @p peers holds
/// the phone book, @p run the pid files; @p linkState asks the system about
/// an interface.
std::unique_ptr<RasSystem> makeFolderRas(std::string peers, std::string run,
                                         std::function<bool(const std::string&, RasLinkState&)> linkState);

/// The system's dial-up layer (pppd's folders: QUORLEN_PPP_PEERS_DIR,
/// default /etc/ppp/peers, and QUORLEN_PPP_RUN_DIR, default /run).
RasSystem& systemRas();

/// One live connection: the entry it belongs to and its interface.
struct RasConnection {
    std::string entry;
    std::string interface;
};

/// The phone book in order (names sorted); error 0 or a dial-up error.
int32_t readPhoneBook(RasSystem& ras, std::vector<std::string>& names);
/// The connections whose pppd still runs.
int32_t readConnections(RasSystem& ras, std::vector<RasConnection>& out);

/// ASCII letters compared without case.
bool sameEntryName(const std::string& a, const std::string& b);

struct DialUpEntry {
    std::string name;
    uint32_t clientAddress = 0; ///< network order
    uint32_t serverAddress = 0;
    bool connected = false;     ///< a connection handle is held
    uint32_t state = kRasDisconnected;
    uint32_t error = 0;
};

class CRasMonitor {
public:
    explicit CRasMonitor(RasSystem& ras);
    virtual ~CRasMonitor();
    CRasMonitor(const CRasMonitor&) = delete;
    CRasMonitor& operator=(const CRasMonitor&) = delete;

    /// Reads the phone book and the connections again; 0 or an error.
    int32_t snapshot();
    /// Fills the host's record (all of it zeroed first).
    void fill(DialUpList& out);

private:
    RasSystem& ras_;
    std::mutex lock_;
    std::vector<std::string> phoneBook_;
    bool havePhoneBook_ = false;
    std::vector<DialUpEntry> entries_;
};

/// The monitor of this process, made when the library loads.
CRasMonitor& rasMonitor();

/// The live connection of entry @p name: address (network order) and state,
/// both left as the caller set them when there is none, and in
/// @p interfaceOut (when given) the name of its link. A link still
/// without an address is asked again every second, at most 10 times, unless
/// @p cancelled becomes true. Returns 0 or a dial-up error.
int32_t FindDialUpConnection(RasSystem& ras, const std::string& name, uint32_t& addressN, uint32_t& state,
                             const std::function<bool()>& cancelled = {}, std::string* interfaceOut = nullptr);

} // namespace quorlen
