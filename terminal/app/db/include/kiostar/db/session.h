#pragma once
// The terminal's session with its database server: connection settings,
// connect and disconnect, the price-plan look-ups of the customer pages, and
// the creation of a ticket account with its invoice.
//
// One session belongs to one thread (Qt SQL connections are per thread); the
// terminal uses it from its GUI thread only.

#include "kiostar/db/errors.h"
#include "kiostar/db/settings.h"

#include <QDateTime>
#include <QLocale>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kiostar::db {

/// What a sale needs of the terminal's state and configuration.
struct TicketSale {
    int selectedPlan = 0;      ///< SelectedPlan: the plan the customer bought
    int codeLength = 0;        ///< ticket/code-length (0 when absent)
    QString prefix;            ///< ticket/prefix
    bool prefixAllowed = false;///< ticket/prefix-allowed: the prefix is used only when set
    QString appName;           ///< AppName
    int appId = 0;             ///< AppID
    /// The price the customer was asked for, in cents (0: not checked); the
    /// sale is refused when the plan's price, rounded to cents, differs.
    int64_t priceCents = 0;
    /// Called inside the transaction just before COMMIT, once the new
    /// account's ID and code and the invoice's ID are known (the caller
    /// records the sale durably there). An exception from it abandons the
    /// transaction: nothing is committed and the exception goes on.
    std::function<void(qint64 accountId, const QString& code, qint64 invoiceId)> beforeCommit;
};

/// One row of the plan collection (ID, Description, Price), in ID order.
struct PricePlanEntry {
    qint64 id = 0;
    QString description;
    double price = 0;
};

class DbSession {
public:
    struct Options {
        /// libpq's connect_timeout: an unreachable server fails after this.
        std::chrono::seconds connectTimeout{5};
        /// Every statement on the server is cancelled after this.
        std::chrono::milliseconds statementTimeout{15000};
        /// The server ends this session when it sits idle inside a
        /// transaction this long (a frozen terminal would otherwise hold the
        /// writer lock and stop every other terminal's sales).
        std::chrono::milliseconds idleInTransactionTimeout{5000};
        /// How numbers are written into texts (the system's number format).
        QLocale locale = QLocale::system();
    };

    /// @p store and @p codec must outlive the session.
    DbSession(SettingsStore& store, SecretCodec& codec, InstallDefaults defaults);
    DbSession(SettingsStore& store, SecretCodec& codec, InstallDefaults defaults, Options options);
    ~DbSession();
    DbSession(const DbSession&) = delete;
    DbSession& operator=(const DbSession&) = delete;

    /// Reads the registry settings (writing the defaults that are absent)
    /// into the page fields and the session values. False on a registry
    /// error; what was read before stays.
    bool LoadDBSettings();
    /// Opens the session with the stored values (closing it first). Errors
    /// give false; lastError() says why.
    bool ConnectDB();
    /// Closes the session. Always clears DBConnected.
    bool DisconnectDB();
    /// True while the session is open, as far as the last statement knew
    /// (a server that dropped the session is noticed by the next call).
    bool DBConnected() const { return connected_; }
    /// True when the session is open and its server still answers (one
    /// round trip). A session the server dropped is closed here and
    /// DBConnected() turns false. Every look-up and sale starts with this,
    /// so the first call after a drop reconnects.
    bool connectionAlive();

    /// The named column of the plan as text ("True"/"False", numbers in the
    /// locale's format); empty when there is no such plan or on an error
    /// (which goes to the message sink).
    QString GetPricePlanField(const QString& column, int planId);
    QString GetPricePlanDescription(int planId);
    QString GetPricePlanPrice(int planId);
    /// Reads every plan (ID, Description, Price) in ID order into
    /// pricePlanCollection(); errors (a locked table, a lost server) leave it
    /// empty and give false, and lastError() says why.
    bool CollectPricePlans();
    const std::vector<PricePlanEntry>& pricePlanCollection() const { return planCollection_; }

    /// Creates one ticket account for the plan, copies the plan's values into
    /// it and writes its invoice, all in one transaction under a writer lock.
    /// Sets NewAccountID, NewAccountCode and NewInvoiceID. Throws DbError;
    /// nothing is committed then (also when sale.priceCents is given and the
    /// plan's price, rounded to whole cents, is another). The invoice carries
    /// the price in whole cents.
    void GenerateTicketAccount(const TicketSale& sale);
    /// Writes the invoice and its single item for the account, in its own
    /// transaction. Sets NewInvoiceID. Throws DbError.
    void AddInvoice(qint64 accountId, const QString& appName, int appId);
    /// True when the account @p accountId with the code @p code exists: the
    /// sale that made it committed. Asked under the writer lock of
    /// GenerateTicketAccount, so a sale still open on the server (a terminal
    /// that lost power mid-sale) has ended, one way or the other, first.
    /// Throws DbError.
    bool AccountCommitted(qint64 accountId, const QString& code);

    qint64 NewAccountID() const { return newAccountId_; }
    const QString& NewAccountCode() const { return newAccountCode_; }
    /// The invoice written last: the one to print.
    qint64 NewInvoiceID() const { return newInvoiceId_; }

    /// The "Save" button of the database page: closes an open session,
    /// writes the fields and reloads the settings. False when the fields
    /// could not be written (for the machine's settings without the right to
    /// change them: "only root may change the machine settings") or not read
    /// back; lastError() says why, for the page to show. The session stays
    /// usable with what the registry holds.
    bool Button_SaveDatabaseSettingsClick(const DbPageFields& fields);

    const DbPageFields& pageFields() const { return page_; }
    const DbSettings& settings() const { return settings_; }
    /// The last connect, registry or statement error (never holds the password).
    const QString& lastError() const { return lastError_; }

    /// Where look-up errors are shown ("EDatabaseError-->message").
    void setMessageSink(std::function<void(const QString&)> sink) { messageSink_ = std::move(sink); }
    /// The clock of sales and invoices (UTC).
    void setClock(std::function<QDateTime()> now) { now_ = std::move(now); }
    void setLocale(const QLocale& locale)
    {
        options_.locale = locale;
        options_.locale.setNumberOptions(QLocale::OmitGroupSeparator);
    }

    /// The open connection, for other statements of the terminal (ticket
    /// printing, price-plan editor) on the same session.
    QSqlDatabase database() const;

private:
    struct PlanValues;
    PlanValues readPlan(int planId);
    qint64 addInvoiceInTransaction(qint64 accountId, const QString& appName, int appId);
    void beginWriter();
    void commit();
    void rollbackQuietly();
    QSqlQuery& newQuery();
    void abandonTransaction();
    void noteFailure();
    bool ensureConnected();
    void showError(const QString& message);
    QString formatField(const QVariant& value, int metaType) const;
    /// Runs a fixed one-column plan query bound to @p planId and formats its value.
    QString planColumn(const QString& select, int planId);

    SettingsStore& store_;
    SecretCodec& codec_;
    InstallDefaults defaults_;
    Options options_;
    QString connectionName_;
    DbPageFields page_;
    DbSettings settings_;
    bool connected_ = false;
    qint64 newAccountId_ = 0;
    QString newAccountCode_;
    qint64 newInvoiceId_ = 0;
    QString lastError_;
    std::vector<PricePlanEntry> planCollection_;
    std::vector<std::unique_ptr<QSqlQuery>> live_;   ///< statements of the open transaction
    std::function<void(const QString&)> messageSink_;
    std::function<QDateTime()> now_;
};

/// True for an address of this machine: no TLS is asked for there.
bool isLoopbackHost(const QString& host);

/// libpq connection options for a server at @p host: time-outs, and TLS
/// with SCRAM channel binding when the host is not this machine.
QString postgresConnectOptions(const QString& host, std::chrono::seconds connectTimeout);

} // namespace kiostar::db
