// The plan table's statements on the terminal's database session, run
// unchanged on SQLite (unit) and on a private PostgreSQL server (service).

#include "backend.h"
#include "memory_store.h"

#include "kiostar/db/errors.h"
#include "kiostar/db/session.h"
#include "kiostar/priceplans/price_plan.h"

#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <QSqlQuery>

using namespace kiostar::db;
using namespace kiostar::db::test;
using namespace kiostar::priceplans;

namespace {

// The backend is started once per process; if it failed, every test is reported as unavailable
// with the saved reason. Each test then resets the database, builds a session with placeholder
// credentials, connects and wraps the session's database in a PricePlanStore.
class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static, so only the first test tries to start the backend and later tests reuse its
        // result.
        static bool started = false;
        static QString startError;
        if (!started) {
            started = true;
            if (!testBackend().start(&startError))
                startError = startError.isEmpty() ? QStringLiteral("backend did not start") : startError;
        }
        if (!startError.isEmpty())
            KV_SERVICE_UNAVAILABLE(startError.toStdString());
        QString error;
        // A fresh database for each test, so ids and row counts below start from an empty table.
        ASSERT_TRUE(testBackend().reset(&error)) << error.toStdString();
        testBackend().configure(registry);
        InstallDefaults defaults;
        defaults.userName = QStringLiteral("unused");
        defaults.password = QStringLiteral("unused");
        defaults.valid = true;
        session = std::make_unique<DbSession>(registry, codec, defaults);
        ASSERT_TRUE(session->LoadDBSettings()) << session->lastError().toStdString();
        ASSERT_TRUE(session->ConnectDB()) << session->lastError().toStdString();
        // The store shares the session's connection, so the test's own QSqlQuery and
        // CollectPricePlans see its rows.
        store = std::make_unique<PricePlanStore>(session->database());
    }

    /// A plan typed into a fresh editor with @p description.
    PricePlan typed(const QString& description)
    {
        // The C locale keeps the time text that names the plan the same on every machine.
        PlanEditorFields f;
        f.description = description;
        return planFromEditor(f, QLocale::c());
    }

    MemoryStore registry;
    TestCodec codec;
    std::unique_ptr<DbSession> session;
    std::unique_ptr<PricePlanStore> store;
};

// The description holds quotes and SQL to show it is stored as a value. 2^53 + 1 is the first
// integer a double cannot hold exactly, so it only comes back equal if stored and read as an
// integer; enableExpire comes back true whatever was written.
TEST_F(Store, EveryColumnRoundTripsAndBigCountsStayExact)
{
    PricePlan p;
    p.enabled = false;
    p.description = QStringLiteral("Day pass 'quoted'; DROP TABLE PricePlans; --");
    p.price = 12.345;
    p.money = 0.1;
    p.time = 5400;
    p.timeHHMM = QStringLiteral("1:30");
    p.unlimitedTime = true;
    p.quota = 5LL << 30;   // more than 32 bits hold
    p.unlimitedQuota = true;
    p.download = 3LL << 40;
    p.upload = 12800;
    p.enableDailyTime = true;
    p.dailyTime = 7LL << 32;
    p.enableDailyQuota = true;
    p.dailyQuota = (1LL << 53) + 1;
    p.enableDailyLogins = true;
    p.dailyLogins = 30;
    p.expireIn = 7;
    p.expireAfter = 9;
    p.software = QStringLiteral("1|3|");
    p.enableGames = false;
    p.enableProgCat5 = false;
    p.sessionLimitEnable = true;
    p.sessionLimit = 2700;
    p.enableExpire = false;   // always written true
    const qint64 id = store->add(p);
    const auto back = store->find(id);
    ASSERT_TRUE(back.has_value());
    PricePlan want = p;
    want.id = id;
    want.enableExpire = true;
    EXPECT_EQ(*back, want);

    // Modify writes the quotas of a fresh editor form with 5 GB in each.
    PlanEditorFields f;
    f.quota = 5;
    f.quotaUnit = GB;
    f.dailyQuota = 5;
    f.dailyQuotaUnit = GB;
    ASSERT_TRUE(store->modify(id, planFromEditor(f, QLocale::c())));
    EXPECT_EQ(store->find(id)->quota, 5LL << 30);
    EXPECT_EQ(store->find(id)->dailyQuota, 5LL << 30);
    EXPECT_EQ(store->list().size(), 1u);   // the quoted text stayed a value
}

// Plans list in ascending id order with programId 1 and resellerId 0 as written by add.
// accountsUsing counts Accounts rows whose GroupPlanID is the plan; removing or modifying a plan
// already removed returns false.
TEST_F(Store, ListIsInIdOrderAndDeleteRemovesOnlyItsPlan)
{
    const qint64 a = store->add(typed(QStringLiteral("A")));
    const qint64 b = store->add(typed(QStringLiteral("B")));
    const qint64 c = store->add(typed(QStringLiteral("C")));
    std::vector<PricePlan> plans = store->list();
    ASSERT_EQ(plans.size(), 3u);
    EXPECT_EQ(plans[0].id, a);
    EXPECT_EQ(plans[2].id, c);
    EXPECT_EQ(plans[1].programId, 1);
    EXPECT_EQ(plans[1].resellerId, 0);
    EXPECT_EQ(store->accountsUsing(b), 0);
    QSqlQuery sold(session->database());
    // Two accounts sold on plan b, with both parameters bound to its id.
    ASSERT_TRUE(sold.prepare(QStringLiteral("INSERT INTO Accounts (Account, GroupPlanID) VALUES ('T1', :P), ('T2', :P2)")));
    sold.bindValue(QStringLiteral(":P"), b);
    sold.bindValue(QStringLiteral(":P2"), b);
    ASSERT_TRUE(sold.exec());
    EXPECT_EQ(store->accountsUsing(b), 2);
    EXPECT_EQ(store->accountsUsing(a), 0);
    EXPECT_TRUE(store->remove(b));
    EXPECT_FALSE(store->remove(b));
    EXPECT_FALSE(store->modify(b, typed(QStringLiteral("gone"))));
    plans = store->list();
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[1].description, QStringLiteral("C"));
}

// A negative price on add and a negative money value on modify throw std::invalid_argument, and
// the table is left as it was.
TEST_F(Store, NegativePriceOrMoneyIsRefusedAndNothingStored)
{
    PricePlan p = typed(QStringLiteral("bad"));
    p.price = -1;
    EXPECT_THROW(store->add(p), std::invalid_argument);
    const qint64 id = store->add(typed(QStringLiteral("good")));
    p.price = 1;
    p.money = -1;
    EXPECT_THROW(store->modify(id, p), std::invalid_argument);
    EXPECT_EQ(store->find(id)->description, QStringLiteral("good"));
    EXPECT_EQ(store->list().size(), 1u);
}

// The list is read again after an Add, so its current row may now be another
// plan: Modify and Delete still act on the plan loaded in the editor.
TEST_F(Store, ModifyAndDeleteActOnTheLoadedPlanNotTheListRow)
{
    const qint64 first = store->add(typed(QStringLiteral("First")));
    const qint64 second = store->add(typed(QStringLiteral("Second")));
    // A loaded plan shows no Modify until a field changes; Add stores a copy, keeps the loaded
    // plan as the one Modify and Delete act on, and leaves Modify showing.
    PricePlanEditor editor;
    editor.load(*store->find(first));
    EXPECT_FALSE(editor.modifyVisible());
    // Copy it as a new plan, then change the fields and modify.
    editor.fields.description = QStringLiteral("Copy");
    editor.changed();
    const qint64 copy = editor.add(*store);
    EXPECT_TRUE(editor.modifyVisible());   // Add leaves it as it was
    editor.fields.description = QStringLiteral("First, renamed");
    EXPECT_TRUE(editor.modify(*store));
    EXPECT_FALSE(editor.modifyVisible());
    EXPECT_EQ(store->find(first)->description, QStringLiteral("First, renamed"));
    EXPECT_EQ(store->find(second)->description, QStringLiteral("Second"));
    EXPECT_EQ(store->find(copy)->description, QStringLiteral("Copy"));

    // With the description cleared, Delete still removes the loaded plan and names the fields
    // after their time, 10:00 here.
    editor.fields.description.clear();
    EXPECT_TRUE(editor.remove(*store));
    EXPECT_EQ(editor.fields.description, QStringLiteral("10:00"));   // named after its time, as before a delete
    EXPECT_FALSE(store->find(first).has_value());
    EXPECT_EQ(store->list().size(), 2u);
    // Nothing loaded any more: neither acts.
    EXPECT_FALSE(editor.remove(*store));
    EXPECT_FALSE(editor.modify(*store));
    EXPECT_EQ(store->list().size(), 2u);
}

TEST_F(Store, PlanAddedInTheEditorIsOfferedToCustomers)
{
    PricePlanEditor editor;
    editor.fields.description = QStringLiteral("Hour");
    editor.fields.price = 2.5;
    const qint64 id = editor.add(*store);
    // The session reads the table again, so the plan just added is in the collection offered to
    // customers.
    session->CollectPricePlans();
    ASSERT_EQ(session->pricePlanCollection().size(), 1u);
    EXPECT_EQ(session->pricePlanCollection()[0].id, id);
    EXPECT_EQ(session->pricePlanCollection()[0].description, QStringLiteral("Hour"));
    EXPECT_EQ(session->pricePlanCollection()[0].price, 2.5);
}

TEST_F(Store, ClosedSessionThrows)
{
    // A store made on a closed session throws DbError as soon as it lists.
    session->DisconnectDB();
    EXPECT_THROW(PricePlanStore(session->database()).list(), DbError);
}

} // namespace
