// Form decoding, escaping and the placeholders of the page templates.

#include "kiostar/customer/form.h"
#include "kiostar/customer/page_fill.h"

#include <gtest/gtest.h>

using namespace kiostar::customer;

namespace {

// Short alias so the case tables stay narrow.
QString fill(const QString& text, const PageValues& v)
{
    return FillPageTemplate(text, v);
}

} // namespace

TEST(Form, DecodesPlusAsBlankPercentBytesAndKeepsTheFirstValue)
{
    const struct {
        const char* in;
        const char* out;
    } components[] = {
        {"Anna+Maria", "Anna Maria"}, {"a%2Bb", "a+b"},          {"100%25", "100%"},
        {"%zz%4", "%zz%4"},           {"caf%C3%A9", "café"},     {"%3Cb%3E", "<b>"},
        {"", ""},                     {"+%20+", "   "},
    };
    // Each pair shows one rule. + becomes a blank, %2B stays a literal plus, and malformed escapes
    // such as %zz or a trailing %4 pass through unchanged. Multi-byte escapes decode as UTF-8, so
    // caf%C3%A9 gives café.
    for (const auto& c : components)
        EXPECT_EQ(DecodeFormComponent(c.in).toStdString(), c.out) << c.in;

    // The query has a repeated name, an empty pair between &&, a pair with no name, and a name
    // with no '='.
    const QHash<QString, QString> form = ParseForm("selected=3&selected=4&&=x&name=J+Doe&flag");
    // With duplicates the first value wins, so 3 rather than 4.
    EXPECT_EQ(form.value("selected"), "3");
    EXPECT_EQ(form.value("name"), "J Doe");
    // A bare name with no '=' still counts as present.
    EXPECT_TRUE(form.contains("flag"));
    // The pair "=x" has an empty name and is dropped.
    EXPECT_FALSE(form.contains(""));

    QString path;
    // In paths + stays literal, but %2e%2e decodes to "..", so dot segments may appear only after
    // decoding.
    EXPECT_TRUE(DecodePath("/a+b/%2e%2e/x", &path));
    EXPECT_EQ(path, "/a+b/../x");
    // A decoded NUL byte rejects the whole path.
    EXPECT_FALSE(DecodePath("/a%00b", &path));
    // Bytes that are not valid UTF-8 reject the path.
    EXPECT_FALSE(DecodePath("/%ff%fe", &path));
}

TEST(Form, IntegersAreWholeDecimalNumbersOnly)
{
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {{"3", true, 3},     {"-1", true, -1},  {"+7", true, 7},     {"", false, 0},
                 {"1.0", false, 0},  {"abc", false, 0}, {"1e2", false, 0},   {" 1", false, 0},
                 {"99999999999", false, 0}, {"0x10", false, 0}};
    // Only an optional sign followed by decimal digits that fit in an int is accepted. Leading
    // blanks, a decimal point, an exponent, a 0x prefix and 99999999999 (beyond int range) all
    // fail.
    for (const auto& c : cases) {
        int v = 0;
        EXPECT_EQ(ParseInteger(QString::fromLatin1(c.text), &v), c.ok) << c.text;
        // The value is compared only when parsing succeeds.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(Escape, DataCannotFormMarkupOrPlaceholders)
{
    // % becomes &#37;, so inserted data can never form a %NAME% placeholder when a later template
    // pass runs; both quote kinds are escaped as well.
    EXPECT_EQ(HtmlEscape("<script>\"a\" & 'b' %SUM%</script>"),
              "&lt;script&gt;&quot;a&quot; &amp; &#39;b&#39; &#37;SUM&#37;&lt;/script&gt;");
}

TEST(PlanList, OneDivPerPlanAndFortyThreePixelsEach)
{
    const std::vector<PlanListEntry> plans = {{1, "One hour", 250}, {2, "Day", 1000}, {7, "<b>100%</b> %SUM%", 5}};
    // The height is 43 px per plan, so three plans give 129px, filled in both %height% and
    // %HEIGHT%. Names are escaped, and 5 cents shows as $0.05.
    const QString page = BuildPricePlanList("<div %height%>%PricePlan%</div>|%HEIGHT%", plans, "$", QLocale::c());
    EXPECT_EQ(page.toStdString(),
              "<div height=\"129px\"><div id=\"1\" class=\"xlink\">One hour ($2.50)</div>"
              "<div id=\"2\" class=\"xlink\">Day ($10.00)</div>"
              "<div id=\"7\" class=\"xlink\">&lt;b&gt;100&#37;&lt;/b&gt; &#37;SUM&#37; ($0.05)</div></div>|height=\"129px\"");
    // An empty list gives 0px and no entries.
    EXPECT_EQ(BuildPricePlanList("%HEIGHT%%PRICEPLAN%", {}, "$", QLocale::c()), "height=\"0px\"");
    // A German locale gives a decimal comma, and the currency sign stays in front of the number.
    EXPECT_EQ(BuildPricePlanList("%PRICEPLAN%", {{1, "A", 1234}}, "€", QLocale(QLocale::German)).toStdString(),
              "<div id=\"1\" class=\"xlink\">A (€12,34)</div>");
}

TEST(PageTemplate, EveryPlaceholderFollowsItsSetting)
{
    // Every switch is off, with 12.35 inserted.
    PageValues off;
    off.currency = "$";
    off.cashCents = 1235;
    PageValues on = off;
    on.terms = on.coin = on.printButton = on.card = true;
    on.location = "Harbour <Cafe>";
    PageValues billOnly = off;
    billOnly.bill = true;

    const struct {
        const char* text;
        const PageValues* values;
        const char* expected;
    } cases[] = {
        {"%TERMS%", &on, "<div id=\"text-small\" align=\"center\"><a href=\"/terms\">Terms of use</a></div>"},
        {"%terms%", &off, ""},
        {"%CASHINPUT%", &on, "<div id=\"buy-display\" align=\"center\"><b>$12.35</b></div>"},
        {"%CashInput%", &billOnly, "<div id=\"buy-display\" align=\"center\"><b>$12.35</b></div>"},
        {"%CASHINPUT%%COIN_BILL%", &off, ""},
        {"%COIN_BILL%", &on, "<button class=\"Button\" onclick=\"Overlay(1);\">BUY</button>"},
        {"%PRINT%", &on, "<button class=\"Button\" onclick=\"window.location='/print'\">Print</button>"},
        {"%print%", &on, "%print%"},   // exact letter case only
        {"%PRINT%", &off, ""},
        {"%CREDITCARD%", &on, "<button class=\"Button\" onclick=\"Overlay(2);\">Credit Card</button>"},
        {"%CREDITCARD%", &off, ""},
        {"%PLANID%", &off, "-1"},
        {"%MONEY%", &off, "12"},
        {"%LOCATIONNAME%", &on, "Harbour &lt;Cafe&gt;"},
        {"%BUY_TICKET%|%VENDING_TEXT%|%MACHINE%", &off, "Buy ticket|Simple as 1,2,3|Choose price plan"},
        {"%AMOUNT%|%BUY_BUTTON%|%buy%", &off, "put the coins for wanted amount of credit|click Buy button|BUY"},
        {"%ORDERDETAILS%", &off, "%ORDERDETAILS%"},   // no plan selected: stays
        {"%SUM%", &off, "$12.35"},
    };
    // Some placeholders match in any letter case (%terms%, %CashInput%) and %PRINT% only in exact
    // case. The cash display appears when either coin or bill is on. %ORDERDETAILS% stays as it is
    // while no plan is selected.
    for (const auto& c : cases)
        EXPECT_EQ(fill(c.text, *c.values).toStdString(), c.expected) << c.text;

    PageValues chosen = off;
    chosen.selectedPlan = 3;
    chosen.order = OrderPlan{"Day & night", 500};
    // The order shows the escaped description, <br> and the price with two decimals.
    EXPECT_EQ(fill("%ORDERDETAILS%|%PLANID%", chosen), "Day &amp; night<br>$5.00|3");
}

TEST(PageTemplate, MoneyIsWholeUnitsHalvesToEvenAndSumHasTwoDecimals)
{
    const struct {
        int64_t cents;
        const char* money;
        const char* sum;
    } cases[] = {{1235, "12", "12.35"}, {1250, "12", "12.50"}, {1350, "14", "13.50"}, {1251, "13", "12.51"},
                 {0, "0", "0.00"},      {5, "0", "0.05"},      {-150, "-2", "-1.50"}};
    // Money rounds halves to even: 1250 gives 12, 1350 gives 14 and -150 gives -2, while 1251
    // rounds up to 13. Sum always has two decimals.
    for (const auto& c : cases) {
        PageValues v;
        v.cashCents = c.cents;
        v.locale = QLocale::c();
        EXPECT_EQ(fill("%MONEY%|%SUM%", v).toStdString(), std::string(c.money) + "|" + c.sum) << c.cents;
    }
    PageValues german;
    german.cashCents = 1235;
    german.currency = "€";
    german.locale = QLocale(QLocale::German);
    EXPECT_EQ(fill("%SUM%", german), "€12,35");
}

TEST(Receipt, PlaceholdersInTheirExactCase)
{
    ReceiptValues v;
    v.title = "Harbour Net";
    v.header = {"Welcome", "<Floor 2>"};
    v.footer = {"Thanks"};
    v.planDescription = "Two hours";
    v.account = "ABCD2345EF";
    v.timeSeconds = 7200;
    v.quotaBytes = 1048576;
    v.priceCents = 450;
    v.currency = "$";
    v.locale = QLocale::c();
    // A fixed time keeps %DATETIME% predictable.
    v.now = QDateTime(QDate(2026, 12, 14), QTime(10, 11, 12));
    // Receipt placeholders match exact case only, so the lower-case %username% stays as written.
    const QString out = FillReceiptTemplate(
        "%QUORLENNAME%|%HEADER%|%PRICEPLAN%|%USERNAME%|%TIME%|%QUOTA%|%TAX%|%FOOTER%|%MESSAGE%|%SUBTOTAL%|%TOTAL%|%username%",
        v);
    // Header lines are escaped and joined with <br>. 7200 s shows as 2:00 and 1048576 bytes as
    // 1.00 MB. The empty message leaves an empty field, and subtotal and total both equal the
    // price.
    EXPECT_EQ(out.toStdString(), "Harbour Net|Welcome<br>&lt;Floor 2&gt;|Two hours|ABCD2345EF|2:00|1.00 MB|$0.00|Thanks||"
                                 "$4.50|$4.50|%username%");
    // The unlimited flags replace the time and quota figures with "Unlimited".
    v.unlimitedTime = v.unlimitedQuota = true;
    v.message = "Not printed";
    EXPECT_EQ(FillReceiptTemplate("%TIME%|%QUOTA%|%MESSAGE%", v), "Unlimited|Unlimited|Not printed");
    // Only the start is checked, since the test fixes nothing after the seconds.
    EXPECT_TRUE(FillReceiptTemplate("%DATETIME%", v).startsWith("14 Dec 2026 10:11:12"))
        << FillReceiptTemplate("%DATETIME%", v).toStdString();
}
