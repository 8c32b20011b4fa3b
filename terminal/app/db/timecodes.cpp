/*
 * Draws random ticket codes and creates their accounts in SQLite. generateTimecodesSqlite checks
 * the request, clamps the code length and prepares every query once. For each code it draws
 * candidates until none matches an existing Account, ignoring case. It then inserts the Accounts
 * row, reads back its ID and adds a row to each of three companion tables. Any failed statement or
 * rule throws DbError, leaving the rows made so far to the caller's connection.
 */
#include "kiostar/db/timecodes.h"

#include "kiostar/db/errors.h"

#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace kiostar::db {

int effectiveCodeLength(int configured)
{
    // A configured length below kMinCodeLength becomes kMinCodeLength, and one above
    // kMaxCodeLength becomes kMaxCodeLength.
    return std::clamp(configured, kMinCodeLength, kMaxCodeLength);
}

QString drawTimecode(const QString& prefix, int length)
{
    // sizeof counts the character array's terminating NUL, which must not be drawn, so it is
    // subtracted.
    constexpr quint32 alphabetSize = sizeof(kTimecodeAlphabet) - 1;
    // QRandomGenerator::system() reads the kernel's CSPRNG; bounded() has no
    // modulo bias.
    QRandomGenerator* rng = QRandomGenerator::system();
    // The prefix is kept as given and length random characters follow it: prefix "T" with length 8
    // gives a 9-character code.
    QString code = prefix;
    code.reserve(prefix.size() + length);
    for (int i = 0; i < length; ++i)
        code += QLatin1Char(kTimecodeAlphabet[rng->bounded(alphabetSize)]);
    return code;
}

namespace {

void execOrThrow(QSqlQuery& q)
{
    if (!q.exec())
        throw DbError(q.lastError().text());
}

} // namespace

std::vector<NewAccount> generateTimecodesSqlite(QSqlDatabase& db, const TimecodeRequest& request)
{
    const int length = effectiveCodeLength(request.length);
    if (request.number < 1 || request.number > 1000)
        throw DbError(QStringLiteral("SP_Generate_Timecodes: P_Number %1 is outside 1..1000").arg(request.number));
    // The limit covers the whole code, so the prefix plus the clamped length must fit in 64
    // characters.
    if (request.prefix.size() + length > 64)
        throw DbError(QStringLiteral("SP_Generate_Timecodes: the prefix is too long"));
    bool ok = true;
    // An empty or blank type stands for 0. The ok flag is set only when text is parsed, so a blank
    // type leaves it true for the next check.
    const int type = request.type.trimmed().isEmpty() ? 0 : request.type.trimmed().toInt(&ok);
    if (!ok)
        throw DbError(QStringLiteral("SP_Generate_Timecodes: P_Type is not a number"));
    const int plan = request.groupPlanId.trimmed().isEmpty() ? 0 : request.groupPlanId.trimmed().toInt(&ok);
    if (!ok)
        throw DbError(QStringLiteral("SP_Generate_Timecodes: P_GroupPlanID is not a number"));

    // All five queries are prepared once and only rebound inside the loop. Codes inserted earlier
    // in this call are already in Accounts, so the lookup also keeps a batch free of duplicates.
    QSqlQuery taken(db);
    taken.prepare(QStringLiteral("SELECT 1 FROM Accounts WHERE LOWER(Account) = LOWER(:Account)"));
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO Accounts (CreatedID, Account, Type, GroupPlanID) "
                                  "VALUES (:CreatedID, :Account, :Type, :GroupPlanID) RETURNING ID"));
    QSqlQuery quorlen(db), time(db), money(db);
    quorlen.prepare(QStringLiteral("INSERT INTO AccountsQuorlen (Account) VALUES (:Account)"));
    time.prepare(QStringLiteral("INSERT INTO AccountsTime (Account) VALUES (:Account)"));
    money.prepare(QStringLiteral("INSERT INTO AccountsMoney (Account) VALUES (:Account)"));

    std::vector<NewAccount> made;
    for (int i = 0; i < request.number; ++i) {
        QString code;
        // Up to 100 candidates are drawn for each code before the whole request fails.
        for (int draws = 1;; ++draws) {
            if (draws > 100)
                throw DbError(QStringLiteral("SP_Generate_Timecodes: no free ticket code found"));
            code = drawTimecode(request.prefix, length);
            taken.bindValue(QStringLiteral(":Account"), code);
            execOrThrow(taken);
            const bool exists = taken.next();
            // finish releases the lookup's result so the same prepared query can run again for the
            // next candidate.
            taken.finish();
            if (!exists)
                break;
        }
        insert.bindValue(QStringLiteral(":CreatedID"), request.createdId);
        insert.bindValue(QStringLiteral(":Account"), code);
        insert.bindValue(QStringLiteral(":Type"), type);
        insert.bindValue(QStringLiteral(":GroupPlanID"), plan);
        execOrThrow(insert);
        // RETURNING ID yields one row, and without it there is no ID to report.
        if (!insert.next())
            throw DbError(QStringLiteral("SP_Generate_Timecodes: the new account has no ID"));
        NewAccount account{insert.value(0).toLongLong(), code};
        insert.finish();
        // The same code keys the new row in each of the three companion tables, in this order.
        for (QSqlQuery* q : {&quorlen, &time, &money}) {
            q->bindValue(QStringLiteral(":Account"), code);
            execOrThrow(*q);
        }
        made.push_back(account);
    }
    return made;
}

} // namespace kiostar::db
