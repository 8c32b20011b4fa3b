#pragma once
// CashTotal on disk, with the acceptors' event counters and the credits
// not yet delivered to the café program.

#include <QString>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kiostar {

/// What the terminal remembers of an acceptor between two of its poll
/// replies: the last event counter taken, the ccTalk address it answered
/// at (0: not known), and the result pairs of the events up to that
/// counter, newest first (A, B of each; only the first eventsKnown are
/// known). The events tell a device that was reset and counted up to the
/// same or a higher counter from one that went on counting.
struct DeviceMark {
    /// An event taken from the device before its table was read, not yet
    /// credited: its counter and result pair.
    struct Held {
        int32_t counter = 0;
        uint8_t a = 0;
        uint8_t b = 0;
        bool operator==(const Held&) const = default;
    };
    /// Most events held per device.
    static constexpr std::size_t kMaxHeld = 100;

    int32_t counter = 0;
    int32_t address = 0;
    int eventsKnown = 0;
    std::array<uint8_t, 10> events{};
    /// Events taken and held (oldest first): they are credited once the
    /// device's table is read, each in one write with its leaving this list.
    std::vector<Held> held;
    bool operator==(const DeviceMark&) const = default;
};

/// CashTotal on disk: a first line with the whole cents, replaced
/// atomically. Each write of the total, and of the credits not yet delivered
/// to the café program (integrated mode), also carries the last event
/// counter of each acceptor ("coin|bill <serial> <counter>", then its
/// address, its buffered events and the events it holds, after a "seq N"
/// line): a credit and the
/// counter of its event reach the disk in one write, so a crash can neither
/// lose nor repeat a credit that the acceptor still holds in its buffer. In
/// the same way the last sale whose cash the total has spent ("sale
/// <account ID>") travels with every write: a sale interrupted by a crash
/// can tell whether its cash was taken.
///
/// The store holds the total and the undelivered credits; every member may
/// be called from any thread (the acceptors' thread books credits, the GUI
/// thread spends the total and delivers the credits), one at a time. A
/// store with an empty path keeps everything in memory only.
class CashTotalStore {
public:
    /// (serial number, CRC kind) -> what is remembered of that device.
    using Marks = std::map<std::pair<int32_t, bool>, DeviceMark>;
    /// The largest "seq" the reader takes; the writer starts the numbering
    /// of both files again before it would pass it.
    static constexpr uint64_t kMaxSeq = 999999999999999999ULL;

    explicit CashTotalStore(QString path) : path_(std::move(path)) {}
    /// Reads the stored total (0 when there is no file) and holds it as
    /// total(). A damaged file is kept aside, reported, and read as 0.
    int64_t load() const;
    /// The total held (what the last load, credit, spend or save left).
    int64_t total() const;
    /// Sets and writes the total (with the counters); false (logged) when it
    /// could not be written, and unsaved() holds until a later write succeeds.
    bool save(int64_t cents) const;
    /// Sets and writes the total left by the sale @p sale (its account ID),
    /// in one write; false (logged) as save().
    bool save(int64_t cents, int64_t sale) const;
    /// Adds a credit of @p cents to the total and takes @p mark as the
    /// device's (@p serial, @p crc; serial 0: not known) in one write.
    /// Returns the new total; the credit stays held when the write fails.
    int64_t credit(int64_t cents, int32_t serial, bool crc, const DeviceMark& mark) const;
    /// Takes @p spent off the total (never below 0) as the sale @p sale, in
    /// one write. Credits booked since the sale read the total stay.
    bool spend(int64_t spent, int64_t sale) const;
    /// The sale the total has spent last (0: none): what the next write
    /// carries, read from the file written last at first use.
    int64_t lastSale() const;
    /// The last write of the total failed: the total held is not on disk.
    bool unsaved() const;
    /// Why the last write failed.
    std::string saveError() const;
    /// Writes the total again when the last write failed; true when it is
    /// on disk now.
    bool saveAgain() const;

    /// Credits for the café program not yet delivered, oldest first, kept
    /// beside the total (one command per line) so a crash does not lose
    /// them. Reads the file (a damaged one is kept aside, reported, and read
    /// as empty) and holds what it read.
    std::deque<std::string> loadPending() const;
    /// The credits held for the café program, oldest first.
    std::deque<std::string> pending() const;
    /// Replaces the stored credits with @p pending (with the counters);
    /// false (logged) on failure.
    bool savePending(const std::deque<std::string>& pending) const;
    /// Adds @p command behind the held credits and takes @p mark as the
    /// device's, in one write; false (logged) when it could not be written.
    bool queueCredit(const std::string& command, int32_t serial, bool crc, const DeviceMark& mark) const;
    /// The oldest held credit was delivered: it goes, and the rest is
    /// written. A crash before the write sends it again, never loses it.
    bool delivered() const;

    /// What the file written last remembers of each device (empty without
    /// files); the next writes carry it on.
    Marks loadMarks() const;
    /// Takes @p mark as the device's and writes it with the total.
    bool saveMark(int32_t serial, bool crc, const DeviceMark& mark) const;
    const QString& path() const { return path_; }

private:
    std::string ledger() const;
    bool writeTotal() const;
    bool writePending() const;
    void loadMarksLocked() const;
    void noteMark(int32_t serial, bool crc, const DeviceMark& mark) const;
    bool readLedger(const std::string& file, bool total, int64_t* cents, std::deque<std::string>* pending,
                    uint64_t& seq, Marks& marks, int64_t& sale) const;

    QString path_;
    mutable std::recursive_mutex mutex_;
    mutable int64_t total_ = 0;
    mutable std::deque<std::string> pending_;
    mutable bool unsaved_ = false;
    mutable std::string saveError_;
    mutable Marks marks_;
    mutable uint64_t seq_ = 0;
    mutable int64_t sale_ = 0;
    mutable bool marksLoaded_ = false;
    mutable bool renumbering_ = false;
    mutable bool totalKnown_ = false;   ///< total_ was read or set
    mutable bool pendingKnown_ = false; ///< pending_ was read or set
};

/// Sets CashTotal and writes it through @p store (when given).
void SetCashTotal(int64_t cents, const CashTotalStore* store);

} // namespace kiostar
