#pragma once
// SP_Generate_Timecodes for the embedded SQLite backend: the same contract as
// the server's PL/pgSQL function (see schema.cpp).

#include <QSqlDatabase>
#include <QString>

#include <vector>

namespace kiostar::db {

/// Characters of a ticket code: no 0/O, 1/I/L look-alikes.
inline constexpr char kTimecodeAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

/// Bounds of the random part of a code. The code is the account's only
/// credential (its password is empty), so it is never shorter than 8
/// characters (31^8, about 8.5e11 codes), whatever the configuration says.
inline constexpr int kMinCodeLength = 8;
inline constexpr int kMaxCodeLength = 32;

struct TimecodeRequest {
    int createdId = 0;
    int length = 0;        ///< below kMinCodeLength means the minimum, above kMaxCodeLength the maximum
    int number = 1;        ///< accounts to create, 1..1000
    QString prefix;        ///< put before every code
    QString type;          ///< Accounts.Type as decimal text
    QString groupPlanId;   ///< Accounts.GroupPlanID as decimal text
};

struct NewAccount {
    qint64 id = 0;
    QString account;
};

/// The length of the random part of a code for a configured length.
int effectiveCodeLength(int configured);

/// A code: @p prefix and @p length characters from the system's CSPRNG.
QString drawTimecode(const QString& prefix, int length);

/// Creates the accounts and their companion rows on @p db, inside the
/// caller's transaction. Throws DbError on failure.
std::vector<NewAccount> generateTimecodesSqlite(QSqlDatabase& db, const TimecodeRequest& request);

} // namespace kiostar::db
