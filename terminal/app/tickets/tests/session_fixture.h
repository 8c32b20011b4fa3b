/*
 * Gives each test a fresh database session on the shared test backend. The backend is started once
 * per test program through function-local statics; a failed start is remembered, so every later
 * test is skipped with the same message instead of starting again. Each SetUp resets the backend,
 * configures the in-memory store, builds a DbSession with placeholder install defaults and the C
 * locale, and loads settings before connecting. addPlan and scalar run SQL on that session's
 * connection and report failures through gtest without aborting the test.
 */
#pragma once
// A terminal database session on the test program's backend (SQLite file or
// private PostgreSQL), with helpers to add price plans.

#include "backend.h"
#include "memory_store.h"

#include "kiostar/db/session.h"

#include "kv/test/support.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>

namespace kiostar::test {

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool started = false;
        static QString startError;
        if (!started) {
            started = true;
            // A failed start with no message gets a fixed one, so the skip check below still
            // fires.
            if (!db::test::testBackend().start(&startError) && startError.isEmpty())
                startError = QStringLiteral("backend did not start");
        }
        if (!startError.isEmpty())
            KV_SERVICE_UNAVAILABLE(startError.toStdString());
        QString error;
        ASSERT_TRUE(db::test::testBackend().reset(&error)) << error.toStdString();
        db::test::testBackend().configure(store);
        db::InstallDefaults defaults;
        defaults.userName = QStringLiteral("unused");
        defaults.password = QStringLiteral("unused");
        defaults.valid = true;
        session = std::make_unique<db::DbSession>(store, codec, defaults);
        session->setLocale(QLocale::c());
        ASSERT_TRUE(session->LoadDBSettings()) << session->lastError().toStdString();
        ASSERT_TRUE(session->ConnectDB()) << session->lastError().toStdString();
    }

    /// Inserts a plan; the columns not given keep their defaults.
    qint64 addPlan(const QVariantMap& values)
    {
        // QVariantMap iterates in key order, so {Price, Description} yields INSERT INTO PricePlans
        // (Description, Price) VALUES (:Description, :Price) RETURNING ID.
        QStringList names, params;
        for (auto it = values.begin(); it != values.end(); ++it) {
            names << it.key();
            params << QLatin1Char(':') + it.key();
        }
        QSqlQuery q(session->database());
        q.prepare(QStringLiteral("INSERT INTO PricePlans (%1) VALUES (%2) RETURNING ID")
                      .arg(names.join(QStringLiteral(", ")), params.join(QStringLiteral(", "))));
        for (auto it = values.begin(); it != values.end(); ++it)
            q.bindValue(QLatin1Char(':') + it.key(), it.value());
        // A failed insert records a gtest failure and returns -1.
        if (!q.exec() || !q.next()) {
            ADD_FAILURE() << q.lastError().text().toStdString();
            return -1;
        }
        return q.value(0).toLongLong();
    }

    /// One value of one row, for checks.
    QVariant scalar(const QString& sql)
    {
        QSqlQuery q(session->database());
        if (!q.exec(sql) || !q.next()) {
            ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
            return {};
        }
        return q.value(0);
    }

    db::test::MemoryStore store;
    db::test::TestCodec codec;
    std::unique_ptr<db::DbSession> session;
};

} // namespace kiostar::test
