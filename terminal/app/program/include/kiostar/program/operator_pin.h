#pragma once
// The operator PIN that guards the back-office window (it holds gateway and
// database credentials and stands on a public kiosk). Only a slow salted hash
// (Argon2id) is stored, in a file of mode 0600; there is no built-in PIN: the
// operator chooses one at the first opening.

#include <QString>

namespace kiostar {

class OperatorPin {
public:
    /// @p path: the file that holds the hash.
    explicit OperatorPin(QString path);

    /// Shortest PIN accepted when one is set.
    static constexpr int kMinimumLength = 4;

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
    /// True when @p pin is the stored one. False when none is set.
    bool verify(const QString& pin) const;
    const QString& error() const { return error_; }

private:
    QString readHash() const;
    QString path_;
    QString error_;
};

} // namespace kiostar
