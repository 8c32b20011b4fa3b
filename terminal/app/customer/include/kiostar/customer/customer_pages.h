#pragma once
// The request dispatcher of the customer pages (HttpServerWBGetDocument):
// every path in its fixed order, the cash sale, the card form and the card
// sale, and safe static files from the www folder. It knows nothing of
// HTTP connections: CustomerWebServer hands it requests and writes its
// answers. GUI thread only; each request is handled inside one event, and
// nothing here opens a dialog (what the customer must know goes into the
// page).

#include "kiostar/customer/card_charge.h"
#include "kiostar/customer/page_fill.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QLocale>
#include <QPair>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include <optional>

namespace kiostar {
class TXMLConfig;
class SettingsModel;
namespace db {
class DbSession;
}
namespace tickets {
class TicketPrinting;
class TicketSpool;
}
} // namespace kiostar

namespace kiostar::customer {

struct Request {
    enum class Method { Get, Head, Post, Other };
    Method method = Method::Get;
    QByteArray path;    ///< as sent, still %-encoded, without the query
    QByteArray query;   ///< as sent, without "?"
    QByteArray body;    ///< a POST's form
    /// The browser said the request comes from one of these pages (the
    /// server checks Sec-Fetch-Site, Origin or Referer). Requests that spend
    /// the credit, print a ticket, charge a card or choose the plan a charge
    /// is for are refused without it, so another site or another local port
    /// can never buy through the customer's browser.
    bool fromOwnPage = false;
};

struct Response {
    int status = 200;
    QByteArray contentType = "text/html; charset=utf-8";
    QByteArray body;
    /// 405 answers name what is allowed.
    QByteArray allow;
};

class CustomerPages {
public:
    /// What the pages work with. The pointers are the terminal's parts and
    /// must outlive the pages; null ones make their paths answer without
    /// them (no configuration: defaults; no database: empty plan list).
    struct Environment {
        TXMLConfig* config = nullptr;
        SettingsModel* settings = nullptr;
        db::DbSession* session = nullptr;
        tickets::TicketPrinting* printing = nullptr;
        /// Where sold tickets are printed, off this thread and kept on disk
        /// until the spooler has them; null: printed at once on this thread.
        tickets::TicketSpool* spool = nullptr;
        CardCharge* card = nullptr;
        /// Ends with '/': "www/" and "Templates/" are read below it.
        QString programFolder;
        /// The terminal's state (CashTotal, SelectedPlan, StandAlone,
        /// AppName, AppID); required.
        int64_t* cashTotal = nullptr;
        int32_t* selectedPlan = nullptr;
        const bool* standAlone = nullptr;
        const QString* appName = nullptr;
        const int32_t* appId = nullptr;
        /// Sets CashTotal and writes it to its file, with the sale that
        /// spent it (its account ID; 0: the total did not come from a sale,
        /// the last sale stays) in the same write. False when the file was
        /// not written.
        std::function<bool(int64_t cents, qint64 sale)> setCashTotal;
        /// Takes @p spent off the cash total (never below 0) as the sale
        /// @p sale, in one write, and leaves the result in *cashTotal:
        /// credits booked while the sale ran (the acceptors book them on a
        /// thread of their own) stay. Used in place of setCashTotal when set.
        std::function<bool(int64_t spent, qint64 sale)> spendCash;
        /// The sale whose cash the total has spent last (0: none).
        std::function<qint64()> lastCashSale;
        /// "/cashinreload" in integrated mode: clears the browser's cache and
        /// history and hides its window.
        std::function<void()> clearBrowser;
        /// A card sale: "CREDITCARD" with the plan's price to the
        /// lockdown-terminal program.
        std::function<void(const QString& price)> sendCreditCard;
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
        QLocale locale = QLocale::system();
    };

    explicit CustomerPages(Environment env);

    /// Handles one request; @p reply is called exactly once, at once or
    /// (for a card charge) later.
    void handle(const Request& request, std::function<void(Response)> reply);

    Environment& environment() { return env_; }

    /// Finishes a sale that the terminal left unfinished when it stopped
    /// (its marker in Data/): asks the database whether it committed, then
    /// takes its cash off the total and prints its ticket again as needed,
    /// or drops it when it rolled back. True when no sale is left unfinished;
    /// false while one is (no database, a file that cannot be written):
    /// nothing is sold then. Called at start once the database answers and
    /// before every sale.
    bool ResolveUnfinishedSale();

private:
    std::optional<Response> route(const Request& request, const QString& path,
                                  const std::function<void(Response)>& reply, bool* deferred);
    Response startPage(const QString& termsReplacement = {}, bool withTerms = false);
    std::optional<Response> buy(const QHash<QString, QString>& query);
    std::optional<Response> cardForm(const QHash<QString, QString>& query);
    void creditCard(const Request& request, const std::function<void(Response)>& reply);
    void chargeCard(const PlanListEntry& plan, const QHash<QString, QString>& form, const QString& token);
    Response cardFormPage(const PlanListEntry& plan, const QString& message);
    Response sellTicket(const PlanListEntry& plan, bool cash, int64_t priceCents, const QString& priceText,
                        uint64_t charge = 0);
    Response staticFile(const Request& request, const QString& path);
    /// A page; @p shown: the plan the page is about (its "%PLANID%" and
    /// "%ORDERDETAILS%"), else the selected plan.
    Response page(const QString& text, const PlanListEntry* shown = nullptr);
    Response errorPage(int status, const QString& message);
    Response outOfService();
    void printPrepared(const QString& title);
    /// Takes the cash a sale spent off the total; false when not written.
    bool spendCash(int64_t spent, qint64 sale);
    qint64 lastCashSale() const;
    QString saleMarkerPath() const;
    bool printUnfinished(qint64 accountId, qint64 invoiceId, const QString& code);

    std::vector<PlanListEntry> readPlans(bool* connected);
    std::optional<PlanListEntry> findPlan(int id);
    PageValues pageValues();
    QString readWww(const char* name, bool* found = nullptr);

    Environment env_;
    /// A card form handed out: the plan and the price it showed. Its token
    /// is good for one charge.
    struct CardFormIssued {
        qint64 planId = 0;
        int64_t priceCents = 0;
        QDateTime issued;
    };
    std::map<QString, CardFormIssued> cardForms_;
    /// The answers waiting for each card charge that runs, by its form's
    /// token: the same form sent again while it runs (a double click, a
    /// reload) gets that charge's answer, never a second charge, and no
    /// other form's answer.
    std::map<QString, std::shared_ptr<std::vector<std::function<void(Response)>>>> cardCharges_;
    /// Plans whose price cannot be read as money, reported once each.
    std::set<qint64> unreadablePrices_;
    /// The last sale's account ID, when no setCashTotal keeps it on disk.
    qint64 lastSale_ = 0;
    /// An unfinished sale whose ticket was printed again in this run (its
    /// marker could not be removed): it is not printed a third time.
    qint64 reprinted_ = 0;
};

} // namespace kiostar::customer
