/*
 * Builds the dial-up phone book and the list of live connections from what a RasSystem reports,
 * and keeps one snapshot of them for the host. readPhoneBook and readConnections each read afresh.
 * CRasMonitor::snapshot joins their results under its lock into DialUpEntry records, and fill
 * copies those into the host's DialUpList. FolderRas is the on-disk RasSystem; it opens files only
 * by a bare name relative to its folder. A static object takes the first snapshot when the library
 * loads, while FindDialUpConnection reads the connections again on each call and waits for a
 * link's address.
 */
#include "ras.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace quorlen {

// Sleeps in slices of at most 50 ms so that cancellation is seen promptly; a wait of 1000 ms is 20
// slices. A zero or negative wait skips the loop.
bool RasSystem::pause(int milliseconds, const std::function<bool()>& cancelled)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cancelled && cancelled())
            return false;
        // The +1 makes up for duration_cast truncating down, so the last slice reaches past end
        // instead of spinning through 0 ms sleeps.
        std::this_thread::sleep_for(std::chrono::milliseconds(
            std::min<int64_t>(50, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count() + 1)));
    }
    // A cancellation that arrives during the last slice still reports false.
    return !(cancelled && cancelled());
}

bool sameEntryName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only A–Z are folded; every other byte, UTF-8 included, must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

namespace {

/// A peers file that names a phone-book entry: not hidden, not an editor's
/// backup, and short enough for the host's slot with its terminating zero.
bool isEntryName(const std::string& n)
{
    // Names of at most 255 bytes fit the 256-byte slot with its zero; an embedded NUL would cut
    // the name short in that slot.
    return !n.empty() && n[0] != '.' && n.back() != '~' && n.size() < kDialUpNameSlot &&
           n.find('\0') == std::string::npos;
}

/// "ppp-<entry>.pid": the entry, else empty.
std::string entryOfRunFile(const std::string& n)
{
    constexpr std::string_view prefix = "ppp-", suffix = ".pid";
    // The length test requires a non-empty entry: "ppp-.pid" gives empty, "ppp-work.pid" gives
    // "work".
    if (n.size() <= prefix.size() + suffix.size() || n.compare(0, prefix.size(), prefix) != 0 ||
        n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    return n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
}

std::string trimmed(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    // " 123\n" becomes "123"; a string of only blanks becomes empty.
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

/// The connection's projection: its link's addresses. 0 when it has an
/// address; kRasProjectionNotComplete while it has none.
int32_t projection(RasSystem& ras, const RasConnection& c, RasLinkState& link)
{
    // Cleared first so that a failed lookup leaves zeros; a missing interface counts the same as
    // one without an address.
    link = {};
    if (!ras.linkState(c.interface, link) || link.localN == 0)
        return kRasProjectionNotComplete;
    return 0;
}

} // namespace

int32_t readPhoneBook(RasSystem& ras, std::vector<std::string>& names)
{
    names.clear();
    // Every path returns 0 here; an unreachable system gives an empty book, not an error.
    if (!ras.available())
        return 0;
    std::vector<std::string> all;
    if (!ras.listPeers(all))
        return 0; // no peers folder: an empty phone book
    for (auto& n : all)
        if (isEntryName(n))
            names.push_back(std::move(n));
    // Byte-wise order, so upper-case names sort before lower-case ones even though matching
    // ignores case.
    std::sort(names.begin(), names.end());
    return 0;
}

int32_t readConnections(RasSystem& ras, std::vector<RasConnection>& out)
{
    out.clear();
    if (!ras.available())
        return 0;
    std::vector<std::string> files;
    if (!ras.listRunFiles(files))
        return 0;
    // Connections come out in file-name order, and callers that search take the first match.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        const std::string entry = entryOfRunFile(f);
        if (entry.empty())
            continue;
        std::string pidLine, interfaceLine;
        if (!ras.readRunFile(f, pidLine, interfaceLine))
            continue;
        pidLine = trimmed(pidLine);
        interfaceLine = trimmed(interfaceLine);
        // At most nine digits keeps std::stol inside the range of a 32-bit long, so it cannot
        // throw for overflow.
        if (pidLine.empty() || pidLine.size() > 9 ||
            !std::all_of(pidLine.begin(), pidLine.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const long pid = std::stol(pidLine);
        // A pid file left behind by a pppd that died is no connection.
        if (pid <= 0 || !ras.processAlive(pid))
            continue;
        out.push_back(RasConnection{entry, interfaceLine});
    }
    return 0;
}

// ---- CRasMonitor ----

CRasMonitor::CRasMonitor(RasSystem& ras) : ras_(ras) {}

CRasMonitor::~CRasMonitor() = default;

int32_t CRasMonitor::snapshot()
{
    std::lock_guard lock(lock_);
    std::vector<std::string> book;
    if (int32_t r = readPhoneBook(ras_, book))
        return r;
    std::vector<RasConnection> connections;
    if (int32_t r = readConnections(ras_, connections))
        return r;
    // The entries are rebuilt only on the first call or when the book changed. Otherwise the
    // existing entries are kept, peerReadable is not asked again, and only their connection fields
    // are refreshed below.
    if (!(havePhoneBook_ && book == phoneBook_)) {
        entries_.clear();
        for (const auto& name : book) {
            if (!ras_.peerReadable(name))
                continue; // properties that cannot be read: not listed
            DialUpEntry d;
            d.name = name;
            entries_.push_back(std::move(d));
        }
        phoneBook_ = std::move(book);
        havePhoneBook_ = true;
    }
    for (auto& d : entries_) {
        // The first connection whose entry matches the name without regard to case.
        auto c = std::find_if(connections.begin(), connections.end(),
                              [&](const RasConnection& k) { return sameEntryName(k.entry, d.name); });
        if (c == connections.end()) {
            d.clientAddress = d.serverAddress = 0;
            d.state = kRasDisconnected;
            d.connected = false;
            d.error = 0;
            continue;
        }
        RasLinkState link;
        // A connection still without an address shows none; the entries
        // after it are still read (the snapshot is taken once, so stopping
        // here would hide their addresses for the library's lifetime).
        if (int32_t r = projection(ras_, *c, link)) {
            d.clientAddress = d.serverAddress = 0;
            d.state = kRasDisconnected;
            // A connection without an address still counts as held; it carries
            // kRasProjectionNotComplete as its error.
            d.connected = true;
            d.error = static_cast<uint32_t>(r);
            continue;
        }
        d.clientAddress = link.localN;
        d.serverAddress = link.peerN;
        d.state = link.up ? kRasConnected : kRasDisconnected;
        d.error = 0;
        d.connected = true;
    }
    return 0;
}

void CRasMonitor::fill(DialUpList& out)
{
    // Zeroed before the lock is taken, so unused slots and the bytes after each name are zero.
    std::memset(&out, 0, sizeof out);
    std::lock_guard lock(lock_);
    // The record has room for 32 entries: the first 32 of the phone book
    // are delivered and counted.
    const size_t n = std::min(entries_.size(), kDialUpSlots);
    out.count = static_cast<int32_t>(n);
    for (size_t i = 0; i < n; ++i) {
        const auto& d = entries_[i];
        // At most 255 bytes are copied, so each name keeps its terminating zero from the memset.
        std::memcpy(out.names[i], d.name.data(), std::min(d.name.size(), kDialUpNameSlot - 1));
        // Only a connected entry with an address delivers one; the server address is not part of
        // the record.
        if (d.state == kRasConnected && d.clientAddress != 0)
            out.clientAddressN[i] = d.clientAddress;
    }
}

namespace {

class FolderRas final : public RasSystem {
public:
    FolderRas(std::string peers, std::string run, std::function<bool(const std::string&, RasLinkState&)> link)
        : peers_(std::move(peers)), run_(std::move(run)), link_(std::move(link))
    {
    }

    bool available() override { return true; }
    bool listPeers(std::vector<std::string>& names) override { return list(peers_, names); }
    bool listRunFiles(std::vector<std::string>& names) override { return list(run_, names); }

    bool peerReadable(const std::string& name) override
    {
        // Opened to see that it can be read; what it holds is never read.
        const int fd = openIn(peers_, name);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

    bool readRunFile(const std::string& name, std::string& pidLine, std::string& interfaceLine) override
    {
        const int fd = openIn(run_, name);
        if (fd < 0)
            return false;
        char buf[128];
        // A single read of at most 128 bytes; anything beyond it is not seen.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n <= 0)
            return false;
        const std::string text(buf, size_t(n));
        const auto nl = text.find('\n');
        pidLine = text.substr(0, nl);
        interfaceLine = nl == std::string::npos ? std::string()
                                                : text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
        return true;
    }

    // Signal 0 checks only that the process exists. EPERM means it exists but belongs to another
    // user.
    bool processAlive(long pid) override { return ::kill(pid_t(pid), 0) == 0 || errno == EPERM; }

    // Without a link callback, no interface is ever found.
    bool linkState(const std::string& name, RasLinkState& out) override { return link_ && link_(name, out); }

private:
    static bool list(const std::string& folder, std::vector<std::string>& names)
    {
        names.clear();
        DIR* d = ::opendir(folder.c_str());
        if (!d)
            return false;
        // Skips ".", ".." and hidden names but not directories; openIn rejects anything that is
        // not a regular file.
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        ::closedir(d);
        return true;
    }

    /// Opens a regular file by a name the folder listed; never a link, never
    /// anything outside the folder.
    static int openIn(const std::string& folder, const std::string& name)
    {
        // A name with a slash, or "." or "..", could reach outside the folder, so it is refused
        // before any open.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            return -1;
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return -1;
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO from blocking the open.
        // fstat then refuses anything that is not a regular file.
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        ::close(dir);
        struct stat st{};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    std::string peers_, run_;
    std::function<bool(const std::string&, RasLinkState&)> link_;
};

} // namespace

std::unique_ptr<RasSystem> makeFolderRas(std::string peers, std::string run,
                                         std::function<bool(const std::string&, RasLinkState&)> linkState)
{
    return std::make_unique<FolderRas>(std::move(peers), std::move(run), std::move(linkState));
}

CRasMonitor& rasMonitor()
{
    // Built on the first call, and C++ makes that initialisation thread-safe.
    static CRasMonitor monitor(systemRas());
    return monitor;
}

namespace {

// The snapshot is taken when the library loads; its result is not reported.
struct LoadSnapshot {
    LoadSnapshot()
    {
        try {
            // Exceptions are swallowed so that a failing snapshot cannot abort the library's load.
            rasMonitor().snapshot();
        } catch (...) {
        }
    }
} loadSnapshot;

} // namespace

int32_t FindDialUpConnection(RasSystem& ras, const std::string& name, uint32_t& addressN, uint32_t& state,
                             const std::function<bool()>& cancelled, std::string* interfaceOut)
{
    std::vector<RasConnection> connections;
    if (int32_t r = readConnections(ras, connections))
        return r;
    // Every matching connection is examined, so when several match, the last one's values are the
    // ones kept.
    for (const auto& c : connections) {
        if (!sameEntryName(c.entry, name))
            continue;
        RasLinkState link;
        int32_t r = 0;
        // Up to 10 lookups with a pause of one second between them, so about 9 seconds at most. A
        // cancelled pause returns kRasProjectionNotComplete.
        for (int attempt = 1;; ++attempt) {
            r = projection(ras, c, link);
            if (r == 0 || attempt == 10)
                break;
            if (!ras.pause(1000, cancelled))
                return r;
        }
        if (r != 0)
            return r;
        addressN = link.localN;
        state = link.up ? kRasConnected : kRasDisconnected;
        if (interfaceOut)
            *interfaceOut = c.interface;
    }
    // Without any matching connection, the result is 0 and addressN and state keep the values the
    // caller gave them.
    return 0;
}

} // namespace quorlen
