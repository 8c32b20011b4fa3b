#include "kiostar/customer/customer_pages.h"

#include "kiostar/customer/form.h"
#include "kiostar/customer/sale_marker.h"
#include "kiostar/db/session.h"
#include "kiostar/settings.h"
#include "kiostar/tickets/ticket_printing.h"
#include "kiostar/tickets/ticket_spool.h"
#include "kiostar/xml_config.h"

#include "kv/log.h"
#include "kv/money.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <climits>
#include <csignal>

namespace kiostar::customer {

namespace {

// 16 MiB cap on any www file served or read as a template.
constexpr qint64 kMaxStaticFile = 16 << 20;
/// How long a card form stays good, and how many are kept at once (the
/// oldest goes first).
constexpr qint64 kCardFormLifetimeSeconds = 3600;
constexpr size_t kCardFormsKept = 64;

// A receipt for when www/receipt.htm is missing: the customer must still see
// the code they paid for.
const char kBuiltInReceipt[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Receipt</title></head><body>"
    "<h1>%QUORLENNAME%</h1><p>%HEADER%</p><p>%DATETIME%</p><p>%PRICEPLAN%</p>"
    "<p>Ticket: <b>%USERNAME%</b></p><p>Time: %TIME% &middot; Quota: %QUOTA%</p><p>Total: %TOTAL%</p>"
    "<p><b>%MESSAGE%</b></p><p>%FOOTER%</p><p>%PRINT% <a href=\"/cashin\">Back</a></p></body></html>";

const char kNotPrinted[] = "The ticket could not be printed. Please write down your ticket code.";

// The content type comes from the lowercased file suffix; an unknown suffix is served as
// application/octet-stream.
QByteArray mimeType(const QString& file)
{
    static const QHash<QString, QByteArray> types = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
        {"png", "image/png"},                 {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
        {"svg", "image/svg+xml"},             {"ico", "image/x-icon"},
        {"txt", "text/plain; charset=utf-8"}, {"woff2", "font/woff2"},
        {"woff", "font/woff"},                {"json", "application/json"}};
    // Pages without a suffix answer paths such as "/ppbuy" when nothing was bought.
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix.isEmpty())
        return "text/html; charset=utf-8";
    return types.value(suffix, "application/octet-stream");
}

// Without a config, every flag reads false and every string reads empty.
bool readBool(TXMLConfig* config, const char* section, const char* attribute)
{
    return config && config->ReadBool(section, attribute, false);
}

QString readString(TXMLConfig* config, const char* section, const char* attribute)
{
    return config ? QString::fromStdString(config->ReadString(section, attribute, "")) : QString();
}

// A plan value as GetPricePlanField gives it (numbers in the session's
// format, which is the system's).
qint64 integerOf(const QString& text, const QLocale& locale)
{
    bool ok = false;
    const double v = locale.toDouble(text, &ok);
    if (ok)
        return qint64(v);
    return qint64(QLocale::c().toDouble(text));
}

// Data from the database on one log line: control characters become blanks.
std::string oneLine(const QString& text)
{
    QString line = text;
    for (QChar& c : line)
        if (c.category() == QChar::Other_Control)
            c = u' ';
    return line.toStdString();
}

// For the end-to-end tests only: ends the process at once, as a power cut
// would, at the named step of a sale ("before-commit", "after-commit",
// "after-cash") when KIOSTAR_TEST_KILL_SALE_AT names it. Compiled in and
// inert unless that variable is set.
void killPoint(const char* step)
{
    // The variable is read once, on the first call.
    static const QByteArray at = qgetenv("KIOSTAR_TEST_KILL_SALE_AT");
    if (!at.isEmpty() && at == step)
        ::raise(SIGKILL);
}

tickets::TicketTexts ticketTexts(const SettingsModel* settings)
{
    tickets::TicketTexts texts;
    if (settings) {
        texts.header = settings->fields().receiptHeader;
        texts.footer = settings->fields().receiptFooter;
    }
    return texts;
}

} // namespace

CustomerPages::CustomerPages(Environment env)
    : env_(std::move(env))
{
}

// A path that cannot be decoded gets 404. An exception anywhere in routing gets a 500 page and
// clears the chosen plan, so the next page shows no pending order.
void CustomerPages::handle(const Request& request, std::function<void(Response)> reply)
{
    QString path;
    if (!DecodePath(request.path, &path)) {
        reply(errorPage(404, QStringLiteral("Not found.")));
        return;
    }
    try {
        bool deferred = false;
        std::optional<Response> answer = route(request, path, reply, &deferred);
        // deferred means route passed reply on to a handler that calls it itself, possibly later.
        if (deferred)
            return;
        reply(answer ? *answer : staticFile(request, path));
    } catch (const std::exception& e) {
        kv::log::error(std::string("Customer page failed: ") + e.what());
        *env_.selectedPlan = -1;
        reply(errorPage(500, QStringLiteral("Something went wrong. Nothing was charged for this request.")));
    }
}

std::optional<Response> CustomerPages::route(const Request& request, const QString& path,
                                             const std::function<void(Response)>& reply, bool* deferred)
{
    const bool read = request.method == Request::Method::Get || request.method == Request::Method::Head;
    // Any path containing "/ppbuy" counts, not only "/ppbuy" itself.
    const bool pagePath = path == QLatin1String("/cashin") || path == QLatin1String("/cashinreload") ||
                          path == QLatin1String("/print") || path == QLatin1String("/terms") ||
                          path.contains(QLatin1String("/ppbuy")) || path == QLatin1String("/cardform");
    // Buying, printing and choosing a plan act: a HEAD (a prefetch, a link
    // checker) must not.
    const bool acts = path == QLatin1String("/print") || path.contains(QLatin1String("/ppbuy")) ||
                      path == QLatin1String("/cardform");
    // A page path with a method other than GET or HEAD gets 405. A HEAD to a page that acts gets
    // 405 with Allow: GET; for example, HEAD /terms is answered but HEAD /print is not.
    if (pagePath && (!read || (acts && request.method == Request::Method::Head))) {
        Response r = errorPage(405, QStringLiteral("Method not allowed."));
        r.allow = acts ? "GET" : "GET, HEAD";
        return r;
    }
    if (path == QLatin1String("/creditcard") && request.method != Request::Method::Post) {
        // Card data in a URL ends in histories and logs: the form posts.
        Response r = errorPage(405, QStringLiteral("Method not allowed."));
        r.allow = "POST";
        return r;
    }
    // Spending the credit, printing the ticket, choosing the plan a card is
    // charged for and charging it: only from these pages themselves.
    if ((acts || path == QLatin1String("/creditcard")) && !request.fromOwnPage) {
        kv::log::warning("Customer pages: a request to buy, print or pay that did not come from the terminal's "
                         "own page was refused");
        return errorPage(403, QStringLiteral("This request did not come from the terminal's page. "
                                             "Nothing was bought or charged."));
    }
    const QHash<QString, QString> query = ParseForm(request.query);
    tickets::TicketPrinting* printing = env_.printing;

    if (path == QLatin1String("/cashin")) {
        // The customer left the receipt: its ticket is not printed again.
        if (printing)
            printing->DropPrepared();
        return startPage();
    }
    if (path == QLatin1String("/cashinreload")) {
        if (printing)
            printing->DropPrepared();
        // The browser is cleared only outside stand-alone mode, and only when a callback is set.
        if (!*env_.standAlone && env_.clearBrowser)
            env_.clearBrowser();
        return startPage();
    }
    if (path == QLatin1String("/print")) {
        // Reprints the ticket prepared for the last receipt, then shows the plan list again.
        printPrepared(QStringLiteral("Ticket (reprint)"));
        return startPage();
    }
    if (path == QLatin1String("/terms")) {
        QFile f(env_.programFolder + QStringLiteral("Templates/TermsOfUse.txt"));
        QString terms;
        // Reads at most 1 MiB of terms; a missing file leaves the terms empty.
        if (f.open(QIODevice::ReadOnly))
            terms = QString::fromUtf8(f.read(1 << 20));
        return startPage(TermsHtml(terms), true);
    }
    if (path.contains(QLatin1String("/ppbuy"))) {
        // When buy gives no answer (no plan, not enough credit), the request falls through to
        // staticFile. "/ppbuy" then maps to www/ppbuy, which mimeType serves as HTML because it
        // has no suffix.
        if (std::optional<Response> r = buy(query))
            return r;
    }
    if (path == QLatin1String("/cardform")) {
        if (std::optional<Response> r = cardForm(query))
            return r;
    }
    if (path == QLatin1String("/creditcard")) {
        *deferred = true;
        // The card charge answers through reply itself, so handle must not reply again.
        creditCard(request, reply);
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<PlanListEntry> CustomerPages::readPlans(bool* connected)
{
    std::vector<PlanListEntry> plans;
    db::DbSession* session = env_.session;
    *connected = session && (session->DBConnected() || session->ConnectDB());
    if (!*connected)
        return plans;
    // A server that went away meanwhile, or a table it cannot read (locked
    // past the statement's time-out), is noticed by the collection: nothing
    // is sold or offered without the plans.
    if (!session->CollectPricePlans()) {
        kv::log::error("Price plans cannot be read: " + session->lastError().toStdString() +
                       "; the customer pages answer out of service");
        *connected = false;
        return plans;
    }
    *connected = session->DBConnected();
    for (const db::PricePlanEntry& p : session->pricePlanCollection()) {
        try {
            plans.push_back({p.id, p.description, kv::money::fromDouble(p.price)});
        } catch (const std::exception& e) {
            // One plan whose price is no amount (NaN, beyond what cents
            // hold) is left out; the others still sell.
            if (unreadablePrices_.insert(p.id).second)
                kv::log::error("Plan " + std::to_string(p.id) + " \"" + oneLine(p.description) +
                               "\" is left out of the plan list: its price is not a usable amount (" + e.what() + ")");
        }
    }
    return plans;
}

// Reads the whole plan list on every call. An unknown id, a plan with an unusable price, or no
// database all give nullopt.
std::optional<PlanListEntry> CustomerPages::findPlan(int id)
{
    bool connected = false;
    for (const PlanListEntry& p : readPlans(&connected))
        if (p.id == id)
            return p;
    return std::nullopt;
}

PageValues CustomerPages::pageValues()
{
    PageValues v;
    v.terms = readBool(env_.config, "global", "terms");
    v.coin = readBool(env_.config, "config", "coin");
    v.bill = readBool(env_.config, "config", "bill");
    v.printButton = readBool(env_.config, "ticket", "print-button");
    v.card = readBool(env_.config, "config", "card");
    v.location = readString(env_.config, "vendrikalo", "location");
    v.currency = env_.settings ? env_.settings->fields().currency : QString();
    v.cashCents = *env_.cashTotal;
    v.selectedPlan = *env_.selectedPlan;
    v.locale = env_.locale;
    return v;
}

Response CustomerPages::page(const QString& text, const PlanListEntry* shown)
{
    PageValues v = pageValues();
    // A plan passed in (a receipt or card form) overrides the stored choice. Otherwise the chosen
    // plan is looked up again, and an id no longer on sale shows no order.
    if (shown) {
        v.selectedPlan = int(shown->id);
        v.order = OrderPlan{shown->description, shown->priceCents};
    } else if (v.selectedPlan >= 0) {
        if (std::optional<PlanListEntry> plan = findPlan(v.selectedPlan))
            v.order = OrderPlan{plan->description, plan->priceCents};
    }
    Response r;
    r.body = FillPageTemplate(text, v).toUtf8();
    return r;
}

Response CustomerPages::startPage(const QString& termsReplacement, bool withTerms)
{
    bool connected = false;
    const std::vector<PlanListEntry> plans = readPlans(&connected);
    if (!connected)
        return outOfService();
    // A sale left unfinished by a stop is settled before the page shows the
    // credit.
    ResolveUnfinishedSale();
    const QString memoWB = env_.settings ? env_.settings->fields().paymentHome : QString();
    const QString currency = env_.settings ? env_.settings->fields().currency : QString();
    QString text = BuildPricePlanList(memoWB, plans, currency, env_.locale);
    // Only the terms page replaces %TERMS%; the marker is matched in any case.
    if (withTerms)
        text.replace(QStringLiteral("%TERMS%"), termsReplacement, Qt::CaseInsensitive);
    return page(text);
}

std::optional<Response> CustomerPages::buy(const QHash<QString, QString>& query)
{
    int selected = -1;
    // An unparsable "selected" leaves the stored choice as it was. A parsed one is stored even
    // when it cannot be bought, so the start page shows it as the order; a negative value clears
    // the choice.
    if (!ParseInteger(query.value(QStringLiteral("selected")), &selected))
        return std::nullopt;
    *env_.selectedPlan = selected;
    if (selected < 0)
        return std::nullopt;
    bool connected = false;
    std::optional<PlanListEntry> plan;
    for (const PlanListEntry& p : readPlans(&connected))
        if (p.id == selected)
            plan = p;
    if (!connected) {
        // Without the database nothing can be sold: the customer must not be
        // asked for more money.
        *env_.selectedPlan = -1;
        return outOfService();
    }
    if (plan && plan->priceCents <= 0) {
        // Whatever the database holds, a sale never gives credit or a free
        // ticket.
        kv::log::error("Sale refused: plan " + std::to_string(plan->id) + " has the price " +
                       kv::money::format(plan->priceCents) + ", not above zero");
        *env_.selectedPlan = -1;
        return errorPage(409, QStringLiteral("This plan cannot be sold. Please choose another one or ask the staff."));
    }
    // Compared in cents: no rounding can sell a plan for less than its price.
    if (!plan || plan->priceCents > *env_.cashTotal)
        return std::nullopt;
    if (!ResolveUnfinishedSale()) {
        // Until the last sale is settled its credit may still be counted:
        // it must not be spent twice.
        *env_.selectedPlan = -1;
        return outOfService();
    }
    // A cash sale has no price text and no card charge.
    return sellTicket(*plan, true, plan->priceCents, {});
}

Response CustomerPages::sellTicket(const PlanListEntry& plan, bool cash, int64_t priceCents, const QString& priceText,
                                  uint64_t charge)
{
    db::DbSession& session = *env_.session;
    TXMLConfig* config = env_.config;
    db::TicketSale sale;
    sale.selectedPlan = int(plan.id);
    sale.codeLength = config ? config->ReadInteger("ticket", "code-length", 0) : 0;
    sale.prefix = readString(config, "ticket", "prefix");
    sale.prefixAllowed = readBool(config, "ticket", "prefix-allowed");
    sale.appName = *env_.appName;
    sale.appId = *env_.appId;
    sale.priceCents = priceCents;
    // The marker path sits under the program folder. Once written, the marker is the record from
    // which a later ResolveUnfinishedSale finishes this sale.
    const SaleMarkerFile markerFile(saleMarkerPath());
    // The credit is captured before the sale: it is what the marker records and what a cash sale
    // spends.
    const int64_t cashBefore = *env_.cashTotal;
    // Recorded on disk before the commit, so a stop at any later instant
    // leaves what is needed to finish the sale at the next start.
    sale.beforeCommit = [&](qint64 accountId, const QString& code, qint64 invoiceId) {
        // The marker holds the account, code, invoice, payment kind, the credit before the sale
        // and the card charge id, which is all ResolveUnfinishedSale needs.
        const kv::WriteResult written = markerFile.write({accountId, code, invoiceId, cash, cashBefore, charge});
        if (!written)
            throw std::runtime_error("the sale cannot be recorded on disk: " + written.message);
        killPoint("before-commit");
    };
    try {
        // Checked again here, so a pending earlier marker turns into the 503 page instead of a
        // second sale on top of it.
        if (!ResolveUnfinishedSale())
            throw std::runtime_error("the sale before it is not settled yet");
        // The account, its companion rows and the invoice in one transaction.
        session.GenerateTicketAccount(sale);
    } catch (const std::exception& e) {
        kv::log::error(std::string("Ticket sale failed: ") + e.what());
        *env_.selectedPlan = -1;
        return errorPage(503, cash ? QStringLiteral("The ticket could not be sold. Your money is still credited: "
                                                    "please try again or ask the staff.")
                                   : QStringLiteral("Your card was charged but the ticket could not be made. "
                                                    "Please ask the staff."));
    }
    killPoint("after-commit");
    // Right after the commit, before printing: a cash sale spends the whole
    // credit (no change is given; the start page says so before BUY). The
    // total goes to disk with the sale that spent it.
    bool cashSaved = true;
    if (cash)
        cashSaved = spendCash(cashBefore, session.NewAccountID());
    else if (env_.sendCreditCard)
        env_.sendCreditCard(priceText);
    killPoint("after-cash");
    QString account = session.NewAccountCode();
    kv::log::info("Sale: ticket " + account.toStdString() + " (account " + std::to_string(session.NewAccountID()) +
                  ", invoice " + std::to_string(session.NewInvoiceID()) + "), plan " + std::to_string(plan.id) +
                  " \"" + oneLine(plan.description) + "\", price " + kv::money::format(priceCents) +
                  (cash ? ", paid in cash: cash total " + kv::money::format(cashBefore) + " before, " +
                              kv::money::format(*env_.cashTotal) + " after"
                        : std::string(", paid by card")));

    QString message;
    const bool autoPrint = readBool(config, "ticket", "auto-print");
    const SettingsFields* fields = env_.settings ? &env_.settings->fields() : nullptr;
    bool ticketKept = true;
    if (env_.printing) {
        const tickets::TicketTexts texts = ticketTexts(env_.settings);
        try {
            // With the spool the ticket is only prepared here; its job starts
            // off this thread, so the receipt never waits on the printer.
            const tickets::TicketPrinting::Outcome printed = env_.printing->PrintTicket(
                session.database(), session.NewAccountID(), session.NewAccountID(), session.NewInvoiceID(), texts,
                autoPrint && !env_.spool);
            // With the spool, the ticket counts as kept only when submit accepts it. Without the
            // spool, a direct print that failed puts kNotPrinted on the receipt.
            if (autoPrint && env_.spool && env_.printing->hasPrepared())
                ticketKept = env_.spool->submit(session.NewAccountID(), env_.printing->preparedPdf(),
                                                env_.printing->reportPrinter(), QStringLiteral("Ticket"));
            else if (autoPrint && !printed.printed)
                message = QString::fromLatin1(kNotPrinted);
            // A non-empty ReceiptAccount from printing replaces the code shown on the receipt.
            if (!env_.printing->ReceiptAccount().isEmpty())
                account = env_.printing->ReceiptAccount();
        } catch (const std::exception& e) {
            kv::log::error(std::string("Ticket not prepared: ") + e.what());
            message = QString::fromLatin1(kNotPrinted);
        }
    } else if (autoPrint) {
        message = QString::fromLatin1(kNotPrinted);
    }
    // The sale is finished once its total and its ticket are on disk (the
    // receipt below shows the code); otherwise its marker stays and the
    // next page or sale settles it.
    if (cashSaved && ticketKept)
        markerFile.remove();
    else
        kv::log::error("Sale of ticket " + session.NewAccountCode().toStdString() + ": " +
                       (cashSaved ? "its ticket" : "the cash total") +
                       " is not on disk; the sale is settled again before the next one");

    bool found = false;
    QString receipt = readWww("receipt.htm", &found);
    // The built-in receipt is used only when www/receipt.htm cannot be opened.
    if (!found)
        receipt = QString::fromLatin1(kBuiltInReceipt);
    ReceiptValues rv;
    if (fields) {
        rv.title = fields->receiptTitle;
        rv.header = fields->receiptHeader;
        rv.footer = fields->receiptFooter;
        rv.currency = fields->currency;
    }
    rv.now = env_.now();
    rv.planDescription = plan.description;
    rv.account = account;
    // Anything other than exactly "False", the empty string included, counts as unlimited.
    rv.unlimitedTime = session.GetPricePlanField(QStringLiteral("UnlimitedTime"), int(plan.id)) != QLatin1String("False");
    // Clamped into int32: 3600 stays 3600, and a value beyond 2147483647 becomes INT32_MAX.
    rv.timeSeconds = qint32(std::clamp<qint64>(integerOf(session.GetPricePlanField(QStringLiteral("Time"), int(plan.id)), env_.locale), INT32_MIN, INT32_MAX));
    rv.unlimitedQuota = session.GetPricePlanField(QStringLiteral("UnlimitedQuota"), int(plan.id)) != QLatin1String("False");
    rv.quotaBytes = integerOf(session.GetPricePlanField(QStringLiteral("Quota"), int(plan.id)), env_.locale);
    rv.priceCents = plan.priceCents;
    rv.message = message;
    rv.locale = env_.locale;
    // The sold plan is passed in so the receipt shows its order. The choice is cleared only after
    // the page is built, since building reads it.
    Response r = page(FillReceiptTemplate(receipt, rv), &plan);
    *env_.selectedPlan = -1;
    return r;
}

std::optional<Response> CustomerPages::cardForm(const QHash<QString, QString>& query)
{
    int selected = -1;
    if (!ParseInteger(query.value(QStringLiteral("selected")), &selected))
        return std::nullopt;
    *env_.selectedPlan = selected;
    // Only -1 clears the choice without an answer. Any other id not on sale, for example -2, gets
    // 404.
    if (selected == -1)
        return std::nullopt;
    const std::optional<PlanListEntry> plan = findPlan(selected);
    if (!plan)
        return errorPage(404, QStringLiteral("This plan is not on sale. Please choose another one."));
    return cardFormPage(*plan, {});
}

Response CustomerPages::cardFormPage(const PlanListEntry& plan, const QString& message)
{
    bool found = false;
    QString text = readWww("CreditCard.htm", &found);
    if (!found)
        return errorPage(404, QStringLiteral("Card payment is not available."));
    // The form names its plan and the price it shows, with a token good for
    // one charge: what is charged is what this page showed, whatever the
    // browser's Back button or another browser did since.
    const QDateTime now = env_.now();
    // Forms older than an hour go first, then the oldest until fewer than 64 remain, so the new
    // token keeps the count at 64 or less.
    for (auto it = cardForms_.begin(); it != cardForms_.end();)
        it = it->second.issued.secsTo(now) > kCardFormLifetimeSeconds ? cardForms_.erase(it) : std::next(it);
    while (cardForms_.size() >= kCardFormsKept) {
        auto oldest = std::min_element(cardForms_.begin(), cardForms_.end(), [](const auto& a, const auto& b) {
            return a.second.issued < b.second.issued;
        });
        cardForms_.erase(oldest);
    }
    QByteArray random(16, '\0');
    // Four 32-bit values fill the 16 bytes, which become a 32-character hex token.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), 4);
    const QString token = QString::fromLatin1(random.toHex());
    cardForms_[token] = {plan.id, plan.priceCents, now};

    const int gateways = env_.card ? env_.card->gatewayCount() : 0;
    text.replace(QStringLiteral("%PAYGATEWAY%"), QString::number(gateways), Qt::CaseInsensitive);
    // The price goes in as cents; the form posts it back, and it must match exactly.
    text.replace(QStringLiteral("%FORMPRICE%"), QString::number(plan.priceCents), Qt::CaseSensitive);
    text.replace(QStringLiteral("%FORMTOKEN%"), token, Qt::CaseSensitive);
    text.replace(QStringLiteral("%MESSAGE%"), HtmlEscape(message), Qt::CaseSensitive);
    return page(text, &plan);
}

// Checks in order: a resend of a running charge joins its waiters; with cards off the start page
// is shown; an unknown token gets 409; a plan or price mismatch drops the token with 409; a price
// not above zero is refused; with no card service the form is shown again; an unsettled sale means
// out of service. Only then is the token spent and the charge started.
void CustomerPages::creditCard(const Request& request, const std::function<void(Response)>& reply)
{
    const QHash<QString, QString> form = ParseForm(request.body);
    const QString token = form.value(QStringLiteral("formtoken"));
    // An empty token never joins a running charge.
    if (auto running = cardCharges_.find(token); !token.isEmpty() && running != cardCharges_.end()) {
        // Sent again (a double click, a reload) while its charge runs: this
        // request gets the same answer; the card is not charged again.
        kv::log::info("Card form sent again while its charge runs: it gets that charge's answer");
        running->second->push_back(reply);
        return;
    }
    if (!env_.session || !readBool(env_.config, "config", "card")) {
        // Cards are off: nothing to charge.
        reply(startPage());
        return;
    }
    const auto issued = cardForms_.find(token);
    if (token.isEmpty() || issued == cardForms_.end()) {
        kv::log::info("Card form refused: it was sent already, has expired or was never handed out");
        reply(errorPage(409, QStringLiteral("This payment form was sent already or has expired. Nothing was "
                                            "charged for it: please choose your plan again.")));
        return;
    }
    const CardFormIssued shown = issued->second;
    int formPlan = -1;
    qint64 formPrice = -1;
    bool priceOk = false;
    formPrice = form.value(QStringLiteral("price")).toLongLong(&priceOk);
    // The posted plan and price must equal those recorded for the token, and the current price
    // must still equal them. For example, a form shown at 400 cents for a plan now priced 450 is
    // refused and its token dropped.
    const bool formMatches = ParseInteger(form.value(QStringLiteral("plan")), &formPlan) && formPlan == shown.planId &&
                             priceOk && formPrice == shown.priceCents;
    const std::optional<PlanListEntry> plan = findPlan(int(shown.planId));
    if (!formMatches || !plan || plan->priceCents != shown.priceCents) {
        cardForms_.erase(issued);
        kv::log::warning("Card form for plan " + std::to_string(shown.planId) + " at " +
                         kv::money::format(shown.priceCents) + " refused: " +
                         (!formMatches ? "the form does not name that plan and price"
                          : !plan      ? "the plan is no longer on sale"
                                       : "its price is now " + kv::money::format(plan->priceCents)));
        reply(errorPage(409, QStringLiteral("This plan or its price changed since the form was shown. Nothing was "
                                            "charged: please choose your plan again.")));
        return;
    }
    if (plan->priceCents <= 0) {
        kv::log::error("Card sale refused: plan " + std::to_string(plan->id) + " has the price " +
                       kv::money::format(plan->priceCents) + ", not above zero");
        *env_.selectedPlan = -1;
        reply(errorPage(409, QStringLiteral("This plan cannot be sold. Please choose another one or ask the staff.")));
        return;
    }
    if (!env_.card) {
        // cardFormPage hands out a fresh token; the posted one stays recorded until it expires or
        // is pushed out.
        reply(cardFormPage(*plan, QString::fromLatin1(kCardRefusedText)));
        return;
    }
    if (!ResolveUnfinishedSale()) {
        // Nothing is charged while the last sale is not settled.
        *env_.selectedPlan = -1;
        reply(outOfService());
        return;
    }
    // The form is spent: whatever this charge gives, it is not charged again.
    cardForms_.erase(token);
    cardCharges_[token] = std::make_shared<std::vector<std::function<void(Response)>>>(1, reply);
    chargeCard(*plan, form, token);
}

void CustomerPages::chargeCard(const PlanListEntry& plan, const QHash<QString, QString>& form, const QString& token)
{
    CardPayment payment;
    payment.planId = int(plan.id);
    payment.priceCents = plan.priceCents;
    payment.priceText = env_.session->GetPricePlanField(QStringLiteral("Price"), int(plan.id));
    payment.description = plan.description;
    const auto v = [&form](const char* name) { return form.value(QString::fromLatin1(name)); };
    payment.firstName = v("firstname");
    payment.lastName = v("lastname");
    payment.street = v("street");
    payment.city = v("city");
    payment.postal = v("postal");
    payment.country = v("country");
    payment.state = v("state");
    payment.phone = v("phone");
    payment.email = v("email");
    int type = 0;
    // A card type that does not parse stays 0.
    ParseInteger(v("cctype"), &type);
    payment.cardType = type;
    payment.cardNumber = v("ccnumber");
    payment.month = v("ccmonth");
    payment.year = v("ccyear");
    payment.code = v("cccode");
    CardCharge* card = env_.card;
    const PlanListEntry sold = plan;
    const QString priceText = payment.priceText;
    // The callback captures this, so these pages must outlive any charge still running.
    card->charge(payment, [this, sold, priceText, token, card](CardOutcome outcome, uint64_t charge) {
        const auto waiting = cardCharges_.find(token);
        if (waiting == cardCharges_.end())
            return;   // answered already
        // The shared waiting list is kept before the entry is erased, so every queued reply still
        // gets the answer.
        const auto waiters = waiting->second;
        cardCharges_.erase(waiting);
        Response answer = errorPage(500, QStringLiteral("Something went wrong. Please ask the staff."));
        try {
            switch (outcome) {
            case CardOutcome::Charged: {
                answer = sellTicket(sold, false, sold.priceCents, priceText, charge);
                // Only a 200 answer counts as a ticket made. The charge is then reported as sold
                // with its code and invoice, or otherwise as paid and not sold.
                const bool ticket = answer.status == 200;
                card->saleEnded(charge, ticket, ticket ? env_.session->NewAccountCode() : QString(),
                                ticket ? env_.session->NewInvoiceID() : 0);
                break;
            }
            case CardOutcome::GatewayNotFound:
                // A missing gateway or a refused card shows a new form with a fresh token, so the
                // customer can try again.
                answer = cardFormPage(sold, QString::fromLatin1(kGatewayNotFoundText));
                break;
            case CardOutcome::Refused:
                answer = cardFormPage(sold, QString::fromLatin1(kCardRefusedText));
                break;
            case CardOutcome::Unknown:
                *env_.selectedPlan = -1;
                answer = errorPage(502, QString::fromLatin1(kCardUnknownText));
                break;
            }
        } catch (const std::exception& e) {
            // The generic 500 answer stands. A card that was charged is still reported to the
            // journal as paid and not sold.
            kv::log::error(std::string("Card sale failed: ") + e.what());
            if (outcome == CardOutcome::Charged)
                card->saleEnded(charge, false, QString(), 0);
        }
        for (const auto& reply : *waiters)
            reply(answer);
    });
    // The card data lives no longer than the charge call.
    payment.cardNumber.fill(u'0');
    payment.code.fill(u'0');
}

QString CustomerPages::readWww(const char* name, bool* found)
{
    QFile f(env_.programFolder + QStringLiteral("www/") + QString::fromLatin1(name));
    const bool ok = f.open(QIODevice::ReadOnly);
    if (found)
        *found = ok;
    // At most kMaxStaticFile bytes are read. An unopenable file gives an empty string, and found
    // tells the two cases apart.
    return ok ? QString::fromUtf8(f.read(kMaxStaticFile)) : QString();
}

Response CustomerPages::staticFile(const Request& request, const QString& path)
{
    if (request.method != Request::Method::Get && request.method != Request::Method::Head) {
        Response r = errorPage(405, QStringLiteral("Method not allowed."));
        r.allow = "GET, HEAD";
        return r;
    }
    const QString root = QDir(env_.programFolder + QStringLiteral("www")).canonicalPath();
    if (root.isEmpty() || !path.startsWith(u'/'))
        return errorPage(404, QStringLiteral("Not found."));
    // "/" maps to index.html. Other paths lose their leading slash, and the rest is resolved
    // against the canonical www folder.
    const QString relative = path == QLatin1String("/") ? QStringLiteral("index.html") : path.mid(1);
    // Both the cleaned name and the file it reaches (links followed) must lie
    // inside www.
    const QString cleaned = QDir::cleanPath(root + u'/' + relative);
    // Comparing with root plus '/' keeps a sibling folder such as "www2" from passing a plain
    // prefix test. For example, "/../x" cleans to a path outside root and gets 404.
    if (!cleaned.startsWith(root + u'/'))
        return errorPage(404, QStringLiteral("Not found."));
    QFileInfo info(cleaned);
    // A directory is served through its index.html.
    if (info.isDir())
        info.setFile(cleaned + QStringLiteral("/index.html"));
    const QString real = info.canonicalFilePath();
    // The canonical path follows links, so a link inside www pointing outside it gets 404, as do
    // missing files and non-files.
    if (real.isEmpty() || !real.startsWith(root + u'/') || !QFileInfo(real).isFile())
        return errorPage(404, QStringLiteral("Not found."));
    QFile f(real);
    // A file over 16 MiB is answered as not found instead of being sent.
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxStaticFile)
        return errorPage(404, QStringLiteral("Not found."));
    Response r;
    r.contentType = mimeType(real);
    r.body = f.readAll();
    return r;
}

void CustomerPages::printPrepared(const QString& title)
{
    tickets::TicketPrinting* printing = env_.printing;
    if (!printing)
        return;
    // Without the spool the prepared ticket is printed directly and then dropped. With the spool
    // it is taken for reprint and submitted, and an empty PDF (nothing prepared) submits nothing.
    if (!env_.spool) {
        printing->PrintPrepared();
        printing->DropPrepared();
        return;
    }
    const qint64 accountId = printing->preparedAccountId();
    const QByteArray pdf = printing->TakePreparedForReprint();
    if (!pdf.isEmpty())
        env_.spool->submit(accountId, pdf, printing->reportPrinter(), title);
}

bool CustomerPages::ResolveUnfinishedSale()
{
    const SaleMarkerFile file(saleMarkerPath());
    const std::optional<SaleMarker> marker = file.read();
    // With no readable marker, the result is true only when no marker file exists. An unreadable
    // marker file blocks every sale until it is dealt with.
    if (!marker)
        return !QFile::exists(file.path());
    const std::string sale = "ticket " + oneLine(marker->code) + " (account " + std::to_string(marker->accountId) +
                             ", invoice " + std::to_string(marker->invoiceId) + ")";
    bool committed = false;
    try {
        if (!env_.session)
            throw std::runtime_error("no database");
        committed = env_.session->AccountCommitted(marker->accountId, marker->code);
    } catch (const std::exception& e) {
        kv::log::error("The sale of " + sale + " was left unfinished and waits for the database (" + e.what() +
                       "); nothing is sold meanwhile");
        return false;
    }
    // A card sale's charge gets its real outcome in the payment journal:
    // sold when the sale committed, else paid and not sold.
    const auto settleCharge = [&] {
        if (marker->charge && env_.card)
            env_.card->saleEnded(marker->charge, committed, committed ? marker->code : QString(),
                                 committed ? marker->invoiceId : 0);
    };
    // Cash is spent only after the commit, so a sale that never committed leaves the credit as it
    // was, and removing the marker settles it.
    if (!committed) {
        kv::log::info("The sale of " + sale + " did not commit before the terminal stopped: nothing was sold" +
                      (marker->cash ? ", the cash credit stays" : ""));
        settleCharge();
        return file.remove();
    }
    // The ticket already counts as held when this run reprinted it or the spool still has it, so
    // ResolveSale does not print it again.
    const bool ticketHeld =
        reprinted_ == marker->accountId || (env_.spool && env_.spool->holds(marker->accountId));
    const SaleResolution r = ResolveSale(*marker, committed, lastCashSale(), *env_.cashTotal, ticketHeld);
    std::string done = "the sale of " + sale + " committed before the terminal stopped";
    if (marker->cash) {
        const int64_t now = *env_.cashTotal;
        // Written also when the cash was taken already: the total and its
        // sale are then surely on disk before the marker goes.
        if (!spendCash(now - r.cashTotal.value_or(now), marker->accountId)) {
            kv::log::error("The sale of " + sale + " is not settled: the cash total cannot be written");
            return false;
        }
        done += r.cashTotal ? "; its " + kv::money::format(marker->cashBefore) + " taken off the cash total (" +
                                  kv::money::format(now) + " before, " + kv::money::format(*r.cashTotal) + " after)"
                            : "; its cash of " + kv::money::format(marker->cashBefore) +
                                  " was taken already (cash total " + kv::money::format(now) + ")";
    }
    if (r.printAgain) {
        // A ticket that cannot be prepared keeps the marker, so the next page or sale tries again.
        if (!printUnfinished(marker->accountId, marker->invoiceId, marker->code))
            return false;
        reprinted_ = marker->accountId;
        done += "; its ticket was never printed: printing it now";
    }
    kv::log::info("Unfinished sale settled: " + done);
    settleCharge();
    // The marker goes last, and the result is whether removing it worked.
    return file.remove();
}

bool CustomerPages::printUnfinished(qint64 accountId, qint64 invoiceId, const QString& code)
{
    tickets::TicketPrinting* printing = env_.printing;
    // With no printer configured, the sale is logged and counted as settled instead of blocking
    // every later sale.
    if (!printing) {
        kv::log::error("Ticket " + oneLine(code) + " was sold but neither shown nor printed, and no printer is set up");
        return true;
    }
    try {
        printing->PrintTicket(env_.session->database(), accountId, accountId, invoiceId, ticketTexts(env_.settings),
                              !env_.spool);
        if (env_.spool && printing->hasPrepared())
            env_.spool->submit(accountId, printing->preparedPdf(), printing->reportPrinter(),
                               QStringLiteral("Ticket (not printed before)"));
    } catch (const std::exception& e) {
        kv::log::error("Ticket " + oneLine(code) + " of an unfinished sale cannot be prepared (" + e.what() +
                       "); tried again later");
        printing->DropPrepared();
        return false;
    }
    // Not the current customer's ticket: never reprinted from the receipt page.
    printing->DropPrepared();
    return true;
}

// Three paths: the spendCash callback, else setCashTotal with a total floored at zero, else the
// in-memory total together with lastSale_. For example, a credit of 500 with 700 spent becomes 0.
bool CustomerPages::spendCash(int64_t spent, qint64 sale)
{
    if (env_.spendCash)
        return env_.spendCash(spent, sale);
    const int64_t total = std::max<int64_t>(0, *env_.cashTotal - spent);
    if (env_.setCashTotal)
        return env_.setCashTotal(total, sale);
    *env_.cashTotal = total;
    lastSale_ = sale;
    return true;
}

qint64 CustomerPages::lastCashSale() const
{
    // The id of the last sale that spent cash, taken from the callback when one is set and
    // otherwise from memory.
    return env_.lastCashSale ? env_.lastCashSale() : lastSale_;
}

QString CustomerPages::saleMarkerPath() const
{
    return SaleMarkerPath(env_.programFolder);
}

Response CustomerPages::outOfService()
{
    // The credit stays where it is; nothing on this page asks for money.
    const QString currency = env_.settings ? env_.settings->fields().currency : QString();
    // The message shows the currency followed by the formatted credit, and the status 503 marks
    // the page as out of service.
    return errorPage(503, QStringLiteral("This terminal is temporarily out of service. Your credit of %1 is kept.")
                              .arg(currency + FormatAmount(*env_.cashTotal, env_.locale)));
}

Response CustomerPages::errorPage(int status, const QString& message)
{
    Response r;
    r.status = status;
    // The message is HTML-escaped, and the Back link always leads to /cashin.
    r.body = QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Kiosk</title>"
                            "<link rel=\"stylesheet\" href=\"/style.css\"></head><body class=\"message\">"
                            "<main class=\"card\"><p>%1</p><p><a class=\"Button\" href=\"/cashin\">Back</a></p>"
                            "</main></body></html>")
                 .arg(HtmlEscape(message))
                 .toUtf8();
    return r;
}

} // namespace kiostar::customer
