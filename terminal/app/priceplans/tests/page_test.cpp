// The "Price plans" page on a SQLite database, offscreen: the controls the
// operator sees, the list, and what Show, Add, Delete and Modify store.

#include "backend.h"
#include "memory_store.h"

#include "kiostar/db/session.h"
#include "kiostar/priceplans/price_plans_page.h"

#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <cstdlib>

using namespace kiostar::db;
using namespace kiostar::db::test;
using namespace kiostar::priceplans;

namespace {

/// The application object, made on first use (listing the tests needs none).
void ensureApp()
{
    // `QApplication` keeps references to `argc` and `argv`, so they are static and outlive it. The
    // application is created once and shared by every test in the run.
    static int argc = 1;
    static char name[] = "price-plan-page-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}

class Page : public ::testing::Test {
protected:
    // Each test starts on a freshly reset database, with a session connected through the in-memory
    // registry and the test codec.
    void SetUp() override
    {
        ensureApp();
        QString error;
        ASSERT_TRUE(testBackend().start(&error));
        ASSERT_TRUE(testBackend().reset(&error));
        testBackend().configure(registry);
        InstallDefaults defaults;
        defaults.userName = QStringLiteral("unused");
        defaults.password = QStringLiteral("unused");
        defaults.valid = true;
        session = std::make_unique<DbSession>(registry, codec, defaults);
        ASSERT_TRUE(session->LoadDBSettings());
        ASSERT_TRUE(session->ConnectDB());

        // The frame the back-office window gives the page.
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->addWidget(new QLabel(QStringLiteral("Price Plans - Pre-Paid Setup"), window.get()));
        tabs = new QTabWidget(window.get());
        tabs->setObjectName("Page_PricePlans");
        for (const char* t : {"Time and Price", "Daily Limits", "Bandwidth Limits", "Expiration", "Money"}) {
            auto* w = new QWidget(tabs);
            // Drops the spaces from the title, so "Time and Price" becomes `Tab_TimeandPrice`, the
            // name the constructor looks up.
            w->setObjectName(QStringLiteral("Tab_") + QString::fromLatin1(t).remove(u' '));
            tabs->addTab(w, QString::fromLatin1(t));
        }
        layout->addWidget(tabs);
        // Parented to the window, so it is destroyed with it after each test.
        page = new PricePlansPage(window.get(), tabs, window.get());
        // Stand-alone answers true, so Show reuses the connection opened in `SetUp` instead of
        // reconnecting.
        page->attach(session.get(), [] { return true; });
        // Records every delete question and answers with `answer`, so no dialog ever opens.
        page->setConfirm([this](const QString& q) {
            questions << q;
            return answer;
        });
        window->resize(900, 700);
    }

    template <typename W = QWidget>
    W* control(const char* name) const
    {
        // A missing control records a failure but still returns `nullptr`; callers that use the
        // result directly must find it.
        W* w = window->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void click(const char* button) { control<QPushButton>(button)->click(); }
    // Reads and writes the same database as the page, to set up plans or check what the buttons
    // stored.
    PricePlanStore store() const { return PricePlanStore(session->database()); }
    /// The row of the list that shows plan @p id.
    int rowOf(qint64 id) const
    {
        // The index into `plans()` is also the list row, because `fillList` keeps that order.
        for (size_t r = 0; r < page->plans().size(); ++r)
            if (page->plans()[r].id == id)
                return int(r);
        return -1;
    }

    MemoryStore registry;
    TestCodec codec;
    std::unique_ptr<DbSession> session;
    std::unique_ptr<QWidget> window;
    QTabWidget* tabs = nullptr;
    PricePlansPage* page = nullptr;
    QStringList questions;
    bool answer = true;
};

TEST_F(Page, EveryControlWithItsCaptionAndTheFreshForm)
{
    const struct {
        const char* name;
        const char* caption;
    } checks[] = {
        {"Check_PricePlansEnabled", "Price plan is enabled"}, {"Check_PricePlansUnlimitedTime", "Unlimited time"},
        {"Check_PricePlansUnlimitedQuota", "Unlimited quota"}, {"Check_PricePlansDLTime", "Limit daily time usage"},
        {"Check_PricePlansDLQuota", "Bandwidth quota daily limit"},
        {"Check_PricePlansDLLogin", "Limit number of daily logins"}, {"Check_PricePlansExpireIn", "Account expires in"},
        {"Check_PricePlansExpireAfter", "Account expires after"},
        {"Check_PricePlansEnableSessionLimit", "Limit session and force re-login each"},
        {"Check_PricePlanInternet", "Internet"}, {"Check_PricePlanGames", "Games"},
        {"Check_PricePlanPrograms", "Programs"}, {"Check_EnablePPCat4", "Internet"}, {"Check_EnablePPCat5", "Games"},
        {"Check_EnablePPCat6", "Programs"},
    };
    for (const auto& c : checks)
        if (auto* box = control<QCheckBox>(c.name)) {
            EXPECT_EQ(box->text(), QString::fromLatin1(c.caption)) << c.name;
        }
    const struct {
        const char* name;
        const char* caption;
    } buttons[] = {{"Button_PricePlanShow", "Show"}, {"Button_PricePlanAdd", "Add Plan"},
                   {"Button_PricePlanDelete", "Delete Plan"}, {"Button_PricePlanModify", "Modify Plan"}};
    for (const auto& b : buttons)
        if (auto* button = control<QPushButton>(b.name)) {
            EXPECT_EQ(button->text(), QString::fromLatin1(b.caption));
        }
    for (const char* name : {"Edit_PricePlansDescription", "Spin_PricePlansTimeH", "Spin_PricePlansTimeM",
                             "currency_PricePlanPrice", "currency_PricePlanMoney", "Spin_PricePlansDLLogin",
                             "Spin_PricePlansDLTimeH", "Spin_PricePlansDLTimeM", "Combo_PricePlansSoftware",
                             "Spin_PricePlansQuota", "Combo_PricePlansQuotaXB", "Spin_PricePlansDailyQuota",
                             "Combo_PricePlansDailyQuotaXB", "Spin_PricePlansDownload", "Combo_PricePlansDownloadXB",
                             "Spin_PricePlansUpload", "Combo_PricePlansUploadXB", "Spin_PricePlansExpireIn",
                             "Spin_PricePlansExpireAfter", "Spin_PricePlansSLTimeH", "Spin_PricePlansSLTimeM",
                             "Grid_PricePlans", "View_PricePlans_"})
        control(name);
    // Index 4 of the size units is TB, and index 3 of the speed units is Mb (Mbits).
    EXPECT_EQ(control<QComboBox>("Combo_PricePlansQuotaXB")->itemText(4), QStringLiteral("TB"));
    EXPECT_EQ(control<QComboBox>("Combo_PricePlansUploadXB")->itemText(3), QStringLiteral("Mb (Mbits)"));
    EXPECT_EQ(control<QListWidget>("Combo_PricePlansSoftware")->count(), 6);
    for (const char* minutes : {"Spin_PricePlansTimeM", "Spin_PricePlansDLTimeM", "Spin_PricePlansSLTimeM"})
        EXPECT_EQ(control<QSpinBox>(minutes)->maximum(), 59);
    for (const char* money : {"currency_PricePlanPrice", "currency_PricePlanMoney"})
        EXPECT_EQ(control<QDoubleSpinBox>(money)->minimum(), 0);

    // `isVisible` is false for any widget whose window has never been shown, so the hidden Modify
    // is checked only after `show`.
    window->show();
    EXPECT_FALSE(control("Button_PricePlanModify")->isVisible());
    EXPECT_EQ(page->fields(), PlanEditorFields{});
}

TEST_F(Page, AddShowsTheNewPlanInTheListWithItsColumns)
{
    // 1 h 30 min is stored as 1·3600 + 30·60 = 5400 seconds, and 5 GB as 5·2³⁰ = 5368709120 bytes.
    control<QSpinBox>("Spin_PricePlansTimeH")->setValue(1);
    control<QSpinBox>("Spin_PricePlansTimeM")->setValue(30);
    control<QDoubleSpinBox>("currency_PricePlanPrice")->setValue(3.5);
    control<QDoubleSpinBox>("Spin_PricePlansQuota")->setValue(5);
    control<QComboBox>("Combo_PricePlansQuotaXB")->setCurrentIndex(GB);
    click("Button_PricePlanAdd");
    EXPECT_EQ(control<QLineEdit>("Edit_PricePlansDescription")->text(), QStringLiteral("1:30"));
    ASSERT_EQ(page->plans().size(), 1u);
    const PricePlan p = page->plans()[0];
    EXPECT_EQ(p.time, 5400);
    EXPECT_EQ(p.quota, 5LL << 30);
    EXPECT_EQ(p.description, QStringLiteral("1:30"));

    auto* view = control<QTableView>("View_PricePlans_");
    const auto* model = view->model();
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Price"));
    // No currency has been set, so the Price cell has no prefix.
    EXPECT_EQ(model->index(0, 0).data().toString(), QStringLiteral("3.50"));
    EXPECT_EQ(model->index(0, 7).data().toString(), QStringLiteral("5400"));
    EXPECT_EQ(model->index(0, 9).data().toString(), QString::number(5LL << 30));
    EXPECT_EQ(model->index(0, 11).data().toString(), QStringLiteral("1:30"));
    EXPECT_EQ(view->columnWidth(11), 355);
    // Column 12 is ID, which is hidden in the view; column 10 is the visible UnlimitedQuota check.
    EXPECT_TRUE(view->isColumnHidden(12));   // ID
    EXPECT_FALSE(view->isColumnHidden(10));
}

TEST_F(Page, LoadingHidesModifyAndEveryChangeShowsIt)
{
    PlanEditorFields f;
    f.description = QStringLiteral("Stored");
    store().add(planFromEditor(f));
    click("Button_PricePlanShow");
    window->show();
    auto* modify = control("Button_PricePlanModify");
    // Loading the stored plan must leave Modify hidden.
    page->View_PricePlans_CellClick(0);
    EXPECT_FALSE(modify->isVisible());
    // One control of each kind, the second row of access boxes included.
    const std::function<void()> changes[] = {
        [&] { control<QCheckBox>("Check_EnablePPCat5")->click(); },
        [&] { control<QCheckBox>("Check_PricePlansEnabled")->click(); },
        [&] { control<QLineEdit>("Edit_PricePlansDescription")->setText(QStringLiteral("x")); },
        [&] { control<QSpinBox>("Spin_PricePlansSLTimeM")->setValue(3); },
        [&] { control<QComboBox>("Combo_PricePlansUploadXB")->setCurrentIndex(Mbits); },
        [&] { control<QDoubleSpinBox>("currency_PricePlanMoney")->setValue(2); },
        [&] { control<QListWidget>("Combo_PricePlansSoftware")->item(2)->setCheckState(Qt::Unchecked); },
    };
    // Each change starts from a fresh load, so every kind of control is shown to reveal Modify on
    // its own.
    for (size_t i = 0; i < std::size(changes); ++i) {
        page->View_PricePlans_CellClick(0);
        ASSERT_FALSE(modify->isVisible()) << i;
        changes[i]();
        EXPECT_TRUE(modify->isVisible()) << i;
    }
    click("Button_PricePlanModify");
    EXPECT_FALSE(modify->isVisible());
}

// After an Add the list is read again and its current row is another plan:
// Modify and Delete still act on the plan the operator loaded.
TEST_F(Page, ModifyAndDeleteActOnTheLoadedPlan)
{
    for (const char* name : {"First", "Second"}) {
        PlanEditorFields f;
        f.description = QString::fromLatin1(name);
        store().add(planFromEditor(f));
    }
    click("Button_PricePlanShow");
    const qint64 first = page->plans()[0].id;
    page->View_PricePlans_CellClick(rowOf(first));
    control<QLineEdit>("Edit_PricePlansDescription")->setText(QStringLiteral("Copy"));
    // The Add re-reads the list, yet the editor keeps First loaded, so the following Modify
    // changes First and not the copy.
    click("Button_PricePlanAdd");
    ASSERT_EQ(page->plans().size(), 3u);
    control<QLineEdit>("Edit_PricePlansDescription")->setText(QStringLiteral("First, changed"));
    click("Button_PricePlanModify");
    EXPECT_EQ(store().find(first)->description, QStringLiteral("First, changed"));
    EXPECT_EQ(store().list()[1].description, QStringLiteral("Second"));
    EXPECT_EQ(store().list()[2].description, QStringLiteral("Copy"));

    // Delete asks first; "No" keeps the plan.
    answer = false;
    click("Button_PricePlanDelete");
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].contains(QStringLiteral("First, changed")));
    EXPECT_EQ(store().list().size(), 3u);
    answer = true;
    click("Button_PricePlanDelete");
    EXPECT_FALSE(store().find(first).has_value());
    EXPECT_EQ(page->plans().size(), 2u);
}

TEST_F(Page, DeleteWithAnEmptyDescriptionNamesItAfterItsTime)
{
    control<QLineEdit>("Edit_PricePlansDescription")->clear();
    control<QSpinBox>("Spin_PricePlansTimeH")->setValue(2);
    // With no description, 2 h and 0 min fill in the name `"2:00"` before the check for a loaded
    // plan stops the delete.
    click("Button_PricePlanDelete");   // nothing loaded: nothing deleted, nothing asked
    EXPECT_EQ(control<QLineEdit>("Edit_PricePlansDescription")->text(), QStringLiteral("2:00"));
    EXPECT_TRUE(questions.isEmpty());
}

TEST_F(Page, SpeedLoadsInAUnitWhereItIsWhole)
{
    // 100 Kbits is stored as 100·1024/8 = 12800 bytes. In KBytes that is 12800/1024 = 12.5, not
    // whole, so loading keeps Kbits and the value 100.
    control<QDoubleSpinBox>("Spin_PricePlansDownload")->setValue(100);
    control<QComboBox>("Combo_PricePlansDownloadXB")->setCurrentIndex(Kbits);
    click("Button_PricePlanAdd");
    EXPECT_EQ(page->plans()[0].download, 12800);
    control<QComboBox>("Combo_PricePlansDownloadXB")->setCurrentIndex(KBytes);
    page->View_PricePlans_CellClick(0);
    // 12.5 KB would show as a whole 12 or 13 and be saved so.
    EXPECT_EQ(control<QComboBox>("Combo_PricePlansDownloadXB")->currentIndex(), Kbits);
    EXPECT_EQ(control<QDoubleSpinBox>("Spin_PricePlansDownload")->value(), 100);
}

TEST_F(Page, Screenshot)
{
    // Three plans of 1, 24 and 168 hours priced 1.5, 3 and 4.5. Only the week plan has a limited
    // quota, and the day pass alone lacks the second Games box.
    const char* names[] = {"Hour", "Day pass", "Week, 5 GB"};
    const int hours[] = {1, 24, 168};
    for (int i = 0; i < 3; ++i) {
        PlanEditorFields f;
        f.description = QString::fromLatin1(names[i]);
        f.timeH = hours[i];
        f.price = 1.5 * (i + 1);
        f.quota = 5;
        f.quotaUnit = GB;
        f.unlimitedQuota = i != 2;
        f.cat5 = i != 1;
        store().add(planFromEditor(f));
    }
    page->setCurrency(QStringLiteral("EUR"));
    click("Button_PricePlanShow");
    page->View_PricePlans_CellClick(2);
    window->show();
    QApplication::processEvents();
    // Images are saved only when `KV_SCREENSHOT_DIR` is set and not empty, one per editor tab,
    // numbered by tab index. The row count is checked either way.
    if (const char* keep = std::getenv("KV_SCREENSHOT_DIR"); keep && *keep) {
        for (int t = 0; t < tabs->count(); ++t) {
            tabs->setCurrentIndex(t);
            QApplication::processEvents();
            window->grab().save(QString::fromLocal8Bit(keep) + QStringLiteral("/price-plans-%1.png").arg(t));
        }
    }
    EXPECT_EQ(control<QTableView>("View_PricePlans_")->model()->rowCount(), 3);
}

} // namespace
