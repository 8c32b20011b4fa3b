/*
 * Keeps the operator PIN as a libsodium Argon2 hash string in one file and limits guessing with a
 * count of wrong tries in a second file, also kept in memory. set() hashes and writes the PIN.
 * check() is the way in for a typed PIN: it loads the tries, refuses while a wait runs, then
 * verifies, and either clears the count or raises it with a doubling wait. Both files are written
 * atomically with mode 0600.
 */
#include "kiostar/program/operator_pin.h"

#include "kv/atomic_file.h"
#include "kv/log.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>

#include <sodium.h>

#include <string>

namespace kiostar {

OperatorPin::OperatorPin(QString path)
    : path_(std::move(path))
{
}

// A read failure gives an empty string, which readable() and verify() reject; trimming drops the
// newline that set() appends.
QString OperatorPin::readHash() const
{
    std::string data;
    if (!kv::readFile(path_.toStdString(), data))
        return {};
    return QString::fromStdString(data).trimmed();
}

bool OperatorPin::isSet() const
{
    // A symlink counts as set even when its target is missing, so a broken link is never read as
    // "no PIN chosen"; readable() separately says whether the content is a usable hash.
    return QFileInfo::exists(path_) || QFileInfo(path_).isSymLink();
}

bool OperatorPin::readable() const
{
    return readHash().startsWith(QLatin1String("$argon2"));
}

bool OperatorPin::set(const QString& pin)
{
    error_.clear();
    // QString::size counts UTF-16 code units, not bytes of the UTF-8 that gets hashed.
    if (pin.size() < kMinimumLength) {
        error_ = QStringLiteral("The PIN must have at least %1 characters.").arg(kMinimumLength);
        return false;
    }
    if (sodium_init() < 0) {
        error_ = QStringLiteral("The hashing library cannot start.");
        return false;
    }
    QByteArray clear = pin.toUtf8();
    char hash[crypto_pwhash_STRBYTES];
    const int rc = crypto_pwhash_str(hash, clear.constData(), static_cast<unsigned long long>(clear.size()),
                                     crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE);
    // Wipes the UTF-8 copy of the clear PIN as soon as the hash exists.
    sodium_memzero(clear.data(), static_cast<size_t>(clear.size()));
    if (rc != 0) {
        error_ = QStringLiteral("Not enough memory to hash the PIN.");
        return false;
    }
    // Creates the folder that holds the file (for example a missing Data folder) so the atomic
    // write has somewhere to go.
    QDir().mkpath(QFileInfo(path_).absolutePath());
    const auto written = kv::writeFileAtomic(path_.toStdString(), std::string(hash) + "\n", 0600);
    if (!written) {
        error_ = QString::fromStdString(written.message);
        return false;
    }
    return true;
}

bool OperatorPin::verify(const QString& pin) const
{
    const QByteArray stored = readHash().toLatin1();
    // Any stored text that is not an Argon2 string, including an empty or unreadable file, refuses
    // every PIN.
    if (!stored.startsWith("$argon2") || sodium_init() < 0)
        return false;
    QByteArray clear = pin.toUtf8();
    const bool ok = crypto_pwhash_str_verify(stored.constData(), clear.constData(),
                                             static_cast<unsigned long long>(clear.size())) == 0;
    sodium_memzero(clear.data(), static_cast<size_t>(clear.size()));
    return ok;
}

qint64 OperatorPin::now() const
{
    return now_ ? now_() : QDateTime::currentSecsSinceEpoch();
}

OperatorPin::Tries OperatorPin::loadTries()
{
    Tries stored;
    std::string text;
    if (kv::readFile(triesPath().toStdString(), text)) {
        // Nine digits always fit an int; any other layout falls into the damaged branch below.
        static const QRegularExpression form(QStringLiteral("^failures=(\\d{1,9})\nuntil=(\\d{1,19})\n$"));
        const auto m = form.match(QString::fromStdString(text));
        if (m.hasMatch()) {
            stored.failures = m.captured(1).toInt();
            stored.until = m.captured(2).toLongLong();
        } else {
            // Written atomically, so this is tampering or a damaged disk:
            // count it as the free tries used up, never as a fresh start.
            kv::log::warning("The operator PIN's count of wrong tries in " + triesPath().toStdString() +
                             " is damaged; the next wrong try waits");
            stored.failures = kFreeTries - 1;
        }
    } else if (errno != ENOENT) {
        kv::log::warning("The operator PIN's count of wrong tries cannot be read from " + triesPath().toStdString());
        stored.failures = kFreeTries - 1;
    }
    Tries t;
    // Taking the larger of file and memory means deleting or rewinding the file while the terminal
    // runs cannot reset the count.
    t.failures = std::max(stored.failures, memory_.failures);
    t.until = std::max(stored.until, memory_.until);
    // A clock set back must not stretch the wait beyond its longest.
    t.until = std::min(t.until, now() + qint64(kLongestWait.count()));
    return t;
}

void OperatorPin::storeTries(const Tries& tries)
{
    memory_ = tries;
    const std::string text =
        "failures=" + std::to_string(tries.failures) + "\nuntil=" + std::to_string(tries.until) + "\n";
    const auto written = kv::writeFileAtomic(triesPath().toStdString(), text, 0600);
    if (!written)
        kv::log::error("The operator PIN's count of wrong tries cannot be kept (" + written.message +
                       "): the wait lasts only while the terminal runs");
}

std::chrono::seconds OperatorPin::remainingWait()
{
    return std::chrono::seconds(std::max<qint64>(0, loadTries().until - now()));
}

OperatorPin::CheckResult OperatorPin::check(const QString& pin)
{
    Tries tries = loadTries();
    const qint64 t = now();
    // While a wait runs the PIN is not even verified, so tries typed then neither count nor
    // succeed.
    if (tries.until > t) {
        const std::chrono::seconds left(tries.until - t);
        kv::log::warning("Operator PIN try refused: " + std::to_string(tries.failures) +
                         " wrong tries in a row, the next try is taken in " + std::to_string(left.count()) + " s");
        return {Outcome::Waiting, left};
    }
    if (!readable())
        return {Outcome::Unreadable, {}};
    if (verify(pin)) {
        // The file is rewritten only when there is a count to clear.
        if (tries.failures > 0) {
            kv::log::info("Operator PIN accepted after " + std::to_string(tries.failures) + " wrong tries");
            storeTries({});
        }
        return {Outcome::Accepted, {}};
    }
    ++tries.failures;
    qint64 wait = 0;
    if (tries.failures >= kFreeTries) {
        // Waits start at the kFreeTries-th wrong try in a row. For example, at kFreeTries + 2
        // wrong tries there are 2 doublings, so the wait is 4 × kFirstWait. The shift is capped at
        // 16 and the result at kLongestWait.
        const int doublings = std::min(tries.failures - kFreeTries, 16);
        wait = std::min<qint64>(qint64(kFirstWait.count()) << doublings, kLongestWait.count());
    }
    // With no wait, until equals now, so the next try is taken at once.
    tries.until = t + wait;
    storeTries(tries);
    kv::log::warning("Wrong operator PIN (" + std::to_string(tries.failures) + " wrong tries in a row)" +
                     (wait > 0 ? "; the next try is taken in " + std::to_string(wait) + " s" : std::string()));
    return {Outcome::Wrong, std::chrono::seconds(wait)};
}

} // namespace kiostar
