// The editor's conversions, the product list text and the time and size
// texts, without a database.

#include "kiostar/priceplans/price_plan.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kiostar::priceplans;

namespace {

// One C locale for most cases, so digits and separators do not depend on the machine running the
// tests.
const QLocale C(QLocale::C);

// FormatMinutes rounds up to the next whole minute before splitting into hours and minutes: 61 s
// is 1.02 min, so "0:02"; 3541 s is 59.02 min, so "1:00". Negative input prints "0". The largest
// qint32, 2147483647 s, is 35791394.1 min, rounded up to 35791395, which is 596523 h 15 min.
TEST(Format, MinutesRoundUpToTheMinute)
{
    const struct {
        qint32 seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"}, {1, "0:01"}, {60, "0:01"}, {61, "0:02"}, {3541, "1:00"}, {3600, "1:00"},
        {5400, "1:30"}, {90000, "25:00"}, {-1, "0"}, {std::numeric_limits<qint32>::max(), "596523:15"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatMinutes(c.seconds, C), QString::fromLatin1(c.text)) << c.seconds;
}

TEST(Format, MinutesUseTheLocaleTimeSeparator)
{
    // Finnish writes times as 1.30.
    EXPECT_EQ(FormatMinutes(5400, QLocale(QLocale::Finnish, QLocale::Finland)), QStringLiteral("1.30"));
}

// Up to 1048575 bytes the text stays in KB, so 1048575 shows as "1024.00 KB" after rounding to two
// decimals; from 1048576 the unit steps up by 1024 each time, to PB. A negative size keeps its
// sign.
TEST(Format, BytesPickTheirUnit)
{
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {
        {0, "0.00 KB"}, {1536, "1.50 KB"}, {1048575, "1024.00 KB"}, {1048576, "1.00 MB"},
        {5LL << 30, "5.00 GB"}, {3LL << 40, "3.00 TB"}, {7LL << 50, "7.00 PB"}, {-2048, "-2.00 KB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatBytes(c.bytes, C), QString::fromLatin1(c.text)) << c.bytes;
    // German uses a comma as decimal separator.
    EXPECT_EQ(FormatBytes(1536, QLocale(QLocale::German, QLocale::Germany)), QStringLiteral("1,50 KB"));
    // No group separators even where the locale has them.
    EXPECT_EQ(FormatBytes(1048575, QLocale(QLocale::English, QLocale::UnitedStates)), QStringLiteral("1024.00 KB"));
}

// Minutes are rounded half to even: 30 s is 0.5 min and gives 0, 90 s is 1.5 min and gives 2. 3599
// s stays 0 h 59 min instead of becoming an hour.
TEST(Split, HoursAndMinutes)
{
    const struct {
        double seconds;
        qint64 hours;
        int minutes;
    } cases[] = {
        {0, 0, 0}, {59, 0, 1}, {29, 0, 0}, {30, 0, 0} /* 0.5 min: halves to even */, {90, 0, 2} /* 1.5: to 2 */,
        {3599, 0, 59}, {3600, 1, 0}, {5400, 1, 30}, {90000, 25, 0}, {36000, 10, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitHours(c.seconds), c.hours) << c.seconds;
        EXPECT_EQ(SplitMinutes(c.seconds), c.minutes) << c.seconds;
    }
}

// sizeToBytes truncates: 0.001 KB is 1.024 bytes and stores as 1. As these cases show, bytesToSize
// loads in the largest unit from KB to TB whose value is at least 1: 524288 bytes is 0.5 MB and
// loads as 512 KB, while 1000 bytes loads as 0.977 KB. kNoUnit stores 0.
TEST(Units, SizesStoreTruncatedAndLoadInTheirUnit)
{
    const struct {
        double value;
        int unit;
        qint64 bytes;
        int loadUnit;
        double loadValue;
    } cases[] = {
        {1.5, GB, 1610612736, GB, 1.5},   {0.5, MB, 524288, KB, 512},   {1000, Bytes, 1000, KB, 1000.0 / 1024},
        {5, GB, 5LL << 30, GB, 5},         {2, TB, 2LL << 40, TB, 2},    {0, MB, 0, KB, 0},
        {0.001, KB, 1, KB, 1.0 / 1024},    {7, kNoUnit, 0, KB, 0},       {3000, TB, 3000LL << 40, TB, 3000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sizeToBytes(c.value, c.unit), c.bytes) << c.value << " unit " << c.unit;
        const UnitValue back = bytesToSize(c.bytes);
        EXPECT_EQ(back.unit, c.loadUnit) << c.bytes;
        EXPECT_DOUBLE_EQ(back.value, c.loadValue) << c.bytes;
    }
}

// One Kbit is taken as 128 bytes here (100 Kbits gives 12800), a KByte 1024, an Mbit 131072 and an
// MByte 1048576.
TEST(Units, SpeedsRoundHalvesToEvenAndLoadWhole)
{
    EXPECT_EQ(speedToBytes(100, Kbits), 12800);
    EXPECT_EQ(speedToBytes(100, KBytes), 102400);
    EXPECT_EQ(speedToBytes(2, Mbits), 262144);
    EXPECT_EQ(speedToBytes(3, MBytes), 3LL << 20);
    EXPECT_EQ(speedToBytes(0.5 / 128, Kbits), 0);   // 0.5 byte: to even
    EXPECT_EQ(speedToBytes(1.5 / 128, Kbits), 2);   // 1.5 bytes: to even
    EXPECT_EQ(speedToBytes(100, kNoUnit), 0);

    // Loading keeps the shown unit if the speed is whole in it; otherwise it uses the first unit
    // where it is whole, else Kbits rounded.
    const struct {
        qint64 bytes;
        int shown;
        int unit;
        double value;
    } loads[] = {
        {12800, Kbits, Kbits, 100},    // whole in the shown unit: kept
        {102400, Kbits, Kbits, 800},
        {12800, KBytes, Kbits, 100},   // 12.5 KB is not whole: the first unit where it is
        {1 << 20, Mbits, Mbits, 8},
        {1000, KBytes, Kbits, 8},      // 1000 / 128 = 7.8: nothing whole, Kbits rounded
        {0, MBytes, MBytes, 0},
    };
    for (const auto& l : loads) {
        // The third argument is what comes back when no unit is shown, as the check below it
        // shows.
        const UnitValue v = bytesToSpeed(l.bytes, l.shown, 42);
        EXPECT_EQ(v.unit, l.unit) << l.bytes << " shown " << l.shown;
        EXPECT_DOUBLE_EQ(v.value, l.value) << l.bytes << " shown " << l.shown;
    }
    const UnitValue kept = bytesToSpeed(12800, kNoUnit, 42);
    EXPECT_EQ(kept.unit, kNoUnit);
    EXPECT_EQ(kept.value, 42);
}

// Builds a SoftwareList with only the given entries ticked.
SoftwareList ticks(std::initializer_list<int> entries)
{
    SoftwareList l{};
    for (int e : entries)
        l[e] = true;
    return l;
}

// Entry 0 is never written; a list with 0 ticked or nothing ticked stores as the empty text.
// Loaded back, the empty text ticks every entry, and all five of 1 to 5 ticked also load with 0
// ticked after SyncAnySoftware.
TEST(Software, TextRoundTrips)
{
    const struct {
        SoftwareList ticked;
        const char* text;
        SoftwareList loaded;   ///< after TextToSoftware and SyncAnySoftware
    } cases[] = {
        {ticks({1, 3}), "1|3|", ticks({1, 3})},
        {ticks({1, 2, 3, 4, 5}), "1|2|3|4|5|", ticks({0, 1, 2, 3, 4, 5})},
        {ticks({0}), "", ticks({0, 1, 2, 3, 4, 5})},
        {ticks({0, 2}), "", ticks({0, 1, 2, 3, 4, 5})},
        {ticks({}), "", ticks({0, 1, 2, 3, 4, 5})},
        {ticks({5}), "5|", ticks({5})},
    };
    for (const auto& c : cases) {
        const QString text = SoftwareToText(c.ticked);
        EXPECT_EQ(text, QString::fromLatin1(c.text));
        SoftwareList back = TextToSoftware(text);
        SyncAnySoftware(back);
        EXPECT_EQ(back, c.loaded) << c.text;
    }
    // Order in the text does not matter; an entry out of range or not a number is dropped, which
    // here leaves nothing ticked.
    EXPECT_EQ(TextToSoftware(QStringLiteral("5|1|")), ticks({1, 5}));
    EXPECT_EQ(TextToSoftware(QStringLiteral("9|x")), ticks({}));
}

// 1 h 30 min becomes 5400 s; the empty description is filled with the time text and written back
// into the editor fields too. 1.5 GB gives 1610612736 bytes, 2 h 5 min daily 7500 s, a 45 min
// session 2700 s. The upload comes from the fields' defaults.
TEST(Editor, FreshFormAndItsConversions)
{
    PlanEditorFields f;
    f.timeH = 1;
    f.timeM = 30;
    f.quota = 1.5;
    f.quotaUnit = GB;
    f.download = 100;
    f.downloadUnit = Kbits;
    f.expireInOn = true;
    f.expireIn = 7;
    f.dailyTimeH = 2;
    f.dailyTimeM = 5;
    f.sessionLimitM = 45;
    f.software = ticks({1, 3});
    const PricePlan p = planFromEditor(f, C);
    EXPECT_EQ(p.time, 5400);
    EXPECT_EQ(p.timeHHMM, QStringLiteral("1:30"));
    EXPECT_EQ(p.description, QStringLiteral("1:30"));
    EXPECT_EQ(f.description, QStringLiteral("1:30"));   // the editor shows the name it got
    EXPECT_EQ(p.quota, 1610612736);
    EXPECT_EQ(p.download, 12800);
    EXPECT_EQ(p.upload, 102400);
    EXPECT_EQ(p.dailyTime, 7500);
    EXPECT_EQ(p.sessionLimit, 2700);
    EXPECT_EQ(p.expireIn, 7);
    EXPECT_EQ(p.expireAfter, 0);   // 30 days typed, but not ticked
    EXPECT_EQ(p.software, QStringLiteral("1|3|"));
    EXPECT_TRUE(p.unlimitedTime && p.unlimitedQuota && p.enabled && p.enableExpire);

    // The download unit is set beforehand so 12800 bytes, whole in Kbits, loads back as 100 Kbits.
    PlanEditorFields loaded;
    loaded.downloadUnit = Kbits;
    editorFromPlan(p, loaded);
    PlanEditorFields want = f;
    want.dailyQuotaUnit = KB;   // 0 bytes loads in KB
    want.expireAfter = 0;       // an expiry that is off is not stored
    EXPECT_EQ(loaded, want);
}

// validatePlan returns an empty text for a valid plan; a negative price, a negative money value
// and a NaN money value are each refused.
TEST(Editor, PriceAndMoneyMustNotBeNegative)
{
    PricePlan p;
    EXPECT_TRUE(validatePlan(p).isEmpty());
    p.price = -0.01;
    EXPECT_FALSE(validatePlan(p).isEmpty());
    p.price = 1;
    p.money = -5;
    EXPECT_FALSE(validatePlan(p).isEmpty());
    p.money = std::nan("");
    EXPECT_FALSE(validatePlan(p).isEmpty());
}


// A stored text that names no product, or an operator who unticks them all,
// must not turn into the empty text, which offers the plan everywhere.
TEST(Editor, AProductListWithNothingTickedIsRefusedNotStoredAsEveryProduct)
{
    // A fresh editor is valid and stores the empty text. Each of these stored texts names no
    // product from 1 to 5 (0 is never read from text), so it loads with nothing ticked, and
    // validateEditor then refuses to store it.
    PlanEditorFields fresh;
    EXPECT_TRUE(validateEditor(fresh).isEmpty());
    EXPECT_EQ(planFromEditor(fresh, C).software, QString()) << "a fresh plan is offered everywhere, as shown";
    for (const char* stored : {"6|", "x", "0|", "|"}) {
        SCOPED_TRACE(stored);
        PricePlan p;
        p.software = QString::fromLatin1(stored);
        PlanEditorFields f;
        editorFromPlan(p, f);
        EXPECT_EQ(f.software, ticks({}));
        EXPECT_FALSE(validateEditor(f).isEmpty());
    }
    // A single ticked product stores as just that entry.
    PlanEditorFields f;
    f.software = ticks({4});
    EXPECT_TRUE(validateEditor(f).isEmpty());
    EXPECT_EQ(planFromEditor(f, C).software, QStringLiteral("4|"));
}

// Times loaded from the table may be larger than the fields hold: they are
// stored bounded as the fields are, never through an overflowing product.
TEST(Editor, HugeLoadedTimesAreBoundedLikeTheFields)
{
    // 9.3e18 is more than qint64 holds, and the two qint64 maxima would overflow if multiplied
    // into seconds.
    PricePlan huge;
    huge.time = 9.3e18;
    huge.dailyTime = std::numeric_limits<qint64>::max();
    huge.sessionLimit = std::numeric_limits<qint64>::max();
    PlanEditorFields f;
    editorFromPlan(huge, f);
    const PricePlan p = planFromEditor(f, C);
    // The most the hour and minute fields can hold: kMaxHours hours and 59 minutes, in seconds.
    const qint64 most = qint64(kMaxHours) * 3600 + 59 * 60;
    EXPECT_GT(p.time, 0);
    EXPECT_LE(p.time, double(most));
    EXPECT_GT(p.dailyTime, 0);
    EXPECT_LE(p.dailyTime, most);
    EXPECT_LE(p.sessionLimit, most);
    EXPECT_TRUE(validatePlan(p).isEmpty());
}

} // namespace
