/*
 * Runs card charges one at a time on the event loop. ProcessCreditCard queues a job and schedules
 * startNext through a zero-delay timer. startNext returns unless it is idle. Otherwise it checks
 * the front job: the amount, the card, and gateway availability. A refusal is completed later
 * through finish. If the checks pass, startNext writes a journal line, records the sent secrets in
 * sent_, and hands the request to the registry. The registry callback masks the reply, maps the
 * outcome to a status text, journals the outcome, appends reply-log lines, and calls finish.
 * finish pops the job, clears running_, calls done and schedules the next job. The alive_ flag,
 * cleared in the destructor, makes pending timers and callbacks do nothing once the charger is
 * gone.
 */
#include "kiostar/orders/card_charger.h"

#include "kiostar/orders/payment_journal.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/money.h"
#include "kv/payment/encoding.h"

#include <QDateTime>
#include <QTimer>

namespace kiostar::orders {

namespace {

// The reply log is capped first at 400 lines, then at 128 KiB of UTF-8 text.
constexpr int kReplyLogLines = 400;
constexpr qsizetype kReplyLogBytes = 128 * 1024;
const char kRule[] = "_______________________________";

// Drops spaces and hyphens, so "12 34-56" gives "123456". Any other character yields "x", which
// then fails the length check. Empty input gives empty output.
QString digitsOf(const QString& number)
{
    QString out;
    for (QChar c : number)
        if (c.isDigit())
            out += c;
        else if (c != u' ' && c != u'-')
            return QStringLiteral("x");   // not a card number at all
    return out;
}

/// A month or year as entered: digits only, else -1.
int numberOf(const QString& text)
{
    // toInt accepts a sign, so signs are rejected separately: " 07 " gives 7, while "+7", "-7", ""
    // and "ab" all give -1.
    const QString t = text.trimmed();
    bool ok = false;
    const int v = t.toInt(&ok);
    return ok && !t.isEmpty() && !t.startsWith(u'+') && !t.startsWith(u'-') ? v : -1;
}

int fullYear(int year)
{
    // Two-digit years are taken as 20xx, so 27 becomes 2027. Four-digit years and the -1 error
    // pass through unchanged and are caught by the 2000-2099 range check.
    return year >= 0 && year < 100 ? 2000 + year : year;
}

/// The year, month, day, hour, minute and second of now without leading
/// zeros, one after the other: the suffix that makes invoice numbers unique.
std::string chargeStamp()
{
    // Month 3, day 5, hour 9, minute 7, second 4 append "35974" to the year digits.
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    return std::to_string(d.year()) + std::to_string(d.month()) + std::to_string(d.day()) +
           std::to_string(t.hour()) + std::to_string(t.minute()) + std::to_string(t.second());
}

} // namespace

// Walks from the rightmost digit and doubles every second one, subtracting 9 when the double
// exceeds 9. For "18": 8, then 1*2 = 2, sum 10, so it is valid. Any non-digit, or an empty string,
// fails.
bool LuhnValid(const QString& digits)
{
    int sum = 0;
    bool twice = false;
    for (qsizetype i = digits.size() - 1; i >= 0; --i) {
        if (!digits[i].isDigit())
            return false;
        int d = digits[i].digitValue();
        if (twice) {
            d *= 2;
            if (d > 9)
                d -= 9;
        }
        sum += d;
        twice = !twice;
    }
    return !digits.isEmpty() && sum % 10 == 0;
}

QString CardCheckProblem(const CardChargeInput& input, const QDate& today)
{
    // The checks run in order and the first failure is returned. A number with stray characters
    // becomes "x" and fails the length check.
    const QString digits = digitsOf(input.ccNumber);
    if (digits.size() < 12 || digits.size() > 19)
        return QStringLiteral("the card number must have 12 to 19 digits");
    if (!LuhnValid(digits))
        return QStringLiteral("the card number fails its check digit");
    const int month = numberOf(input.ccMonth);
    if (month < 1 || month > 12)
        return QStringLiteral("the expiry month must be 1 to 12");
    const int year = fullYear(numberOf(input.ccYear));
    if (year < 2000 || year > 2099)
        return QStringLiteral("the expiry year is not valid");
    // A card stays valid through its expiry month: it counts as expired only when its year is
    // earlier, or the month is earlier within the current year.
    if (year < today.year() || (year == today.year() && month < today.month()))
        return QStringLiteral("the card has expired");
    return {};
}

// Keeps references only; the registry and the journal must outlive the charger.
CardCharger::CardCharger(kv::payment::Registry& registry, PaymentJournal& journal)
    : registry_(registry)
    , journal_(journal)
{
}

// Pending timers and the gateway callback hold weak pointers to this flag and return without
// touching the charger once it is false.
CardCharger::~CardCharger()
{
    *alive_ = false;
}

void CardCharger::ProcessCreditCard(const GatewayRecord& record, const CardChargeInput& input, Done done)
{
    // Each call schedules one start attempt. Attempts made while a charge runs return at once, and
    // finish starts the next job.
    queue_.push_back({record, input, std::move(done)});
    // Started from the event loop: the caller's own work ends first, and no
    // answer ever comes back inside this call.
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(0, [this, alive] {
        if (alive.lock())
            startNext();
    });
}

void CardCharger::startNext()
{
    // The running_ guard keeps extra start attempts from beginning a second charge while one is in
    // flight.
    if (running_ || queue_.empty())
        return;
    running_ = true;
    // The job stays at the queue front until finish pops it; finish always takes the front because
    // only that job runs.
    Job& job = queue_.front();
    const CardChargeInput& in = job.input;
    const int id = job.record.GatewayID;
    CardChargeResult out;

    // Completes the job through the event loop, never inside this call. running_ stays true until
    // then, so no other job starts meanwhile.
    auto refuse = [&](std::string text, const char* status) {
        out.result = kv::payment::failed(std::move(text));
        out.statusText = QString::fromLatin1(status);
        kv::log::info("Card charge refused before contact: " + out.result.text);
        std::weak_ptr<bool> alive = alive_;
        QTimer::singleShot(0, [this, alive, out] {
            if (alive.lock())
                finish(queue_.front(), out);
        });
    };
    if (in.totalCents <= 0)
        return refuse(kv::payment::kAmountNotPositive, kDeclinedText);
    if (const QString problem = CardCheckProblem(in, today_()); !problem.isEmpty())
        return refuse(problem.toStdString(), kVerifyText);
    if (!registry_.available(id))
        return refuse(kv::payment::kNotAvailable, id >= 2 && id <= 71 ? kDeclinedText : "");

    kv::payment::ChargeRequest q;
    q.merchant = MerchantOf(job.record);
    // The card number is sent as bare digits, the same form the card check validated.
    q.card.number = digitsOf(in.ccNumber).toStdString();
    q.card.cvv = in.ccCvv2.trimmed().toStdString();
    q.card.month = numberOf(in.ccMonth);
    q.card.year = fullYear(numberOf(in.ccYear));
    q.card.type = in.ccType;
    q.customer.account = in.account.toStdString();
    q.customer.firstName = in.firstName.toStdString();
    q.customer.lastName = in.lastName.toStdString();
    q.customer.address = in.address.toStdString();
    q.customer.city = in.city.toStdString();
    q.customer.state = in.state.toStdString();
    q.customer.zip = in.code.toStdString();
    q.customer.country = in.country.toStdString();
    q.amountCents = in.totalCents;
    q.description = in.description.toStdString();
    // The time stamp makes repeated charges of one invoice differ.
    q.invoice = in.invoice.toStdString() + chargeStamp();
    q.testMode = testMode_;

    // The number is taken before the journal line is written; on failure it is reset to 0, which
    // means nothing was sent.
    out.charge = journal_.nextCharge();
    if (!journal_.isOpen() ||
        !journal_.append(out.charge, "send",
                         {{"source", in.source},
                          {"order", std::to_string(in.order)},
                          {"id", std::to_string(id)},
                          {"amount", kv::money::format(in.totalCents, '.')},
                          {"card", kv::log::maskCard(q.card.number)},
                          {"account", q.customer.account},
                          {"test", testMode_ ? "yes" : "no"}})) {
        out.charge = 0;
        return refuse("the payment journal cannot be written: no charge without its trace", kDeclinedText);
    }
    kv::log::info("Card charge #" + std::to_string(out.charge) + " sent to gateway choice " + std::to_string(id) +
                  (testMode_ ? " (test mode)" : ""));
    // Whatever the peer quotes back of these is masked before it is kept.
    sent_ = {q.card.number, q.card.cvv, q.merchant.password};
    // Test-mode traces: gateway 73 logs a copy of the request with the password, card number and
    // CVV masked; gateway 1 logs a start marker.
    if (testMode_ && id == 73) {
        kv::payment::ChargeRequest masked = q;
        masked.merchant.password = "****";
        masked.card.number = kv::log::maskCard(q.card.number);
        masked.card.cvv = "***";
        addReplyLines({QStringLiteral("REQUEST: ") + QString::fromStdString(kv::payment::xmlGatewayRequestText(masked))});
    } else if (testMode_ && id == 1) {
        addReplyLines({QStringLiteral("PayPal Sale Start")});
    }
    std::weak_ptr<bool> alive = alive_;
    // mutable lets the callback fill its own copy of out; the alive check runs before any member
    // is touched.
    registry_.charge(q, [this, alive, out, id](const kv::payment::ChargeResult& r) mutable {
        if (!alive.lock())
            return;
        out.result = r;
        // Each text field of the reply is masked against what this charge sent, before it is
        // journalled or logged.
        out.result.text = kv::payment::maskSentValues(r.text, sent_);
        out.result.code = kv::payment::maskSentValues(r.code, sent_);
        out.result.transactionId = kv::payment::maskSentValues(r.transactionId, sent_);
        out.result.rawReply = kv::payment::maskSentValues(r.rawReply, sent_);
        using kv::payment::Outcome;
        switch (r.outcome) {
        case Outcome::Approved: out.statusText = QString::fromLatin1(kCompletedText); break;
        case Outcome::Declined: out.statusText = QString::fromLatin1(kDeclinedText); break;
        case Outcome::Failed:
            // A failure on gateway 1 shows the PayPal configuration text; any other gateway's
            // failure shows the declined text.
            out.statusText = QString::fromLatin1(id == 1 ? kPayPalNotConfiguredText : kDeclinedText);
            break;
        case Outcome::Unknown: out.statusText = QString::fromLatin1(kUnknownOutcomeText); break;
        }
        journal_.append(out.charge, kv::payment::outcomeName(r.outcome),
                        {{"code", out.result.code}, {"txid", out.result.transactionId}, {"text", out.result.text}});
        QStringList lines;
        if (testMode_ && id == 73)
            lines << QStringLiteral("RESPONSE: ") + QString::fromStdString(out.result.rawReply);
        if (testMode_ && id == 1)
            lines << QStringLiteral("PayPal Sale Complete");
        lines << QStringLiteral("Text: ") + QString::fromStdString(out.result.text)
              << QStringLiteral("Code: ") + QString::fromStdString(out.result.code);
        // The raw reply follows Text and Code line by line, trimmed, and the rule line closes the
        // block.
        for (const QString& l : QString::fromStdString(out.result.rawReply).split(u'\n'))
            lines << l.trimmed();
        lines << QString::fromLatin1(kRule);
        addReplyLines(lines);
        kv::log::info("Card charge #" + std::to_string(out.charge) + ": " + kv::payment::outcomeName(r.outcome));
        // Cleared once the reply is logged, so lines added between charges are not masked against
        // this charge's values.
        sent_ = {};
        finish(queue_.front(), out);
    });
}

// done is moved out before the pop because job refers to the front element, which the pop
// destroys. running_ is cleared before done runs, and the next start is still deferred. An
// exception from done is logged and swallowed, so the queue keeps moving.
void CardCharger::finish(Job& job, CardChargeResult out)
{
    Done done = std::move(job.done);
    queue_.pop_front();
    running_ = false;
    if (status_ && !out.statusText.isEmpty())
        status_(out.statusText);
    try {
        if (done)
            done(out);
    } catch (const std::exception& e) {
        kv::log::error(std::string("Card charge: its result could not be handled: ") + e.what());
    }
    std::weak_ptr<bool> alive = alive_;
    QTimer::singleShot(0, [this, alive] {
        if (alive.lock())
            startNext();
    });
}

// Masks the new lines, appends them, then trims the oldest lines: first to 400, then until the
// text fits 128 KiB, always keeping at least one line. lines_ receives only the new lines. The
// whole log is rewritten atomically with mode 0600 and a final newline; an empty path skips the
// file.
void CardCharger::addReplyLines(const QStringList& given)
{
    // Every line, the request's own included (an account or a description
    // may hold a card number), is masked before it is kept.
    QStringList lines;
    for (const QString& l : given)
        lines << QString::fromStdString(kv::payment::maskSentValues(l.toStdString(), sent_));
    replyLog_ << lines;
    while (replyLog_.size() > kReplyLogLines)
        replyLog_.removeFirst();
    QByteArray text = replyLog_.join(u'\n').toUtf8();
    while (text.size() > kReplyLogBytes && replyLog_.size() > 1) {
        replyLog_.removeFirst();
        text = replyLog_.join(u'\n').toUtf8();
    }
    if (lines_)
        lines_(lines);
    if (replyLogPath_.isEmpty())
        return;
    const kv::WriteResult w = kv::writeFileAtomic(replyLogPath_.toStdString(), text.toStdString() + "\n", 0600);
    if (!w)
        kv::log::error("Reply log " + replyLogPath_.toStdString() + " not written: " + w.message);
}

} // namespace kiostar::orders
