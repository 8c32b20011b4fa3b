/*
 * Fills the customer pages' HTML templates by replacing "%NAME%" placeholders with fixed markup or
 * with data values. BuildPricePlanList builds the start page's plan list, FillPageTemplate fills
 * the placeholders every page has, and FillReceiptTemplate fills those of the receipt; each is a
 * pure function over values the caller gathers. The order of the replacements matters, because
 * some inserted markup carries placeholders of its own (%SUM%, %BUY%) that a later step fills.
 * Data goes through HtmlEscape, "%" included, so it can never be read as a placeholder by a later
 * step. Amounts stay integer cents until FormatAmount writes them.
 */
#include "kiostar/customer/page_fill.h"

#include "kiostar/customer/form.h"
#include "kiostar/priceplans/price_plan.h"

#include <cstdlib>

namespace kiostar::customer {

namespace {

// Each line is escaped on its own and the lines are joined with "<br>", so ["Shop", "A & B"] gives
// "Shop<br>" followed by the second line with its "&" escaped; an empty list gives an empty
// string.
QString lines(const QStringList& text)
{
    QStringList escaped;
    for (const QString& line : text)
        escaped << HtmlEscape(line);
    return escaped.join(QStringLiteral("<br>"));
}

// Whole units, halves to the even unit (12.50 -> 12, 13.50 -> 14).
int64_t wholeUnitsHalfEven(int64_t cents)
{
    // Integer division truncates toward zero, so negative cents leave a negative rest; the branch
    // borrows one unit to bring the rest into 0..99: -150 gives units -1 and rest -50, which
    // become -2 and 50.
    int64_t units = cents / 100;
    int64_t rest = cents % 100;
    if (rest < 0) {
        rest += 100;
        --units;
    }
    // A rest above 50 rounds up; exactly 50 rounds up only from an odd unit. 1250 gives 12, 1350
    // gives 14, and -150 (units -2, which is even) stays -2.
    if (rest > 50 || (rest == 50 && (units % 2 != 0)))
        ++units;
    return units;
}

} // namespace

QString FormatAmount(int64_t cents, const QLocale& locale)
{
    const bool negative = cents < 0;
    // The magnitude is taken in unsigned arithmetic so the most negative int64 has no overflow.
    // 1250 gives "12" + point + "50", 5 gives "0" + point + "05", and -5 gives the locale's minus
    // sign before "0.05".
    const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(cents) : uint64_t(cents);
    QString text = QString::number(magnitude / 100) + locale.decimalPoint() +
                   QStringLiteral("%1").arg(magnitude % 100, 2, 10, QLatin1Char('0'));
    return negative ? locale.negativeSign() + text : text;
}

QString BuildPricePlanList(const QString& startPage, const std::vector<PlanListEntry>& plans, const QString& currency,
                           const QLocale& locale)
{
    QString list;
    // One div per plan, its id the plan id, e.g. "Two hours ($12.50)" with a "." locale; an empty
    // vector leaves the list empty.
    for (const PlanListEntry& plan : plans)
        list += QStringLiteral("<div id=\"%1\" class=\"xlink\">%2 (%3%4)</div>")
                    .arg(QString::number(plan.id), HtmlEscape(plan.description), HtmlEscape(currency),
                         FormatAmount(plan.priceCents, locale));
    QString page = startPage;
    // %HEIGHT% is replaced before the list goes in, so the list text is never scanned for it;
    // three plans give height="129px".
    page.replace(QStringLiteral("%HEIGHT%"), QStringLiteral("height=\"%1px\"").arg(qint64(plans.size()) * 43),
                 Qt::CaseInsensitive);
    page.replace(QStringLiteral("%PRICEPLAN%"), list, Qt::CaseInsensitive);
    return page;
}

QString TermsHtml(const QString& termsText)
{
    QString escaped = HtmlEscape(termsText);
    // Escaping comes first so that the inserted "</br>" is not escaped; only "\r\n" pairs are
    // converted, and a lone "\n" stays.
    escaped.replace(QStringLiteral("\r\n"), QStringLiteral("</br>"));
    return escaped;
}

QString FillPageTemplate(QString text, const PageValues& v)
{
    const Qt::CaseSensitivity any = Qt::CaseInsensitive;
    text.replace(QStringLiteral("%TERMS%"),
                 v.terms ? QStringLiteral("<div id=\"text-small\" align=\"center\"><a href=\"/terms\">Terms of use</a></div>")
                         : QString(),
                 any);
    const bool cash = v.coin || v.bill;
    // These insert markup holding %SUM% and %BUY%, which is why %BUY% and %SUM% are replaced after
    // them.
    text.replace(QStringLiteral("%CASHINPUT%"),
                 cash ? QStringLiteral("<div id=\"buy-display\" align=\"center\"><b>%SUM%</b></div>") : QString(), any);
    text.replace(QStringLiteral("%COIN_BILL%"),
                 cash ? QStringLiteral("<button class=\"Button\" onclick=\"Overlay(1);\">%BUY%</button>") : QString(),
                 any);
    // %PRINT% alone is matched with exact letter case.
    text.replace(QStringLiteral("%PRINT%"),
                 v.printButton ? QStringLiteral("<button class=\"Button\" onclick=\"window.location='/print'\">Print</button>")
                               : QString(),
                 Qt::CaseSensitive);
    text.replace(QStringLiteral("%CREDITCARD%"),
                 v.card ? QStringLiteral("<button class=\"Button\" onclick=\"Overlay(2);\">Credit Card</button>")
                        : QString(),
                 any);
    text.replace(QStringLiteral("%PLANID%"), QString::number(v.selectedPlan), any);
    // %MONEY% shows whole units only, rounded half to even: 1350 cents shows "14".
    text.replace(QStringLiteral("%MONEY%"), QString::number(wholeUnitsHalfEven(v.cashCents)), any);
    text.replace(QStringLiteral("%LOCATIONNAME%"), HtmlEscape(v.location), any);
    text.replace(QStringLiteral("%BUY_TICKET%"), QStringLiteral("Buy ticket"), any);
    text.replace(QStringLiteral("%VENDING_TEXT%"), QStringLiteral("Simple as 1,2,3"), any);
    text.replace(QStringLiteral("%MACHINE%"), QStringLiteral("Choose price plan"), any);
    text.replace(QStringLiteral("%AMOUNT%"), QStringLiteral("put the coins for wanted amount of credit"), any);
    text.replace(QStringLiteral("%BUY_BUTTON%"), QStringLiteral("click Buy button"), any);
    text.replace(QStringLiteral("%BUY%"), QStringLiteral("BUY"), any);
    // Without a selected plan and its order, %ORDERDETAILS% stays in the page untouched.
    if (v.selectedPlan >= 0 && v.order)
        text.replace(QStringLiteral("%ORDERDETAILS%"),
                     HtmlEscape(v.order->description) + QStringLiteral("<br>") + HtmlEscape(v.currency) +
                         FormatAmount(v.order->priceCents, v.locale),
                     any);
    // Replaced last, so it also fills the %SUM% that %CASHINPUT% inserted.
    text.replace(QStringLiteral("%SUM%"), HtmlEscape(v.currency) + FormatAmount(v.cashCents, v.locale), any);
    return text;
}

QString FillReceiptTemplate(QString text, const ReceiptValues& v)
{
    const Qt::CaseSensitivity exact = Qt::CaseSensitive;
    // The same price text fills both %SUBTOTAL% and %TOTAL%, and %TAX% is always a zero amount.
    const QString price = HtmlEscape(v.currency) + FormatAmount(v.priceCents, v.locale);
    text.replace(QStringLiteral("%QUORLENNAME%"), HtmlEscape(v.title), exact);
    text.replace(QStringLiteral("%HEADER%"), lines(v.header), exact);
    // The date is in the locale's short format and the time in its long format, in local time,
    // joined by a blank.
    const QDateTime local = v.now.toLocalTime();
    text.replace(QStringLiteral("%DATETIME%"),
                 HtmlEscape(v.locale.toString(local.date(), QLocale::ShortFormat) + u' ' +
                            v.locale.toString(local.time(), QLocale::LongFormat)),
                 exact);
    text.replace(QStringLiteral("%PRICEPLAN%"), HtmlEscape(v.planDescription), exact);
    text.replace(QStringLiteral("%USERNAME%"), HtmlEscape(v.account), exact);
    // Either unlimited flag shows "Unlimited" in place of the formatted value.
    text.replace(QStringLiteral("%TIME%"),
                 v.unlimitedTime ? QStringLiteral("Unlimited") : HtmlEscape(priceplans::FormatMinutes(v.timeSeconds, v.locale)),
                 exact);
    text.replace(QStringLiteral("%QUOTA%"),
                 v.unlimitedQuota ? QStringLiteral("Unlimited") : HtmlEscape(priceplans::FormatBytes(v.quotaBytes, v.locale)),
                 exact);
    text.replace(QStringLiteral("%TAX%"), HtmlEscape(v.currency) + FormatAmount(0, v.locale), exact);
    text.replace(QStringLiteral("%FOOTER%"), lines(v.footer), exact);
    text.replace(QStringLiteral("%MESSAGE%"), HtmlEscape(v.message), exact);
    text.replace(QStringLiteral("%SUBTOTAL%"), price, exact);
    text.replace(QStringLiteral("%TOTAL%"), price, exact);
    return text;
}

} // namespace kiostar::customer
