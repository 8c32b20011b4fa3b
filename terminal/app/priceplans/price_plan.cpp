// Price plans: editor conversions, product list text, the time and size
// texts, and the plan table's statements.

#include "kiostar/priceplans/price_plan.h"

#include "kiostar/db/errors.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QRegularExpression>
#include <QSqlRecord>
#include <QVariant>

#include <cfenv>
#include <cmath>
#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kiostar::priceplans {

namespace {

// Binary units, each 1024 times the one before: kMB is 1048576 bytes. The same factors serve the
// size and speed conversions and the byte texts, so a unit shown on the page always converts back
// to the same count.
constexpr double kKB = 1024.0;
constexpr double kMB = kKB * 1024.0;
constexpr double kGB = kMB * 1024.0;
constexpr double kTB = kGB * 1024.0;
constexpr double kPB = kTB * 1024.0;

/// Round to the nearest integer, halves to even (the default rounding mode).
double roundEven(double v)
{
    // nearbyint rounds by the current mode, so the mode is forced to nearest (2.5 gives 2, 3.5
    // gives 4). The caller's mode is saved first and put back after, so the change does not leak
    // into other floating-point code on this thread.
    const int mode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(v);
    std::fesetround(mode);
    return r;
}

// Truncates toward zero into 64 bits. NaN, infinities and magnitudes at or beyond 9.2e18 give 0
// instead of reaching a cast whose result would be undefined.
qint64 toInt64(double v)
{
    if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18)
        return 0;
    return static_cast<qint64>(v);
}

// Works on a copy of the locale, so the caller's locale keeps its options. Grouping separators are
// switched off, and exactly two decimals are written with the locale's decimal separator.
QString decimals(double v, const QLocale& locale)
{
    QLocale l = locale;
    l.setNumberOptions(QLocale::OmitGroupSeparator);
    return l.toString(v, 'f', 2);
}

} // namespace

namespace {
// Both modes stay NotSet until SetPricePlanDisplayModes runs. displayModes returns a copy of them.
DisplayModes gDisplayModes;   // GUI thread only
}

void SetPricePlanDisplayModes()
{
    gDisplayModes.time = TimeDisplay::HoursMinutes;
    gDisplayModes.bytes = ByteDisplay::AutomaticUnit;
}

DisplayModes displayModes()
{
    return gDisplayModes;
}

// Scans the short time format from its first h or H (or from the start when there is none). It
// returns the first character that is not a letter, a space or a quote, so "HH:mm" gives ":" and
// "H.mm" gives ".".
QString timeSeparator(const QLocale& locale)
{
    const QString format = locale.timeFormat(QLocale::ShortFormat);
    const qsizetype h = format.indexOf(QRegularExpression(QStringLiteral("[hH]")));
    for (qsizetype i = h < 0 ? 0 : h; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (!c.isLetter() && !c.isSpace() && c != u'\'')
            return QString(c);
    }
    return QStringLiteral(":");
}

QString FormatMinutes(qint32 seconds, const QLocale& locale)
{
    if (seconds < 0)
        return QStringLiteral("0");
    // Adding 59 counts any started minute as a whole one: 3601 seconds becomes 3660, that is 1
    // hour and 1 minute, "1:01". The sum is taken in 64 bits because the largest qint32 plus 59
    // would overflow 32 bits.
    const qint64 t = qint64(seconds) + 59;
    const qint64 hours = t / 3600;
    const qint64 minutes = (t % 3600) / 60;
    return QString::number(hours) + timeSeparator(locale) + QStringLiteral("%1").arg(minutes, 2, 10, QLatin1Char('0'));
}

// The comparisons are made in double. Any negative count is below kMB and shows as negative KB.
// For example, 1572864 bytes is at least kMB but below kGB, so it gives 1572864 / 1048576 = 1.5,
// written "1.50 MB".
QString FormatBytes(qint64 bytes, const QLocale& locale)
{
    const double b = double(bytes);
    if (b < kMB)
        return decimals(b / kKB, locale) + QStringLiteral(" KB");
    if (b < kGB)
        return decimals(b / kMB, locale) + QStringLiteral(" MB");
    if (b < kTB)
        return decimals(b / kGB, locale) + QStringLiteral(" GB");
    if (b < kPB)
        return decimals(b / kTB, locale) + QStringLiteral(" TB");
    return decimals(b / kPB, locale) + QStringLiteral(" PB");
}

// trunc rounds toward zero, so 5400 seconds gives 1 hour. Non-finite or huge inputs come out as 0
// through toInt64.
qint64 SplitHours(double seconds)
{
    return toInt64(std::trunc(seconds / 3600.0));
}

int SplitMinutes(double seconds)
{
    if (!std::isfinite(seconds))
        return 0;
    const double h = seconds / 3600.0;
    const double m = roundEven((h - std::trunc(h)) * 60.0);
    if (m >= 60)
        return 59;
    return m < 0 ? 0 : int(m);
}

// The order matches SizeUnit's values, so a combo box index can go straight to sizeFactor.
const QStringList& sizeUnitNames()
{
    static const QStringList names{QStringLiteral("Bytes"), QStringLiteral("KB"), QStringLiteral("MB"),
                                   QStringLiteral("GB"), QStringLiteral("TB")};
    return names;
}

// The order matches SpeedUnit's values, so a combo box index can go straight to speedFactor.
const QStringList& speedUnitNames()
{
    static const QStringList names{QStringLiteral("KB (KBytes)"), QStringLiteral("Kb (Kbits)"),
                                   QStringLiteral("MB (MBytes)"), QStringLiteral("Mb (Mbits)")};
    return names;
}

// Any other index, kNoUnit included, gives factor 0, so the converted count is 0.
double sizeFactor(int unit)
{
    switch (unit) {
    case Bytes: return 1;
    case KB: return kKB;
    case MB: return kMB;
    case GB: return kGB;
    case TB: return kTB;
    default: return 0;
    }
}

// The bit units divide by 8: 1 Kbit/s is 128 bytes/s and 1 Mbit/s is 131072 bytes/s.
double speedFactor(int unit)
{
    switch (unit) {
    case KBytes: return kKB;
    case Kbits: return kKB / 8;
    case MBytes: return kMB;
    case Mbits: return kMB / 8;
    default: return 0;
    }
}

// Sizes truncate: 1.5 KB is 1536 bytes, and 0.0005 KB (0.512 bytes) is 0.
qint64 sizeToBytes(double value, int unit)
{
    return toInt64(std::trunc(value * sizeFactor(unit)));
}

// Speeds round instead of truncating: 1.3 Kbits is 166.4, which gives 166 bytes/s.
qint64 speedToBytes(double value, int unit)
{
    return toInt64(roundEven(value * speedFactor(unit)));
}

// Never picks Bytes. Any value below 1 MB, zero and negatives included, is shown in KB. 3221225472
// bytes gives GB with value 3.
UnitValue bytesToSize(qint64 bytes)
{
    const double b = double(bytes);
    if (b < kMB)
        return {KB, b / kKB};
    if (b < kGB)
        return {MB, b / kMB};
    if (b < kTB)
        return {GB, b / kGB};
    return {TB, b / kTB};
}

UnitValue bytesToSpeed(qint64 bytesPerSecond, int shownUnit, double keptValue)
{
    // With no unit shown, both the unit and the field's value are returned as they were.
    if (speedFactor(shownUnit) == 0)
        return {shownUnit, keptValue};
    const double b = double(bytesPerSecond);
    auto whole = [&](int unit) {
        const double v = b / speedFactor(unit);
        return v == std::trunc(v);
    };
    // The field holds whole numbers: a speed that is not whole in the shown
    // unit would load as a different speed (a small one as 0) and be saved
    // so by the next Modify.
    if (whole(shownUnit))
        return {shownUnit, b / speedFactor(shownUnit)};
    // Units are tried in list order, so KBytes wins over Kbits when both are whole: 1024 bytes/s
    // gives 1 KBytes. 256 bytes/s shown in KBytes is 0.25 there, and gives 2 Kbits.
    for (int unit = KBytes; unit <= Mbits; ++unit)
        if (whole(unit))
            return {unit, b / speedFactor(unit)};
    // Whole in no unit: 160 bytes/s is 1.25 Kbits, which rounds to 1, so the next Modify stores
    // 128 bytes/s.
    return {Kbits, roundEven(b / speedFactor(Kbits))};
}

// Index n of this list is entry n of SoftwareList. Index 0 is the row that stands for every
// product.
const QStringList& softwareNames()
{
    static const QStringList names{QStringLiteral("All products"),
                                   QStringLiteral("Café management"),
                                   QStringLiteral("Access gateway"),
                                   QStringLiteral("Bandwidth management"),
                                   QStringLiteral("Lockdown terminal"),
                                   QStringLiteral("Print accounting")};
    return names;
}

// Ticking entry 0 stores the empty text. Otherwise each ticked product's number is followed by
// '|': products 2 and 4 give "2|4|".
QString SoftwareToText(const SoftwareList& list)
{
    if (list[0])
        return {};
    QString text;
    for (int n = 1; n <= 5; ++n)
        if (list[n])
            text += QString::number(n) + QLatin1Char('|');
    return text;
}

// Empty text ticks all six entries. Otherwise a product is ticked when "n|" occurs in the text.
// Entry 0 stays false here until SyncAnySoftware runs.
SoftwareList TextToSoftware(const QString& text)
{
    SoftwareList list{};
    if (text.isEmpty()) {
        list.fill(true);
        return list;
    }
    for (int n = 1; n <= 5; ++n)
        list[n] = text.contains(QString::number(n) + QLatin1Char('|'));
    return list;
}

void SyncAnySoftware(SoftwareList& list)
{
    // Entry 0 is ticked exactly when all five products are.
    list[0] = list[1] && list[2] && list[3] && list[4] && list[5];
}

// Takes the fields by reference because an empty description is written back into them.
PricePlan planFromEditor(PlanEditorFields& f, const QLocale& locale)
{
    PricePlan p;
    p.enabled = f.enabled;
    p.price = f.price;
    p.money = f.money;
    // The fields' own bounds: a stored time loaded into them may be larger
    // than the page shows, and must not overflow here.
    auto toSeconds = [](qint64 hours, int minutes) {
        // Hours are held to 0 to kMaxHours and minutes to 0 to 59, so 2 h 30 min gives 9000
        // seconds. The largest result, 596522 * 3600 + 3540 = 2147482740, still fits a qint32.
        return std::clamp<qint64>(hours, 0, kMaxHours) * 3600 + std::clamp(minutes, 0, 59) * 60;
    };
    p.time = double(toSeconds(f.timeH, f.timeM));
    p.dailyTime = toSeconds(f.dailyTimeH, f.dailyTimeM);
    p.sessionLimit = toSeconds(f.sessionLimitH, f.sessionLimitM);
    p.quota = sizeToBytes(f.quota, f.quotaUnit);
    p.dailyQuota = sizeToBytes(f.dailyQuota, f.dailyQuotaUnit);
    p.download = speedToBytes(f.download, f.downloadUnit);
    p.upload = speedToBytes(f.upload, f.uploadUnit);
    const qint64 seconds = qint64(p.time);
    // Built from the stored seconds, so 9000 seconds gives "2:30" where the separator is a colon.
    p.timeHHMM = seconds > std::numeric_limits<qint32>::max() ? QStringLiteral("0")
                                                              : FormatMinutes(qint32(seconds), locale);
    if (f.description.isEmpty())
        f.description = p.timeHHMM;
    p.description = f.description;
    p.unlimitedTime = f.unlimitedTime;
    p.unlimitedQuota = f.unlimitedQuota;
    p.enableDailyTime = f.enableDailyTime;
    p.enableDailyQuota = f.enableDailyQuota;
    p.enableDailyLogins = f.enableDailyLogins;
    p.dailyLogins = f.dailyLogins;
    // Always stored true, whatever the plan held before.
    p.enableExpire = true;
    // A zero here means no expiry, so an unticked box stores 0 whatever its spin box holds.
    p.expireIn = f.expireInOn ? f.expireIn : 0;
    p.expireAfter = f.expireAfterOn ? f.expireAfter : 0;
    p.software = SoftwareToText(f.software);
    p.enableInternet = f.internet;
    p.enableGames = f.games;
    p.enablePrograms = f.programs;
    p.enableProgCat4 = f.cat4;
    p.enableProgCat5 = f.cat5;
    p.enableProgCat6 = f.cat6;
    p.sessionLimitEnable = f.sessionLimitEnable;
    return p;
}

// The stored values are split back into the editor's units. Only the speed conversions read the
// fields' previous contents.
void editorFromPlan(const PricePlan& p, PlanEditorFields& f)
{
    f.enabled = p.enabled;
    f.description = p.description;
    f.price = p.price;
    f.money = p.money;
    f.internet = p.enableInternet;
    f.games = p.enableGames;
    f.programs = p.enablePrograms;
    f.cat4 = p.enableProgCat4;
    f.cat5 = p.enableProgCat5;
    f.cat6 = p.enableProgCat6;
    f.unlimitedTime = p.unlimitedTime;
    f.unlimitedQuota = p.unlimitedQuota;
    f.enableDailyTime = p.enableDailyTime;
    f.enableDailyLogins = p.enableDailyLogins;
    f.enableDailyQuota = p.enableDailyQuota;
    f.sessionLimitEnable = p.sessionLimitEnable;
    f.dailyLogins = p.dailyLogins;
    // 9000 seconds loads as 2 hours and 30 minutes.
    f.timeH = SplitHours(p.time);
    f.timeM = SplitMinutes(p.time);
    f.dailyTimeH = SplitHours(double(p.dailyTime));
    f.dailyTimeM = SplitMinutes(double(p.dailyTime));
    f.sessionLimitH = SplitHours(double(p.sessionLimit));
    f.sessionLimitM = SplitMinutes(double(p.sessionLimit));
    // A stored 0 unticks the box and also puts 0 in the spin box.
    f.expireInOn = p.expireIn != 0;
    f.expireIn = p.expireIn;
    f.expireAfterOn = p.expireAfter != 0;
    f.expireAfter = p.expireAfter;
    // Sizes load in the unit bytesToSize picks, not the one last chosen: 1536 bytes loads as 1.5
    // KB.
    const UnitValue quota = bytesToSize(p.quota);
    f.quotaUnit = quota.unit;
    f.quota = quota.value;
    const UnitValue daily = bytesToSize(p.dailyQuota);
    f.dailyQuotaUnit = daily.unit;
    f.dailyQuota = daily.value;
    // Reads the unit and value currently shown. The fields are overwritten only afterwards, so
    // this order must stay.
    const UnitValue down = bytesToSpeed(p.download, f.downloadUnit, f.download);
    f.downloadUnit = down.unit;
    f.download = down.value;
    const UnitValue up = bytesToSpeed(p.upload, f.uploadUnit, f.upload);
    f.uploadUnit = up.unit;
    f.upload = up.value;
    // "1|2|3|4|5|" loads with all six entries ticked once entry 0 is synced; the empty text
    // already ticks all six.
    f.software = TextToSoftware(p.software);
    SyncAnySoftware(f.software);
}

// Checks run in order, and only the first failing one's message is returned. A NaN price or money
// fails the isfinite test.
QString validatePlan(const PricePlan& p)
{
    if (!std::isfinite(p.price) || p.price < 0)
        return QStringLiteral("The price must not be negative.");
    if (!std::isfinite(p.money) || p.money < 0)
        return QStringLiteral("The money balance must not be negative.");
    if (p.time < 0 || p.quota < 0 || p.dailyQuota < 0 || p.download < 0 || p.upload < 0 || p.dailyTime < 0 ||
        p.sessionLimit < 0 || p.dailyLogins < 0 || p.expireIn < 0 || p.expireAfter < 0)
        return QStringLiteral("Times, sizes, speeds and counts must not be negative.");
    return {};
}

// Checks all six entries, entry 0 included.
QString validateEditor(const PlanEditorFields& f)
{
    if (std::none_of(f.software.begin(), f.software.end(), [](bool ticked) { return ticked; }))
        return QStringLiteral("Tick at least one product under \"Price Plan is available in\" "
                              "(\"All products\" offers the plan in every one).");
    return {};
}

namespace {

// The columns Add writes after ResellerID and ProgramID; Modify sets the same.
const char* const kColumns[] = {
    "Enabled", "Description", "Price", "Money", "Time", "TimeHHMM", "UnlimitedTime", "Quota", "UnlimitedQuota",
    "Download", "Upload", "EnableDailyTime", "DailyTime", "EnableDailyQuota", "DailyQuota", "EnableDailyLogins",
    "DailyLogins", "EnableExpire", "ExpireIn", "ExpireAfter", "Software", "EnableInternet", "EnableGames",
    "EnablePrograms", "EnableProgCat4", "EnableProgCat5", "EnableProgCat6", "SessionLimitEnable", "SessionLimit",
};

/// An empty text, never NULL (the text columns are NOT NULL).
QVariant text(const QString& s)
{
    // Only a null string is replaced; an empty non-null string is bound as it is.
    return s.isNull() ? QVariant(QStringLiteral("")) : QVariant(s);
}

void bindPlan(QSqlQuery& q, const PricePlan& p)
{
    // Must list the values in the same order as kColumns. The static_assert checks only the count,
    // so a swapped pair would compile and store values in the wrong columns.
    const QVariant values[] = {
        p.enabled, text(p.description), p.price, p.money, p.time, text(p.timeHHMM), p.unlimitedTime, p.quota, p.unlimitedQuota,
        p.download, p.upload, p.enableDailyTime, p.dailyTime, p.enableDailyQuota, p.dailyQuota, p.enableDailyLogins,
        p.dailyLogins, p.enableExpire, p.expireIn, p.expireAfter, text(p.software), p.enableInternet, p.enableGames,
        p.enablePrograms, p.enableProgCat4, p.enableProgCat5, p.enableProgCat6, p.sessionLimitEnable, p.sessionLimit,
    };
    static_assert(std::size(values) == std::size(kColumns));
    for (size_t i = 0; i < std::size(kColumns); ++i)
        q.bindValue(QLatin1Char(':') + QLatin1String(kColumns[i]), values[i]);
}

[[noreturn]] void fail(const QSqlQuery& q)
{
    // Carries the driver's error text.
    throw db::DbError(q.lastError().text());
}

// Binds nothing, so it suits only statements without placeholders.
void run(QSqlQuery& q, const QString& sql)
{
    if (!q.prepare(sql))
        fail(q);
    if (!q.exec())
        fail(q);
}

// An invalid plan throws before any statement is prepared, so add and modify store nothing for it.
void checkValid(const PricePlan& p)
{
    const QString problem = validatePlan(p);
    if (!problem.isEmpty())
        throw std::invalid_argument(problem.toStdString());
}

// Reads each value by column name, so the column order of SELECT * does not matter.
PricePlan readRow(const QSqlQuery& q)
{
    const QSqlRecord r = q.record();
    auto v = [&](const char* name) { return q.value(r.indexOf(QLatin1String(name))); };
    PricePlan p;
    p.id = v("ID").toLongLong();
    p.resellerId = v("ResellerID").toInt();
    p.programId = v("ProgramID").toInt();
    p.enabled = v("Enabled").toBool();
    p.description = v("Description").toString();
    p.price = v("Price").toDouble();
    p.money = v("Money").toDouble();
    p.time = v("Time").toDouble();
    p.timeHHMM = v("TimeHHMM").toString();
    p.unlimitedTime = v("UnlimitedTime").toBool();
    p.quota = v("Quota").toLongLong();
    p.unlimitedQuota = v("UnlimitedQuota").toBool();
    p.download = v("Download").toLongLong();
    p.upload = v("Upload").toLongLong();
    p.enableDailyTime = v("EnableDailyTime").toBool();
    p.dailyTime = v("DailyTime").toLongLong();
    p.enableDailyQuota = v("EnableDailyQuota").toBool();
    p.dailyQuota = v("DailyQuota").toLongLong();
    p.enableDailyLogins = v("EnableDailyLogins").toBool();
    p.dailyLogins = v("DailyLogins").toInt();
    p.enableExpire = v("EnableExpire").toBool();
    p.expireIn = v("ExpireIn").toInt();
    p.expireAfter = v("ExpireAfter").toInt();
    p.software = v("Software").toString();
    p.enableInternet = v("EnableInternet").toBool();
    p.enableGames = v("EnableGames").toBool();
    p.enablePrograms = v("EnablePrograms").toBool();
    p.enableProgCat4 = v("EnableProgCat4").toBool();
    p.enableProgCat5 = v("EnableProgCat5").toBool();
    p.enableProgCat6 = v("EnableProgCat6").toBool();
    p.sessionLimitEnable = v("SessionLimitEnable").toBool();
    p.sessionLimit = v("SessionLimit").toLongLong();
    return p;
}

} // namespace

// Forward-only suits a single pass over the rows.
std::vector<PricePlan> PricePlanStore::list() const
{
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    run(q, QStringLiteral("SELECT * FROM PricePlans ORDER BY ID"));
    std::vector<PricePlan> plans;
    while (q.next())
        plans.push_back(readRow(q));
    return plans;
}

std::optional<PricePlan> PricePlanStore::find(qint64 id) const
{
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT * FROM PricePlans WHERE ID = :ID")))
        fail(q);
    q.bindValue(QStringLiteral(":ID"), id);
    if (!q.exec())
        fail(q);
    // No row with that ID gives nullopt rather than an error.
    if (!q.next())
        return std::nullopt;
    return readRow(q);
}

qint64 PricePlanStore::add(const PricePlan& plan) const
{
    checkValid(plan);
    // Builds "ResellerID, ProgramID, Enabled, ..." and the matching ":ResellerID, :ProgramID,
    // :Enabled, ...".
    QStringList names{QStringLiteral("ResellerID"), QStringLiteral("ProgramID")};
    for (const char* c : kColumns)
        names << QLatin1String(c);
    QStringList params;
    for (const QString& n : names)
        params << QLatin1Char(':') + n;
    QSqlQuery q(db_);
    if (!q.prepare(QStringLiteral("INSERT INTO PricePlans (%1) VALUES (%2) RETURNING ID")
                       .arg(names.join(QStringLiteral(", ")), params.join(QStringLiteral(", ")))))
        fail(q);
    // Works on a copy, so forcing EnableExpire leaves the caller's plan as it was.
    PricePlan p = plan;
    p.enableExpire = true;
    q.bindValue(QStringLiteral(":ResellerID"), 0);
    q.bindValue(QStringLiteral(":ProgramID"), 1);
    bindPlan(q, p);
    // RETURNING ID yields one row. A failed exec, or no row to read, throws.
    if (!q.exec() || !q.next())
        fail(q);
    return q.value(0).toLongLong();
}

bool PricePlanStore::modify(qint64 id, const PricePlan& plan) const
{
    checkValid(plan);
    QStringList sets;
    for (const char* c : kColumns)
        sets << QStringLiteral("%1 = :%1").arg(QLatin1String(c));
    QSqlQuery q(db_);
    if (!q.prepare(QStringLiteral("UPDATE PricePlans SET %1 WHERE ID = :ID").arg(sets.join(QStringLiteral(", ")))))
        fail(q);
    PricePlan p = plan;
    p.enableExpire = true;
    bindPlan(q, p);
    q.bindValue(QStringLiteral(":ID"), id);
    if (!q.exec())
        fail(q);
    // No row with that ID updates nothing, so the result is false.
    return q.numRowsAffected() > 0;
}

qint64 PricePlanStore::accountsUsing(qint64 id) const
{
    QSqlQuery q(db_);
    // Counts the Accounts rows whose GroupPlanID is the plan's ID.
    if (!q.prepare(QStringLiteral("SELECT COUNT(*) FROM Accounts WHERE GroupPlanID = :ID")))
        fail(q);
    q.bindValue(QStringLiteral(":ID"), id);
    if (!q.exec() || !q.next())
        fail(q);
    return q.value(0).toLongLong();
}

bool PricePlanStore::remove(qint64 id) const
{
    QSqlQuery q(db_);
    if (!q.prepare(QStringLiteral("DELETE FROM PricePlans WHERE ID = :ID")))
        fail(q);
    q.bindValue(QStringLiteral(":ID"), id);
    if (!q.exec())
        fail(q);
    // No row with that ID deletes nothing, so the result is false.
    return q.numRowsAffected() > 0;
}

void PricePlanEditor::load(const PricePlan& plan)
{
    editorFromPlan(plan, fields);
    loadedId_ = plan.id;
    // After a load, "Modify Plan" stays hidden until changed() is called.
    modifyVisible_ = false;
}

qint64 PricePlanEditor::add(const PricePlanStore& store, const QLocale& locale)
{
    if (const QString problem = validateEditor(fields); !problem.isEmpty())
        throw std::invalid_argument(problem.toStdString());
    // The editor's check runs first, then store.add runs validatePlan. A database error comes out
    // as db::DbError. The loaded ID is left as it was.
    return store.add(planFromEditor(fields, locale));
}

bool PricePlanEditor::modify(const PricePlanStore& store, const QLocale& locale)
{
    // The button is hidden before anything can fail, so it stays hidden even when this returns
    // false or throws.
    modifyVisible_ = false;
    if (!loadedId_)
        return false;
    if (const QString problem = validateEditor(fields); !problem.isEmpty())
        throw std::invalid_argument(problem.toStdString());
    return store.modify(*loadedId_, planFromEditor(fields, locale));
}

bool PricePlanEditor::remove(const PricePlanStore& store, const QLocale& locale)
{
    // The plan itself is discarded. The call is made for its effect on fields.description.
    planFromEditor(fields, locale);   // names a plan without a description, as the editor shows
    if (!loadedId_)
        return false;
    const bool removed = store.remove(*loadedId_);
    // Cleared whether or not a row was deleted, so a second Delete returns false without reaching
    // the store. If store.remove throws, this line is not reached and the ID stays set.
    loadedId_.reset();
    return removed;
}

} // namespace kiostar::priceplans
