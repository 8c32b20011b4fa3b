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

// The undelivered-credits file sits beside the total file, with ".pending" appended to its path.
std::string pendingPath(const QString& totalPath)
{
    return totalPath.toStdString() + ".pending";
}

bool isCreditCommand(const std::string& line)
{
    // rfind(prefix, 0) tests only the start of the line. Any line of the pending file that fails
    // this test is parsed as a ledger line instead.
    if (line.rfind("CREDITCOIN|", 0) != 0 && line.rfind("CREDITBILL|", 0) != 0)
        return false;
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Splits on '\n' and drops one trailing '\r'. A final newline adds no empty last line, but an
// empty line in the middle is kept and later fails parsing: "a\n\nb" gives "a", "", "b". Empty
// text gives no lines.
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
    // The 18-digit cap keeps v below 10^18, well under the signed 64-bit limit, so the sum cannot
    // overflow.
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

std::vector<std::string> splitWords(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    // The <= bound keeps the word after a trailing space, so "1 2 " gives "1", "2", "" and an
    // empty line gives one empty word; parseDigits rejects empty words, so stray spaces make the
    // line invalid.
    while (start <= line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// One line of the ledger written with the total: "seq N", "sale N" (the
// account ID of the last sale), or "coin" or "bill", a serial number and its
// last event counter, optionally followed by its address, the number of
// events known and the ten bytes of its five result pairs, and then by the
// events it holds (counter, A, B of each).
bool parseLedgerLine(const std::string& line, uint64_t& seq, CashTotalStore::Marks& marks, int64_t& sale)
{
    const auto space = line.find(' ');
    if (space == std::string::npos)
        return false;
    const std::string kind = line.substr(0, space);
    const std::string rest = line.substr(space + 1);
    int64_t v = 0;
    // The comma expression stores the number only after it parsed.
    if (kind == "seq")
        return parseDigits(rest, 18, v) && (seq = uint64_t(v), true);
    if (kind == "sale")
        return parseDigits(rest, 18, v) && (sale = v, true);
    if (kind != "coin" && kind != "bill")
        return false;
    const std::vector<std::string> w = splitWords(rest);
    // Accepted are the short form of exactly two words (serial and counter) or the long form of 14
    // words plus three per held event, at most kMaxHeld of them; for example, 20 words means two
    // held events.
    if (w.size() != 2 && (w.size() < 14 || (w.size() - 14) % 3 != 0 || (w.size() - 14) / 3 > DeviceMark::kMaxHeld))
        return false;
    int64_t serial = 0, counter = 0;
    // The serial must lie in 1..0xFFFFFF, which eight digits can hold, and the counter in 0..255.
    if (!parseDigits(w[0], 8, serial) || !parseDigits(w[1], 3, counter) || serial <= 0 || serial > 0xFFFFFF
        || counter > 255)
        return false;
    DeviceMark mark;
    mark.counter = int32_t(counter);
    // Held triples start after the 14th word; in the short form this loop does not run.
    for (std::size_t i = 14; i + 2 < w.size(); i += 3) {
        int64_t c = 0, a = 0, b = 0;
        if (!parseDigits(w[i], 3, c) || c > 255 || !parseDigits(w[i + 1], 3, a) || a > 255
            || !parseDigits(w[i + 2], 3, b) || b > 255)
            return false;
        mark.held.push_back({int32_t(c), uint8_t(a), uint8_t(b)});
    }
    // In the short form, address, eventsKnown and events keep DeviceMark's defaults.
    if (w.size() >= 14) {
        int64_t address = 0, known = 0;
        if (!parseDigits(w[2], 3, address) || address > 255 || !parseDigits(w[3], 1, known) || known > 5)
            return false;
        mark.address = int32_t(address);
        mark.eventsKnown = int(known);
        for (std::size_t i = 0; i < mark.events.size(); ++i) {
            int64_t b = 0;
            if (!parseDigits(w[4 + i], 3, b) || b > 255)
                return false;
            mark.events[i] = uint8_t(b);
        }
    }
    // The key is the serial paired with whether the device is a bill acceptor; a later line for
    // the same key replaces an earlier one.
    marks[{int32_t(serial), kind == "bill"}] = mark;
    return true;
}

// Always writes the long form that parseLedgerLine reads back: kind, serial, counter, address,
// known count, every event byte, then each held triple.
std::string markLine(const std::pair<int32_t, bool>& key, const DeviceMark& m)
{
    std::string line = std::string(key.second ? "bill " : "coin ") + std::to_string(key.first) + " " +
                       std::to_string(m.counter) + " " + std::to_string(m.address) + " " +
                       std::to_string(m.eventsKnown);
    for (uint8_t b : m.events)
        line += " " + std::to_string(b);
    for (const DeviceMark::Held& h : m.held)
        line += " " + std::to_string(h.counter) + " " + std::to_string(h.a) + " " + std::to_string(h.b);
    return line + "\n";
}

} // namespace

std::string CashTotalStore::ledger() const
{
    // The first write of a run must not drop what is already on disk.
    loadMarksLocked();
    // Every write of either file takes the next number, so of the two files the one written last
    // carries the higher seq; loadMarksLocked relies on this to pick the newer marks.
    std::string text = "seq " + std::to_string(++seq_) + "\n";
    if (sale_ > 0)
        text += "sale " + std::to_string(sale_) + "\n";
    for (const auto& [key, mark] : marks_)
        text += markLine(key, mark);
    return text;
}

// In the total file the first line is the amount in cents and the rest are ledger lines. In the
// pending file, credit commands are queued in order and every other line is a ledger line. A
// missing file returns false silently and leaves the outputs untouched; other read errors are
// logged.
bool CashTotalStore::readLedger(const std::string& file, bool total, int64_t* cents, std::deque<std::string>* pending,
                                uint64_t& seq, Marks& marks, int64_t& sale) const
{
    std::string text;
    if (!kv::readFile(file, text)) {
        if (errno != ENOENT)
            kv::log::error((total ? "Cash total " : "Undelivered credits ") + file + " cannot be read: " +
                           std::strerror(errno));
        return false;
    }
    const std::vector<std::string> lines = splitLines(text);
    // An empty total file counts as damaged; an empty pending file is valid.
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
            ok = parseLedgerLine(lines[i], seq, marks, sale);
        }
    }
    // Partial results are discarded: the file is moved aside and every output is reset, so a
    // damaged file reads as an empty one.
    if (!ok) {
        const std::string aside = kv::keepAside(file);
        kv::log::error((total ? "Cash total " : "Undelivered credits ") + file + " is damaged; kept aside as " + aside);
        if (cents)
            *cents = 0;
        if (pending)
            pending->clear();
        seq = 0;
        marks.clear();
        sale = 0;
    }
    return ok;
}

int64_t CashTotalStore::load() const
{
    std::lock_guard lock(mutex_);
    // Missing or damaged files give 0. totalKnown_ is set either way, so credit and spend do not
    // read the file again; the ledger part read here is dropped.
    int64_t cents = 0;
    uint64_t seq = 0;
    Marks marks;
    int64_t sale = 0;
    if (!path_.isEmpty())
        readLedger(path_.toStdString(), true, &cents, nullptr, seq, marks, sale);
    total_ = cents;
    totalKnown_ = true;
    return cents;
}

int64_t CashTotalStore::total() const
{
    std::lock_guard lock(mutex_);
    return total_;
}

void CashTotalStore::loadMarksLocked() const
{
    if (marksLoaded_)
        return;
    // The flag is set before reading, so a failed or missing read is not retried within this
    // store's lifetime.
    marksLoaded_ = true;
    if (path_.isEmpty())
        return;
    // Both files carry the marks as they were when each was written; the
    // one written last has the newest, and every credit up to them is in
    // one of the two.
    uint64_t seqTotal = 0, seqPending = 0;
    Marks fromTotal, fromPending;
    int64_t saleTotal = 0, salePending = 0;
    readLedger(path_.toStdString(), true, nullptr, nullptr, seqTotal, fromTotal, saleTotal);
    readLedger(pendingPath(path_), false, nullptr, nullptr, seqPending, fromPending, salePending);
    // Taking the maximum makes the next write number above both files.
    seq_ = std::max({seq_, seqTotal, seqPending});
    // Marks noted before the files were read are newer than both.
    Marks noted = std::move(marks_);
    // On a tie, such as when neither file exists, the total file's marks win. For example, total
    // seq 7 and pending seq 9 take marks and sale from the pending file.
    marks_ = seqPending > seqTotal ? fromPending : fromTotal;
    for (const auto& [key, mark] : noted)
        marks_[key] = mark;
    sale_ = seqPending > seqTotal ? salePending : saleTotal;
}

CashTotalStore::Marks CashTotalStore::loadMarks() const
{
    std::lock_guard lock(mutex_);
    loadMarksLocked();
    return marks_;
}

void CashTotalStore::noteMark(int32_t serial, bool crc, const DeviceMark& mark) const
{
    // A mark with a serial that is not positive, or a counter outside 0..255, is ignored. crc is
    // the second key part and is written as "bill" when true.
    if (serial <= 0 || mark.counter < 0 || mark.counter > 255)
        return;
    marks_[{serial, crc}] = mark;
    // The terminal has one device of each kind: one found at an address
    // replaces the others of its kind there at the next start (their
    // counters stay, should they come back).
    if (mark.address > 0)
        for (auto& [key, other] : marks_)
            if (key.second == crc && key.first != serial)
                other.address = 0;
}

bool CashTotalStore::writeTotal() const
{
    if (path_.isEmpty())
        return true;
    if (seq_ >= kMaxSeq && !renumbering_) {
        // Both files are numbered again from 1, the other one first: the
        // reader takes no longer number, and the newer file must stay the
        // one with the higher number.
        renumbering_ = true;
        loadMarksLocked();
        // The queue is loaded first so that rewriting the pending file does not replace it with an
        // empty queue.
        if (!pendingKnown_)
            loadPending();
        // From 0, writePending's ledger takes number 1 and this file's ledger then takes 2, so the
        // total file stays the newer one.
        seq_ = 0;
        writePending();
        renumbering_ = false;
    }
    // The amount goes on the first line, then the ledger; the file is created with owner-only
    // permissions.
    const kv::WriteResult r =
        kv::writeFileAtomic(path_.toStdString(), std::to_string(total_) + "\n" + ledger(), 0600);
    if (!r) {
        kv::log::error("Cash total not saved: " + r.message);
        saveError_ = r.message;
    } else if (unsaved_) {
        kv::log::info("Cash total saved again: " + kv::money::format(total_));
    }
    // unsaved_ reflects the last attempt only: saveAgain retries while it is set, and the "saved
    // again" message appears on the first success after a failure.
    unsaved_ = !r.ok;
    return r.ok;
}

bool CashTotalStore::writePending() const
{
    if (path_.isEmpty())
        return true;
    if (seq_ >= kMaxSeq && !renumbering_) {
        renumbering_ = true;
        loadMarksLocked();
        // The total is loaded so that the renumbered total file keeps the real amount instead of
        // 0.
        if (!totalKnown_)
            load();
        seq_ = 0;
        writeTotal();
        renumbering_ = false;
    }
    std::string text;
    for (const std::string& line : pending_)
        text += line + "\n";
    // Queued commands come one per line, then the ledger. A failure here is only logged; unsaved_
    // tracks only the total file.
    const kv::WriteResult r = kv::writeFileAtomic(pendingPath(path_), text + ledger(), 0600);
    if (!r)
        kv::log::error("Undelivered credits not saved: " + r.message);
    return r.ok;
}

bool CashTotalStore::save(int64_t cents) const
{
    std::lock_guard lock(mutex_);
    total_ = cents;
    totalKnown_ = true;
    return writeTotal();
}

bool CashTotalStore::save(int64_t cents, int64_t sale) const
{
    std::lock_guard lock(mutex_);
    // Marks are loaded before sale_ is set, because the first loadMarksLocked assigns sale_ from
    // disk and would otherwise overwrite this value.
    loadMarksLocked();
    total_ = cents;
    totalKnown_ = true;
    sale_ = sale;
    return writeTotal();
}

// The amount and the device mark go into one total-file write, and the new total is returned; a
// failed write shows only through unsaved() and saveError().
int64_t CashTotalStore::credit(int64_t cents, int32_t serial, bool crc, const DeviceMark& mark) const
{
    std::lock_guard lock(mutex_);
    loadMarksLocked();
    if (!totalKnown_)
        load();
    total_ += cents;
    noteMark(serial, crc, mark);
    writeTotal();
    return total_;
}

bool CashTotalStore::spend(int64_t spent, int64_t sale) const
{
    std::lock_guard lock(mutex_);
    loadMarksLocked();
    if (!totalKnown_)
        load();
    // A negative spend counts as 0 and the total never drops below 0: a total of 500 with 800
    // spent becomes 0.
    total_ = std::max<int64_t>(0, total_ - std::max<int64_t>(0, spent));
    sale_ = sale;
    return writeTotal();
}

int64_t CashTotalStore::lastSale() const
{
    std::lock_guard lock(mutex_);
    loadMarksLocked();
    return sale_;
}

bool CashTotalStore::unsaved() const
{
    std::lock_guard lock(mutex_);
    return unsaved_;
}

std::string CashTotalStore::saveError() const
{
    std::lock_guard lock(mutex_);
    return saveError_;
}

bool CashTotalStore::saveAgain() const
{
    std::lock_guard lock(mutex_);
    // With nothing unsaved this returns true without writing.
    return !unsaved_ || writeTotal();
}

std::deque<std::string> CashTotalStore::loadPending() const
{
    std::lock_guard lock(mutex_);
    std::deque<std::string> pending;
    uint64_t seq = 0;
    Marks marks;
    int64_t sale = 0;
    if (!path_.isEmpty())
        readLedger(pendingPath(path_), false, nullptr, &pending, seq, marks, sale);
    pending_ = pending;
    pendingKnown_ = true;
    return pending;
}

std::deque<std::string> CashTotalStore::pending() const
{
    std::lock_guard lock(mutex_);
    return pending_;
}

bool CashTotalStore::savePending(const std::deque<std::string>& pending) const
{
    std::lock_guard lock(mutex_);
    pending_ = pending;
    pendingKnown_ = true;
    return writePending();
}

bool CashTotalStore::queueCredit(const std::string& command, int32_t serial, bool crc, const DeviceMark& mark) const
{
    std::lock_guard lock(mutex_);
    loadMarksLocked();
    if (!pendingKnown_)
        loadPending();
    // The command and its device mark land in the same pending-file write, so the atomic replace
    // leaves a restart with both or neither.
    pending_.push_back(command);
    noteMark(serial, crc, mark);
    return writePending();
}

bool CashTotalStore::delivered() const
{
    std::lock_guard lock(mutex_);
    if (!pendingKnown_)
        loadPending();
    // Removes the oldest queued command; an empty queue removes nothing, but the file is still
    // rewritten.
    if (!pending_.empty())
        pending_.pop_front();
    return writePending();
}

bool CashTotalStore::saveMark(int32_t serial, bool crc, const DeviceMark& mark) const
{
    std::lock_guard lock(mutex_);
    loadMarksLocked();
    if (!totalKnown_)
        load();
    noteMark(serial, crc, mark);
    return writeTotal();
}

void SetCashTotal(int64_t cents, const CashTotalStore* store)
{
    // The global total is always updated; it is persisted only when a store is given, and save's
    // result is not checked here.
    CashTotal = cents;
    if (store)
        store->save(cents);
}

} // namespace kiostar
