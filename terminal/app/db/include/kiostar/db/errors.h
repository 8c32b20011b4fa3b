#pragma once
// The error of a failed database operation.

#include <QSqlError>
#include <QString>

#include <stdexcept>

namespace kiostar::db {

/// A database operation failed. what() holds the message; className() is
/// the name the terminal shows in front of it.
class DbError : public std::runtime_error {
public:
    explicit DbError(const QString& message, bool connectionLost = false)
        : std::runtime_error(message.toStdString()), connectionLost_(connectionLost) {}
    static const char* className() { return "EDatabaseError"; }
    /// True when the session's connection is gone (the next call reconnects).
    bool connectionLost() const { return connectionLost_; }

private:
    bool connectionLost_;
};

} // namespace kiostar::db
