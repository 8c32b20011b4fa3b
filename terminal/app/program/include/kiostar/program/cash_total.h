#pragma once
// CashTotal on disk, with the acceptors' event counters and the credits
// not yet delivered to the café program.

#include <QString>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace kiostar {

/// CashTotal on disk: a first line with the whole cents, replaced
/// atomically. Each write of the total, and of the credits not yet delivered
/// to the café program (integrated mode), also carries the last event
/// counter of each acceptor ("coin|bill <serial> <counter>" lines after a
/// "seq N" line): a credit and the counter of its event reach the disk in
/// one write, so a crash can neither lose nor repeat a credit that the
/// acceptor still holds in its buffer. In the same way the last sale whose
/// cash the total has spent ("sale <account ID>") travels with every write:
/// a sale interrupted by a crash can tell whether its cash was taken.
class CashTotalStore {
public:
    /// (serial number, CRC kind) -> last event counter taken.
    using Counters = std::map<std::pair<int32_t, bool>, int32_t>;

    explicit CashTotalStore(QString path) : path_(std::move(path)) {}
    /// The stored total; 0 when there is no file. A damaged file is kept
    /// aside, reported, and read as 0.
    int64_t load() const;
    /// Writes @p cents (with the counters); false (logged) when it could not
    /// be written, and unsaved() holds until a later save succeeds.
    bool save(int64_t cents) const;
    /// Writes @p cents as the total left by the sale @p sale (its account
    /// ID), in one write; false (logged) as save().
    bool save(int64_t cents, int64_t sale) const;
    /// The sale the total has spent last (0: none): what the next write
    /// carries, read from the file written last at first use.
    int64_t lastSale() const;
    /// The last save failed: the total in memory is not on disk.
    bool unsaved() const { return unsaved_; }
    /// Why the last save failed.
    const std::string& saveError() const { return saveError_; }
    /// Credits for the café program not yet delivered, oldest first, kept
    /// beside the total (one command per line) so a crash does not lose
    /// them. A damaged file is kept aside, reported, and read as empty.
    std::deque<std::string> loadPending() const;
    /// Replaces the stored credits with @p pending (with the counters);
    /// false (logged) on failure.
    bool savePending(const std::deque<std::string>& pending) const;
    /// The counters of the file written last (empty without files); they
    /// are what the next writes carry.
    Counters loadCounters() const;
    /// Sets a device's counter for the next write (nothing is written).
    void noteCounter(int32_t serial, bool crc, int32_t counter) const;
    const QString& path() const { return path_; }

private:
    std::string ledger() const;
    bool readLedger(const std::string& file, bool total, int64_t* cents, std::deque<std::string>* pending,
                    uint64_t& seq, Counters& counters, int64_t& sale) const;

    QString path_;
    mutable bool unsaved_ = false;
    mutable std::string saveError_;
    mutable Counters counters_;
    mutable uint64_t seq_ = 0;
    mutable int64_t sale_ = 0;
    mutable bool countersLoaded_ = false;
};

/// Sets CashTotal and writes it through @p store (when given).
void SetCashTotal(int64_t cents, const CashTotalStore* store);

} // namespace kiostar
