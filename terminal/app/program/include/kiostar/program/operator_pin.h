#pragma once
// The operator PIN that guards the back-office window (it holds gateway and
// database credentials and stands on a public kiosk). Only a slow salted hash
// (Argon2id) is stored, in a file of mode 0600; there is no built-in PIN: it
// is chosen at the console (pin_console.h), never at the kiosk's screen.
//
// Wrong tries make the caller wait: after kFreeTries wrong tries in a row,
// kFirstWait, doubled with each further wrong try up to kLongestWait, during
// which no PIN is checked. The count and the end of the wait are kept beside
// the hash ("<PIN file>.tries", mode 0600, written atomically), so a restart
// does not end the wait; each wrong try and each refused try is logged.

#include <QString>

#include <chrono>
#include <functional>

namespace kiostar {

class OperatorPin {
public:
    /// @p path: the file that holds the hash.
    explicit OperatorPin(QString path);

    /// Shortest PIN accepted when one is set.
    static constexpr int kMinimumLength = 4;
    /// Wrong tries in a row that cost no wait.
    static constexpr int kFreeTries = 3;
    static constexpr std::chrono::seconds kFirstWait{30};
    static constexpr std::chrono::seconds kLongestWait{3600};

    /// Outcome of check().
    enum class Outcome {
        Accepted,   ///< the stored PIN: the count of wrong tries starts again
        Wrong,      ///< not the stored PIN (wait() may now be running)
        Waiting,    ///< not checked: the wait after wrong tries runs
        Unreadable, ///< no hash to check against (damaged file): never accepted
    };
    struct CheckResult {
        Outcome outcome = Outcome::Wrong;
        /// Time left until the next try is taken.
        std::chrono::seconds wait{0};
    };

    const QString& path() const { return path_; }
    /// A PIN has been chosen: the file exists. A file that cannot be read
    /// or holds no hash still counts as set (see readable()): it is never
    /// replaced by a new PIN from the prompt, so a damaged file locks the
    /// window instead of opening it to whoever stands at the terminal.
    bool isSet() const;
    /// The file holds a hash that verify() can check.
    bool readable() const;
    /// Stores the hash of @p pin. False (error() says why) for a PIN shorter
    /// than kMinimumLength or when the file cannot be written.
    bool set(const QString& pin);
    /// True when @p pin is the stored one. False when none is set. Counts
    /// nothing: the prompt uses check().
    bool verify(const QString& pin) const;
    /// The prompt's check: refuses at once while a wait runs, otherwise
    /// verifies, counts a wrong try (and starts the wait it earns) or starts
    /// the count again on success.
    CheckResult check(const QString& pin);
    /// Time left of the wait after wrong tries (0: a try is taken now).
    std::chrono::seconds remainingWait();
    /// Where the wrong tries are kept.
    QString triesPath() const { return path_ + QStringLiteral(".tries"); }
    /// The wall clock in seconds since the epoch (tests move it).
    void setClock(std::function<qint64()> now) { now_ = std::move(now); }
    const QString& error() const { return error_; }

private:
    struct Tries {
        int failures = 0;
        qint64 until = 0; ///< seconds since the epoch
    };
    QString readHash() const;
    Tries loadTries();
    void storeTries(const Tries& tries);
    qint64 now() const;

    QString path_;
    QString error_;
    std::function<qint64()> now_;
    Tries memory_; ///< what this process counted, should the file not be writable
};

} // namespace kiostar
