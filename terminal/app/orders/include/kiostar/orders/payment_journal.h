#pragma once
// The payment journal: an append-only file (mode 0600) with one line before
// every request that may take money and one for each outcome, so that a
// crash or a kill in the middle of a charge still leaves a trace. Lines are
// written and synced before the request goes out. No line holds a card
// number beyond its last four digits, a verification code or a password.
//
//   <UTC time> #<charge> send source=<queue|pages> order=<n> gateway=<record> id=<GatewayID> amount=<0.00> card=<masked> account=<a>
//   <UTC time> #<charge> approved|declined|failed|unknown code=<c> text=<t>
//   <UTC time> #<charge> fulfilled|unfulfilled text=<t>
//
// Charge numbers go on from the file's highest, so they stay unique across
// restarts. At open, a charge that was sent with no outcome is marked
// unknown ("the terminal stopped during the charge") and an approval with no
// fulfilment is marked unfulfilled, unless a recorded sale settles it: both
// are reported to the caller, never charged again. A last line cut short by
// a stop stays on its own line: the next line starts on a new one.

#include <QString>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kiostar::orders {

class PaymentJournal {
public:
    explicit PaymentJournal(QString path);
    ~PaymentJournal();
    PaymentJournal(const PaymentJournal&) = delete;
    PaymentJournal& operator=(const PaymentJournal&) = delete;

    /// Opens (creates) the file and closes what the last run left open,
    /// except the approvals in @p settledBySale: their sale was recorded
    /// and its settling writes their outcome. False with error() when the
    /// file cannot be opened.
    bool open(const std::set<uint64_t>& settledBySale = {});
    bool isOpen() const { return fd_ >= 0; }
    const QString& path() const { return path_; }
    QString error() const { return error_; }

    /// A new charge number.
    uint64_t nextCharge() { return next_++; }
    /// Appends one line "#<charge> <event> <fields>" and syncs it; false
    /// when it could not be written. @p fields are "name=value" pairs;
    /// values lose control characters and blanks become '_'; card numbers
    /// in them are reduced to their last four digits.
    bool append(uint64_t charge, const char* event, const std::vector<std::pair<const char*, std::string>>& fields);

    /// Lines written at open for charges the last run left open.
    const std::vector<std::string>& leftOpen() const { return leftOpen_; }

private:
    QString path_;
    QString error_;
    int fd_ = -1;
    uint64_t next_ = 1;
    std::vector<std::string> leftOpen_;
};

} // namespace kiostar::orders
