/*
 * Tables for the core cent functions. They cover accepted and refused texts, other separators,
 * formatting with round trips back through parse, and rounding doubles as their written decimals.
 * They also cover the int64_t limits and the point where fromDouble must throw.
 */
#include "kv/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

namespace money = kv::money;
// The expected results at the edges of the cent range.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(MoneyParse, Accepted)
{
    // Cases include the exact bounds: kMax written in full and kMin, whose magnitude is one more
    // than kMax.
    const std::vector<std::pair<const char*, int64_t>> cases = {
        {"12", 1200},        {"12.3", 1230},    {"12.34", 1234},   {"-1.50", -150},  {"+0.05", 5},
        {"0", 0},            {"-0", 0},         {"-0.00", 0},      {".5", 50},       {"-.05", -5},
        {"007.10", 710},     {"12.500", 1250},  {"12.3400", 1234}, {" 2.00\t", 200}, {"0.01", 1},
        {"92233720368547758.07", kMax},         {"-92233720368547758.08", kMin},
        {"00000000000000000000001", 100},
    };
    for (const auto& [text, cents] : cases)
        EXPECT_EQ(money::parse(text), cents) << text;
}

// Each refused text hits one rule: missing digits, a trailing separator, decimals that would need
// rounding, grouping, exponents, signs in the wrong place, one cent beyond either bound, and 18
// whole digits.
TEST(MoneyParse, Refused)
{
    for (const char* text : {"", " ", "-", "+", ".", "12.", "-.", "12.345", "12.301", "1,234.50", "1e3", "12a",
                             "a12", "1.2.3", "- 5", "--5", "+-5", "12 .5", "0x10", "١٢", "92233720368547758.08",
                             "-92233720368547758.09", "100000000000000000", "nan", "inf"})
        EXPECT_EQ(money::parse(text), std::nullopt) << text;
}

TEST(MoneyParse, OtherSeparator)
{
    EXPECT_EQ(money::parse("12,34", ','), 1234);
    EXPECT_EQ(money::parse("-0,5", ','), -50);
    EXPECT_EQ(money::parse("12.34", ','), std::nullopt);
    EXPECT_EQ(money::parse("1.234,50", ','), std::nullopt);
    EXPECT_EQ(money::parse("12,34"), std::nullopt);
}

TEST(MoneyFormat, Table)
{
    const std::vector<std::pair<int64_t, const char*>> cases = {
        {0, "0.00"},      {1, "0.01"},       {-1, "-0.01"},      {5, "0.05"},  {-5, "-0.05"}, {10, "0.10"},
        {50, "0.50"},     {1234, "12.34"},   {-150, "-1.50"},    {100, "1.00"}, {123456789, "1234567.89"},
        {kMax, "92233720368547758.07"},      {kMin, "-92233720368547758.08"},
    };
    for (const auto& [cents, text] : cases) {
        EXPECT_EQ(money::format(cents), text) << cents;
        // format output must always read back to the same cents, kMin included.
        EXPECT_EQ(money::parse(money::format(cents)), cents) << cents;
    }
    EXPECT_EQ(money::format(-150, ','), "-1,50");
    // The round trip also holds with a comma separator at the negative limit.
    EXPECT_EQ(money::parse(money::format(kMin, ','), ','), kMin);
}

TEST(MoneyFromDouble, RoundsAsTheWrittenAmount)
{
    // Several cases are stored just below their written value; for example 1.005 gives 101 and
    // 2.675 gives 268, because rounding follows the shortest text. 0.1 + 0.2 prints as
    // 0.30000000000000004, whose third decimal is 0, giving 30. 123456789.125 gives 12345678912
    // plus 1 for the third decimal 5.
    const std::vector<std::pair<double, int64_t>> cases = {
        {0.0, 0},         {-0.0, 0},         {0.5, 50},         {2.0, 200},       {12.34, 1234},
        {0.1 + 0.2, 30},  {0.29, 29},        {1.15, 115},       {4.35, 435},      {1.005, 101},
        {2.675, 268},     {0.295, 30},       {-2.675, -268},    {-1.005, -101},   {0.125, 13},
        {-0.125, -13},    {0.004, 0},        {0.0049999, 0},    {0.005, 1},       {-0.005, -1},
        {-0.0049, 0},     {1e-300, 0},       {12.344999, 1234}, {12.345, 1235},   {19.999, 2000},
        {-19.995, -2000}, {1e15, 100000000000000000},           {123456789.125, 12345678913},
        {std::numeric_limits<double>::denorm_min(), 0},
    };
    for (const auto& [amount, cents] : cases)
        EXPECT_EQ(money::fromDouble(amount), cents) << amount;
}

TEST(MoneyFromDouble, OutOfRange)
{
    // 1e17 has 18 whole digits and fails the 17-digit limit in toCents, the same as infinities and
    // NaN.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e17, -1e17, 1e300})
        EXPECT_THROW(money::fromDouble(bad), std::out_of_range) << bad;
    // The largest amounts whose cents still fit.
    EXPECT_EQ(money::fromDouble(9.0e16), 9000000000000000000);
    EXPECT_EQ(money::fromDouble(-9.0e16), -9000000000000000000);
}

TEST(MoneyToDouble, RoundTripsThroughCents)
{
    for (int64_t cents : {0LL, 1LL, -1LL, 5LL, 29LL, 30LL, 115LL, 268LL, 1234LL, -150LL, 999999999LL,
                          4503599627370495LL})
        EXPECT_EQ(money::fromDouble(money::toDouble(cents)), cents) << cents;
    EXPECT_EQ(money::toDouble(1234), 12.34);
    EXPECT_EQ(money::toDouble(-5), -0.05);
}

TEST(MoneySum, CentsDoNotDrift)
{
    // Summing coin values as doubles falls short of the total; in cents it is exact.
    int64_t total = 0;
    for (double coin : {0.1, 0.2, 0.5})
        total += money::fromDouble(coin);
    // 10 + 20 + 50 cents, exactly.
    EXPECT_EQ(total, 80);
    EXPECT_EQ(money::format(total), "0.80");
}

} // namespace
