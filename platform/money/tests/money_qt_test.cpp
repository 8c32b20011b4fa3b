/*
 * Checks locale-aware formatting, parsing and currency display against whichever locale the build
 * runs under. Every expected text is written once in '.' form and adapted to the active separator,
 * except grouped texts. Grouped texts need both separators, so each locale has its own literals.
 */
#include "kv/money_qt.h"

#include <gtest/gtest.h>

#include <QLocale>

// Built twice: KV_TEST_GERMAN=1 runs under LC_ALL=de_DE.UTF-8 (decimal comma,
// group point), 0 under LC_ALL=C (decimal point, group comma).

namespace {

namespace money = kv::money;

#if KV_TEST_GERMAN
constexpr char kSep = ',';
const char* const kForeign = "12.34";
const char* const kGrouped = "€1.234.567,89";
const char* const kGroupedNegative = "€-1.234,50";
#else
constexpr char kSep = '.';
const char* const kForeign = "12,34";
const char* const kGrouped = "€1,234,567.89";
const char* const kGroupedNegative = "€-1,234.50";
#endif

// Swaps every '.' for the active decimal separator. It cannot build grouped expectations, because
// those contain group separators as well.
QString withSep(const char* text)
{
    return QString::fromUtf8(text).replace(QLatin1Char('.'), QLatin1Char(kSep));
}

TEST(MoneyQt, SystemSeparator)
{
    EXPECT_EQ(money::systemDecimalSeparator(), kSep) << QLocale::system().name().toStdString();
}

TEST(MoneyQt, FormatAndParseWithTheSystemSeparator)
{
    const std::vector<std::pair<int64_t, const char*>> cases = {
        {0, "0.00"}, {50, "0.50"}, {200, "2.00"}, {-150, "-1.50"}, {-5, "-0.05"}, {123456789, "1234567.89"}};
    for (const auto& [cents, text] : cases) {
        EXPECT_EQ(money::formatSystem(cents), withSep(text)) << text;
        EXPECT_EQ(money::parseSystem(withSep(text)), cents) << text;
    }
    // The other locale's decimal form must be refused, not read as a different amount.
    EXPECT_EQ(money::parseSystem(QString::fromLatin1(kForeign)), std::nullopt);
    EXPECT_EQ(money::parseSystem(QStringLiteral("12")), 1200);
    EXPECT_EQ(money::parseSystem(QString()), std::nullopt);
}

TEST(MoneyQt, CurrencyText)
{
    EXPECT_EQ(money::formatCurrency(1250, QStringLiteral("$")), withSep("$12.50"));
    EXPECT_EQ(money::formatCurrency(-150, QStringLiteral("€")), withSep("€-1.50"));
    EXPECT_EQ(money::formatCurrency(0, QString()), withSep("0.00"));
    // Grouping uses the system group separator: 123456789 cents has seven whole digits, which get
    // two separators.
    EXPECT_EQ(money::formatCurrency(123456789, QStringLiteral("€"), true), QString::fromUtf8(kGrouped));
    EXPECT_EQ(money::formatCurrency(-123450, QStringLiteral("€"), true), QString::fromUtf8(kGroupedNegative));
    // Three whole digits get no group separator, with or without a leading minus.
    EXPECT_EQ(money::formatCurrency(99999, QStringLiteral("R "), true), withSep("R 999.99"));
    EXPECT_EQ(money::formatCurrency(-99999, QStringLiteral("R "), true), withSep("R -999.99"));
}

} // namespace
