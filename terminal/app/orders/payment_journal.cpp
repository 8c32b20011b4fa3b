/*
 * Keeps one descriptor open for appending to the journal and, at open, reads the whole old file to
 * find each charge's last event. open() reads the file first, then opens it for writing, ends a
 * torn last line, and rebuilds next_ from the highest charge number. It then appends closing lines
 * for charges left at send or approved. append() formats, cleans and syncs one line, and returns
 * false until open() has succeeded.
 */
#include "kiostar/orders/payment_journal.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/payment/encoding.h"

#include <QDateTime>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace kiostar::orders {

namespace {

/// Charge numbers above this are damage, not charges.
constexpr uint64_t kMaxCharge = 1'000'000'000'000'000ull;

// Card numbers are scrubbed first. Control characters, DEL and blanks then become '_', so a value
// can neither end the line nor look like a new field. Example: "a b\n" becomes "a_b_"; the result
// is cut at 400 bytes.
std::string cleanValue(std::string_view value)
{
    std::string out;
    for (char c : kv::payment::scrubCardNumbers(value)) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == ' ')
            out += '_';
        else
            out += c;
    }
    return out.substr(0, 400);
}

} // namespace

PaymentJournal::PaymentJournal(QString path)
    : path_(std::move(path))
{
}

PaymentJournal::~PaymentJournal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool PaymentJournal::open(const std::set<uint64_t>& settledBySale)
{
    // A second call on an open journal does nothing, so the closing lines are written once per
    // object.
    if (fd_ >= 0)
        return true;
    const std::string file = path_.toStdString();
    std::string existing;
    // A missing file is not an error: existing stays empty and the file is created below.
    if (!kv::readFile(file, existing) && errno != ENOENT) {
        error_ = QStringLiteral("the payment journal cannot be read: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error_ = QStringLiteral("the payment journal cannot be opened: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    ::fchmod(fd_, 0600);
    // A last line cut short by a stop: what follows starts on a line of its
    // own, so that the cut line does not swallow the next one.
    if (!existing.empty() && existing.back() != '\n' && ::write(fd_, "\n", 1) != 1) {
        error_ = QStringLiteral("the payment journal cannot be written: ") + QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd_);
        fd_ = -1;
        return false;
    }

    // What the last run left open: sends without an outcome, approvals
    // without a fulfilment.
    std::map<uint64_t, std::string> state;
    size_t pos = 0;
    // Only lines holding " #", a number and a blank count. The last event seen for a number wins,
    // since outcomes follow their send.
    while (pos < existing.size()) {
        size_t end = existing.find('\n', pos);
        if (end == std::string::npos)
            end = existing.size();
        const std::string line = existing.substr(pos, end - pos);
        pos = end + 1;
        const size_t hash = line.find(" #");
        if (hash == std::string::npos)
            continue;
        // The charge number: digits only, and far from the end of the range,
        // so that a damaged line can never make the next number wrap.
        size_t at = hash + 2;
        uint64_t charge = 0;
        // The loop stops once charge passes kMaxCharge, so at most one more digit is added and the
        // line is then skipped. Example: "#99999999999999999999999" is dropped this way, and "#-1"
        // yields 0 because its first character is no digit.
        while (at < line.size() && line[at] >= '0' && line[at] <= '9' && charge <= kMaxCharge)
            charge = charge * 10 + uint64_t(line[at++] - '0');
        if (charge == 0 || charge > kMaxCharge || at >= line.size() || line[at] != ' ')
            continue;
        const char* rest = line.c_str() + at;
        // The event is the word after the number, up to the next blank or the end of the line.
        const std::string event(rest + 1, std::strcspn(rest + 1, " "));
        state[charge] = event;
        // next_ goes past every number read, closed ones included, so charge numbers are not
        // reused after a restart.
        if (charge >= next_)
            next_ = charge + 1;
    }
    // The map is ordered, so closing lines go out in charge order. A last event of send gets
    // unknown, and approved gets unfulfilled unless it is in settledBySale; any other last event
    // needs no line.
    for (const auto& [charge, event] : state) {
        if (event == "send") {
            append(charge, "unknown", {{"text", "the terminal stopped during the charge; ask the gateway"}});
            leftOpen_.push_back("#" + std::to_string(charge) + " was sent and has no outcome");
        } else if (event == "approved" && settledBySale.count(charge)) {
            kv::log::info("Payment journal: charge #" + std::to_string(charge) +
                          " was approved before the last stop; its recorded sale is settled now");
        } else if (event == "approved") {
            append(charge, "unfulfilled", {{"text", "the terminal stopped before the sale was completed"}});
            leftOpen_.push_back("#" + std::to_string(charge) + " was approved and not fulfilled");
        }
    }
    // Each charge left open is also logged as an error that names the file.
    for (const std::string& open : leftOpen_)
        kv::log::error("Payment journal: charge " + open + " before the last stop; see " + file);
    return true;
}

bool PaymentJournal::append(uint64_t charge, const char* event,
                            const std::vector<std::pair<const char*, std::string>>& fields)
{
    // Without an open descriptor nothing is written and the caller gets false.
    if (fd_ < 0)
        return false;
    std::string line = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString() + " #" +
                       std::to_string(charge) + " " + event;
    for (const auto& [name, value] : fields)
        line += std::string(" ") + name + "=" + cleanValue(value);
    line += '\n';
    size_t done = 0;
    // write may take only part of the line, so the loop goes on from where it stopped; it retries
    // on EINTR and gives up on a zero or failed write.
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            kv::log::error("Payment journal: a line could not be written: " + std::string(std::strerror(errno)));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The line must be on disk before the request it announces goes out, hence the sync before
    // returning true.
    if (::fdatasync(fd_) != 0) {
        kv::log::error("Payment journal: a line could not be synced: " + std::string(std::strerror(errno)));
        return false;
    }
    return true;
}

} // namespace kiostar::orders
