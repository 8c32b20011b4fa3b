#pragma once
// The sale in progress, on disk. A sale writes its marker (synced) inside
// its transaction just before COMMIT and removes it once the cash total it
// left is on disk and its ticket is kept for printing. A marker found later
// means the terminal stopped in between (power cut, kill): whether the sale
// committed is then asked of the database, and ResolveSale says what is
// still to do, so that a sale is neither given away (its cash credit still
// there) nor lost (its ticket never shown nor printed).

#include "kv/atomic_file.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace kiostar::customer {

struct SaleMarker {
    qint64 accountId = 0;
    QString code;              ///< the account's code (its login)
    qint64 invoiceId = 0;
    bool cash = false;         ///< paid from the cash total (else by card)
    int64_t cashBefore = 0;    ///< the cash total when the sale began, in cents
    uint64_t charge = 0;       ///< a card sale's charge in the payment journal (0: none)
};

/// Where the sale in progress is recorded, below the program folder
/// (ending with '/').
QString SaleMarkerPath(const QString& programFolder);

/// The marker's file (mode 0600: it holds the account's code).
class SaleMarkerFile {
public:
    explicit SaleMarkerFile(QString path) : path_(std::move(path)) {}
    /// Writes @p marker atomically, creating the folder when missing.
    kv::WriteResult write(const SaleMarker& marker) const;
    /// The marker on disk; none without a file. A damaged file is kept
    /// aside, reported, and reads as none.
    std::optional<SaleMarker> read() const;
    /// Removes the marker; false when it could not be removed.
    bool remove() const;
    const QString& path() const { return path_; }

private:
    QString path_;
};

/// What is left to do for a marker found on disk.
struct SaleResolution {
    /// The cash total to write, with the sale, when the sale committed and
    /// its cash has not been taken yet.
    std::optional<int64_t> cashTotal;
    /// The sale committed and its ticket is neither on disk nor printed:
    /// prepare it again and print it.
    bool printAgain = false;
};

/// @p committed: the database has the marker's account (id and code);
/// @p lastCashSale: the sale whose cash the cash total has spent last;
/// @p cashNow: the cash total now; @p ticketHeld: the ticket is on disk
/// waiting to print, or was printed.
SaleResolution ResolveSale(const SaleMarker& marker, bool committed, qint64 lastCashSale, int64_t cashNow,
                           bool ticketHeld);

} // namespace kiostar::customer
