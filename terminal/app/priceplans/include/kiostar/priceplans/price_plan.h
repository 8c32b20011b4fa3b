#pragma once
// The price plans the terminal sells: how the editor's fields (hours and
// minutes, sizes in KB to TB, speeds in bytes or bits) become the stored
// values (seconds, bytes, bytes per second) and back, the product list and
// its stored text, the time and size texts of the list and the receipt, and
// the plan table's INSERT, UPDATE and DELETE on the terminal's database
// session (every value bound).

#include <QLocale>
#include <QSqlDatabase>
#include <QString>

#include <limits>

#include <array>
#include <optional>
#include <vector>

namespace kiostar::priceplans {

/// How FormatMinutes writes times and FormatBytes byte counts. Start-up
/// selects hours and minutes and an automatic unit; no other mode exists.
enum class TimeDisplay { NotSet, HoursMinutes };
enum class ByteDisplay { NotSet, AutomaticUnit };
struct DisplayModes {
    TimeDisplay time = TimeDisplay::NotSet;
    ByteDisplay bytes = ByteDisplay::NotSet;
};
/// The start-up step that selects the display modes.
void SetPricePlanDisplayModes();
DisplayModes displayModes();

/// Seconds rounded up to whole minutes, written H:nn with the locale's time
/// separator (any number of hours). "0" for a negative count.
QString FormatMinutes(qint32 seconds, const QLocale& locale = QLocale::system());
/// Bytes in an automatic unit (KB below 1 MB, negative counts too, then MB,
/// GB, TB, PB), two decimals with the locale's decimal separator.
QString FormatBytes(qint64 bytes, const QLocale& locale = QLocale::system());
/// Whole hours of a number of seconds.
qint64 SplitHours(double seconds);
/// Minutes (0-59) of a number of seconds within its hour, rounded (halves to
/// even); a count that would round up to 60 gives 59.
int SplitMinutes(double seconds);
/// The time separator of @p locale's short time format (":" when it has none).
QString timeSeparator(const QLocale& locale);

/// Size units of the quota fields: "Bytes", "KB", "MB", "GB", "TB".
enum SizeUnit { Bytes = 0, KB = 1, MB = 2, GB = 3, TB = 4 };
/// Speed units of the download and upload fields.
enum SpeedUnit { KBytes = 0, Kbits = 1, MBytes = 2, Mbits = 3 };
/// No entry selected in a unit list.
constexpr int kNoUnit = -1;

const QStringList& sizeUnitNames();
const QStringList& speedUnitNames();
/// Bytes of one unit; 0 for no or an unknown unit (the value is then 0).
double sizeFactor(int unit);
double speedFactor(int unit);

/// A size field in a unit as bytes, truncated; 0 without a unit.
qint64 sizeToBytes(double value, int unit);
/// A speed field in a unit as bytes per second, rounded (halves to even);
/// 0 without a unit.
qint64 speedToBytes(double value, int unit);

struct UnitValue {
    int unit = kNoUnit;
    double value = 0;
};
/// The unit a stored size is shown in: KB below 1 MB, MB, GB, then TB.
UnitValue bytesToSize(qint64 bytes);
/// A stored speed in the unit @p shownUnit when it is a whole number there;
/// otherwise in the first unit of the list where it is whole, or in Kbits
/// (the finest) rounded. With no unit shown the field keeps @p keptValue.
UnitValue bytesToSpeed(qint64 bytesPerSecond, int shownUnit, double keptValue);

/// The product list: entry 0 "every product", 1 to 5 the five products.
using SoftwareList = std::array<bool, 6>;
const QStringList& softwareNames();
QString SoftwareToText(const SoftwareList& list);
SoftwareList TextToSoftware(const QString& text);
void SyncAnySoftware(SoftwareList& list);

/// One row of PricePlans as stored (the columns the editor reads and writes).
struct PricePlan {
    qint64 id = 0;
    int resellerId = 0;
    int programId = 1;
    bool enabled = true;
    QString description;
    double price = 0;
    double money = 0;
    double time = 0;            ///< seconds
    QString timeHHMM;
    bool unlimitedTime = false;
    qint64 quota = 0;           ///< bytes
    bool unlimitedQuota = false;
    qint64 download = 0;        ///< bytes per second
    qint64 upload = 0;
    bool enableDailyTime = false;
    qint64 dailyTime = 0;       ///< seconds per day
    bool enableDailyQuota = false;
    qint64 dailyQuota = 0;      ///< bytes per day
    bool enableDailyLogins = false;
    int dailyLogins = 0;
    bool enableExpire = true;
    int expireIn = 0;           ///< days from first usage, 0 none
    int expireAfter = 0;        ///< days from last usage, 0 none
    QString software;
    bool enableInternet = true;
    bool enableGames = true;
    bool enablePrograms = true;
    bool enableProgCat4 = true;
    bool enableProgCat5 = true;
    bool enableProgCat6 = true;
    bool sessionLimitEnable = false;
    qint64 sessionLimit = 0;    ///< seconds

    bool operator==(const PricePlan&) const = default;
};

/// Hours of the editor's time fields: up to what a 32-bit count of seconds
/// holds.
inline constexpr int kMaxHours = std::numeric_limits<qint32>::max() / 3600 - 1;

/// What the editor's controls hold.
struct PlanEditorFields {
    bool enabled = true;
    QString description;
    double price = 0;
    double money = 0;
    qint64 timeH = 10;
    int timeM = 0;
    bool unlimitedTime = true;
    bool internet = true, games = true, programs = true;
    bool cat4 = true, cat5 = true, cat6 = true;
    bool enableDailyLogins = false;
    int dailyLogins = 30;
    bool enableDailyTime = false;
    qint64 dailyTimeH = 10;
    int dailyTimeM = 0;
    /// A fresh plan is offered in every product (what its empty stored text
    /// means), so that the list shows what Add stores.
    SoftwareList software{true, true, true, true, true, true};
    double quota = 0;
    int quotaUnit = MB;
    bool unlimitedQuota = true;
    bool enableDailyQuota = false;
    double dailyQuota = 0;
    int dailyQuotaUnit = MB;
    double download = 100;
    int downloadUnit = KBytes;
    double upload = 100;
    int uploadUnit = KBytes;
    bool expireInOn = false;
    int expireIn = 30;
    bool expireAfterOn = false;
    int expireAfter = 30;
    bool sessionLimitEnable = false;
    qint64 sessionLimitH = 0;
    int sessionLimitM = 0;

    bool operator==(const PlanEditorFields&) const = default;
};

/// The values Add and Modify store. An empty description is named after
/// the time: fields.description is set to that text too, as the editor shows.
PricePlan planFromEditor(PlanEditorFields& fields, const QLocale& locale = QLocale::system());
/// Loads a stored plan into @p fields; the speed units stay as shown unless
/// the speed is not whole there.
void editorFromPlan(const PricePlan& plan, PlanEditorFields& fields);

/// Why a plan cannot be stored: empty when it can (price and money not
/// negative, counts in range).
QString validatePlan(const PricePlan& plan);
/// Why the editor's fields cannot be stored: empty when they can. A product
/// list with nothing ticked is refused: its stored text would be the empty
/// one, which offers the plan in every product.
QString validateEditor(const PlanEditorFields& fields);

/// The PricePlans table on an open connection. Statements bind every value.
/// Errors throw db::DbError.
class PricePlanStore {
public:
    explicit PricePlanStore(QSqlDatabase db) : db_(std::move(db)) {}
    /// Every plan, in ID order.
    std::vector<PricePlan> list() const;
    std::optional<PricePlan> find(qint64 id) const;
    /// Inserts @p plan (ResellerID 0, ProgramID 1, EnableExpire true) and
    /// returns its new ID.
    qint64 add(const PricePlan& plan) const;
    /// Updates the plan @p id; false when there is no such plan.
    bool modify(qint64 id, const PricePlan& plan) const;
    /// How many ticket accounts were sold with plan @p id (their receipts
    /// name the plan).
    qint64 accountsUsing(qint64 id) const;
    /// Deletes the plan @p id; false when there is no such plan.
    bool remove(qint64 id) const;

private:
    QSqlDatabase db_;
};

/// The editor behind the page: its fields, the plan loaded into it, and
/// whether "Modify Plan" is offered. Modify and Delete act on the plan that
/// was loaded (not on whatever row the list shows as current), so a list
/// that moved after an Add cannot make them hit another plan.
class PricePlanEditor {
public:
    PlanEditorFields fields;

    /// Loads @p plan into the fields; it becomes the plan Modify and Delete
    /// act on, and "Modify Plan" is hidden.
    void load(const PricePlan& plan);
    /// The operator changed a field: "Modify Plan" is offered.
    void changed() { modifyVisible_ = true; }
    bool modifyVisible() const { return modifyVisible_; }
    std::optional<qint64> loadedId() const { return loadedId_; }

    /// "Add Plan": stores the fields as a new plan and returns its ID. An
    /// invalid plan throws std::invalid_argument and stores nothing.
    qint64 add(const PricePlanStore& store, const QLocale& locale = QLocale::system());
    /// "Modify Plan": hides the button and stores the fields over the loaded
    /// plan. False when no plan is loaded or it is gone.
    bool modify(const PricePlanStore& store, const QLocale& locale = QLocale::system());
    /// "Delete Plan": deletes the loaded plan. False when no plan is loaded
    /// or it is gone. The caller asks the operator first.
    bool remove(const PricePlanStore& store, const QLocale& locale = QLocale::system());

private:
    std::optional<qint64> loadedId_;
    bool modifyVisible_ = false;
};

} // namespace kiostar::priceplans
