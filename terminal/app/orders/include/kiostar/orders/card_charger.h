#pragma once
// The card charge (ProcessCreditCard) shared by the order queue and the
// customer pages: one charge at a time, asynchronous, on the GUI thread.
// Charges asked for while one runs wait their turn, in order; the result of
// each goes to its own callback with its charge number, so nothing depends
// on which order or page is "current" when the answer comes.
//
// Before any contact: the merchant data comes from the gateway record the
// caller looked up by its number; the amount must be above zero; the card
// must pass the card check (Luhn, 12-19 digits, month 1-12, not expired);
// gateways without a protocol here fail "not available on this platform".
// Then a journal line is written (no line, no charge), the request goes out,
// and its outcome is journalled and added to the reply log.
//
// Status-line texts: "Payment completed!", "Payment declined!", "Please
// verify your payment details and try again", "Error. PayPal is not
// configured correctly" (PayPal's direct payment failing before an answer),
// and kUnknownOutcomeText when the charge may have gone through.

#include "kiostar/gateways/gateways.h"

#include "kv/payment/charge.h"
#include "kv/payment/encoding.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace kiostar::orders {

class PaymentJournal;

inline constexpr char kCompletedText[] = "Payment completed!";
inline constexpr char kDeclinedText[] = "Payment declined!";
inline constexpr char kVerifyText[] = "Please verify your payment details and try again";
inline constexpr char kPayPalNotConfiguredText[] = "Error. PayPal is not configured correctly";
inline constexpr char kUnknownOutcomeText[] =
    "We could not learn whether your card was charged. Please contact the staff before you pay again.";

/// ProcessCreditCard's arguments, as the order or the card form has them.
struct CardChargeInput {
    QString currencyCode;
    int64_t totalCents = 0;
    QString description, invoice, account, firstName, lastName;
    int ccType = 0;
    QString ccNumber, ccCvv2, ccMonth, ccYear;
    QString address, city, code, state, country;
    /// Who asks ("queue" or "pages") and the order number, for the journal.
    std::string source = "queue";
    uint64_t order = 0;
};

/// Why @p input's card fails the check on @p today; empty when it passes.
/// The year may be given with two digits (2000 added) or four.
QString CardCheckProblem(const CardChargeInput& input, const QDate& today);
/// Luhn check of a string of digits.
bool LuhnValid(const QString& digits);

struct CardChargeResult {
    uint64_t charge = 0;                    ///< journal number; 0: nothing was sent
    kv::payment::ChargeResult result;
    QString statusText;                     ///< what the status line shows
};

class CardCharger {
public:
    using Done = std::function<void(const CardChargeResult&)>;

    /// @p journal must be open for charges to go out.
    CardCharger(kv::payment::Registry& registry, PaymentJournal& journal);
    ~CardCharger();

    /// Test mode: each protocol's own test endpoint, and the XML gateway's
    /// request and answer (masked) in the reply log.
    void setTestMode(bool on) { testMode_ = on; }
    bool testMode() const { return testMode_; }
    /// The wizard's status line (Status of Form_Pay).
    void setStatusLine(std::function<void(const QString&)> status) { status_ = std::move(status); }
    /// Lines for the reply memo (Memo_TestResponse) as they come.
    void setReplyLines(std::function<void(const QStringList&)> lines) { lines_ = std::move(lines); }
    /// Where the reply log is written (<data>/result.txt), 0600, capped.
    void setReplyLogPath(QString path) { replyLogPath_ = std::move(path); }
    /// The reply log's lines, oldest first.
    const QStringList& replyLog() const { return replyLog_; }
    /// Adds lines to the reply log (masked as every line of it) and writes
    /// the file.
    void addReplyLines(const QStringList& lines);
    /// Today, for the expiry check (tests set their own).
    void setToday(std::function<QDate()> today) { today_ = std::move(today); }

    /// Charges @p input through @p record's merchant; @p done is called
    /// exactly once, later, from the event loop.
    void ProcessCreditCard(const GatewayRecord& record, const CardChargeInput& input, Done done);

    /// A charge is on its way to a gateway.
    bool busy() const { return running_; }
    /// Charges waiting for their turn.
    size_t waiting() const { return queue_.size(); }

private:
    struct Job {
        GatewayRecord record;
        CardChargeInput input;
        Done done;
    };
    void startNext();
    void finish(Job& job, CardChargeResult out);

    kv::payment::Registry& registry_;
    PaymentJournal& journal_;
    bool testMode_ = false;
    bool running_ = false;
    /// What the charge that runs sent: masked wherever a reply quotes it.
    kv::payment::SentValues sent_;
    std::deque<Job> queue_;
    std::function<void(const QString&)> status_;
    std::function<void(const QStringList&)> lines_;
    std::function<QDate()> today_ = [] { return QDate::currentDate(); };
    QString replyLogPath_;
    QStringList replyLog_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kiostar::orders
