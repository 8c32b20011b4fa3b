// CashTotal on disk: the total, the undelivered credits and the acceptors'
// event counters, each file replaced atomically.

#include "kiostar/program/cash_total.h"

#include "kiostar/program/globals.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/money.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kiostar {
// ---- CashTotal on disk ----------------------------------------------------

namespace {

std::string pendingPath(const QString& totalPath)
{
    return totalPath.toStdString() + ".pending";
}

bool isCreditCommand(const std::string& line)
{
    if (line.rfind("CREDITCOIN|", 0) != 0 && line.rfind("CREDITBILL|", 0) != 0)
        return false;
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Whole decimal number of at most @p maxDigits digits (no sign): never
// summed past what fits.
bool parseDigits(const std::string& text, std::size_t maxDigits, int64_t& out)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// One line of the counters written with the total: "seq N", "sale N" (the
// account ID of the last sale), or "coin" or "bill", a serial number and its
// last event counter.
bool parseLedgerLine(const std::string& line, uint64_t& seq, CashTotalStore::Counters& counters, int64_t& sale)
{
    const auto space = line.find(' ');
    if (space == std::string::npos)
        return false;
    const std::string kind = line.substr(0, space);
    const std::string rest = line.substr(space + 1);
    int64_t v = 0;
    if (kind == "seq")
        return parseDigits(rest, 18, v) && (seq = uint64_t(v), true);
    if (kind == "sale")
        return parseDigits(rest, 18, v) && (sale = v, true);
    if (kind != "coin" && kind != "bill")
        return false;
    const auto gap = rest.find(' ');
    int64_t serial = 0, counter = 0;
    if (gap == std::string::npos || !parseDigits(rest.substr(0, gap), 8, serial)
        || !parseDigits(rest.substr(gap + 1), 3, counter) || serial <= 0 || serial > 0xFFFFFF || counter > 255)
        return false;
    counters[{int32_t(serial), kind == "bill"}] = int32_t(counter);
    return true;
}

} // namespace

std::string CashTotalStore::ledger() const
{
    // The first write of a run must not drop the counters already on disk.
    if (!countersLoaded_)
        loadCounters();
    std::string text = "seq " + std::to_string(++seq_) + "\n";
    if (sale_ > 0)
        text += "sale " + std::to_string(sale_) + "\n";
    for (const auto& [key, counter] : counters_)
        text += std::string(key.second ? "bill " : "coin ") + std::to_string(key.first) + " " + std::to_string(counter) + "\n";
    return text;
}

bool CashTotalStore::readLedger(const std::string& file, bool total, int64_t* cents, std::deque<std::string>* pending,
                                uint64_t& seq, Counters& counters, int64_t& sale) const
{
    std::string text;
    if (!kv::readFile(file, text)) {
        if (errno != ENOENT)
            kv::log::error((total ? "Cash total " : "Undelivered credits ") + file + " cannot be read: " +
                           std::strerror(errno));
        return false;
    }
    const std::vector<std::string> lines = splitLines(text);
    bool ok = !total || !lines.empty();
    for (std::size_t i = 0; ok && i < lines.size(); ++i) {
        int64_t v = 0;
        if (total && i == 0) {
            // At most 18 digits fit a signed 64-bit integer: a longer text
            // is damaged and is not summed at all.
            ok = parseDigits(lines[i], 18, v);
            if (ok && cents)
                *cents = v;
        } else if (!total && isCreditCommand(lines[i])) {
            if (pending)
                pending->push_back(lines[i]);
        } else {
            ok = parseLedgerLine(lines[i], seq, counters, sale);
        }
    }
    if (!ok) {
        const std::string aside = kv::keepAside(file);
        kv::log::error((total ? "Cash total " : "Undelivered credits ") + file + " is damaged; kept aside as " + aside);
        if (cents)
            *cents = 0;
        if (pending)
            pending->clear();
        seq = 0;
        counters.clear();
        sale = 0;
    }
    return ok;
}

int64_t CashTotalStore::load() const
{
    int64_t cents = 0;
    uint64_t seq = 0;
    Counters counters;
    int64_t sale = 0;
    readLedger(path_.toStdString(), true, &cents, nullptr, seq, counters, sale);
    return cents;
}

CashTotalStore::Counters CashTotalStore::loadCounters() const
{
    // Both files carry the counters as they were when each was written; the
    // one written last has the newest, and every credit up to them is in
    // one of the two.
    uint64_t seqTotal = 0, seqPending = 0;
    Counters fromTotal, fromPending;
    int64_t saleTotal = 0, salePending = 0;
    readLedger(path_.toStdString(), true, nullptr, nullptr, seqTotal, fromTotal, saleTotal);
    readLedger(pendingPath(path_), false, nullptr, nullptr, seqPending, fromPending, salePending);
    countersLoaded_ = true;
    seq_ = std::max({seq_, seqTotal, seqPending});
    counters_ = seqPending > seqTotal ? fromPending : fromTotal;
    sale_ = seqPending > seqTotal ? salePending : saleTotal;
    return counters_;
}

void CashTotalStore::noteCounter(int32_t serial, bool crc, int32_t counter) const
{
    if (serial > 0 && counter >= 0 && counter <= 255)
        counters_[{serial, crc}] = counter;
}

bool CashTotalStore::save(int64_t cents) const
{
    const kv::WriteResult r =
        kv::writeFileAtomic(path_.toStdString(), std::to_string(cents) + "\n" + ledger(), 0600);
    if (!r) {
        kv::log::error("Cash total not saved: " + r.message);
        saveError_ = r.message;
    } else if (unsaved_) {
        kv::log::info("Cash total saved again: " + kv::money::format(cents));
    }
    unsaved_ = !r.ok;
    return r.ok;
}

bool CashTotalStore::save(int64_t cents, int64_t sale) const
{
    if (!countersLoaded_)
        loadCounters();
    sale_ = sale;
    return save(cents);
}

int64_t CashTotalStore::lastSale() const
{
    if (!countersLoaded_)
        loadCounters();
    return sale_;
}

std::deque<std::string> CashTotalStore::loadPending() const
{
    std::deque<std::string> pending;
    uint64_t seq = 0;
    Counters counters;
    int64_t sale = 0;
    readLedger(pendingPath(path_), false, nullptr, &pending, seq, counters, sale);
    return pending;
}

bool CashTotalStore::savePending(const std::deque<std::string>& pending) const
{
    std::string text;
    for (const std::string& line : pending)
        text += line + "\n";
    const kv::WriteResult r = kv::writeFileAtomic(pendingPath(path_), text + ledger(), 0600);
    if (!r)
        kv::log::error("Undelivered credits not saved: " + r.message);
    return r.ok;
}

void SetCashTotal(int64_t cents, const CashTotalStore* store)
{
    CashTotal = cents;
    if (store)
        store->save(cents);
}
} // namespace kiostar
