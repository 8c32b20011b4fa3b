#pragma once
// The page templates of the customer pages: the plan list of the start page
// (BuildPricePlanList), the placeholders every page gets (FillPageTemplate)
// and those of the receipt (FillReceiptTemplate). Pure functions over the
// values they need, so they are tested without a server or a database.
// Every text that comes from data (plan descriptions, location, ticket
// texts, codes) is HTML-escaped, "%" included, before it enters a page.

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace kiostar::customer {

struct PlanListEntry {
    qint64 id = 0;
    QString description;
    int64_t priceCents = 0;
};

/// The plan of the order, for "%ORDERDETAILS%".
struct OrderPlan {
    QString description;
    int64_t priceCents = 0;
};

/// What FillPageTemplate reads (the settings at the time of the request).
struct PageValues {
    bool terms = false;        ///< global/terms
    bool coin = false;         ///< config/coin
    bool bill = false;         ///< config/bill
    bool printButton = false;  ///< ticket/print-button
    bool card = false;         ///< config/card
    QString location;          ///< vendrikalo/location
    QString currency;          ///< the currency text
    int64_t cashCents = 0;     ///< CashTotal
    int selectedPlan = -1;     ///< SelectedPlan
    std::optional<OrderPlan> order;  ///< the selected plan, when it exists
    QLocale locale = QLocale::system();
};

/// An amount with two decimals and the locale's decimal separator.
QString FormatAmount(int64_t cents, const QLocale& locale);

/// The start page @p startPage with "%HEIGHT%" (43 px per plan) and
/// "%PRICEPLAN%" (one <div id="ID" class="xlink"> per plan) filled.
QString BuildPricePlanList(const QString& startPage, const std::vector<PlanListEntry>& plans, const QString& currency,
                           const QLocale& locale);

/// Replaces the page placeholders, in their fixed order.
QString FillPageTemplate(QString text, const PageValues& values);

/// "%TERMS%" of the terms page: the terms text, escaped, line breaks as "</br>".
QString TermsHtml(const QString& termsText);

struct ReceiptValues {
    QString title;                 ///< Edit_ReceiptTitle
    QStringList header;            ///< Memo_ReceiptHeader
    QStringList footer;            ///< Memo_ReceiptFooter
    QDateTime now;
    QString planDescription;
    QString account;               ///< the new account's code
    bool unlimitedTime = false;
    qint32 timeSeconds = 0;
    bool unlimitedQuota = false;
    qint64 quotaBytes = 0;
    int64_t priceCents = 0;
    QString currency;
    QString message;               ///< what the customer must know (a failed print); empty normally
    QLocale locale = QLocale::system();
};

/// Replaces the receipt placeholders (exact letter case), in their fixed order.
QString FillReceiptTemplate(QString text, const ReceiptValues& values);

} // namespace kiostar::customer
