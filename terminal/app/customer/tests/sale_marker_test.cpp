// The marker of a sale in progress and what a marker left by a stop asks
// for, by whether the sale committed, whether its cash was taken and whether
// its ticket is held.

#include "kiostar/customer/sale_marker.h"

#include "kv/atomic_file.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <filesystem>

using kiostar::customer::ResolveSale;
using kiostar::customer::SaleMarker;
using kiostar::customer::SaleMarkerFile;

TEST(SaleMarker, RoundTripsAnyCodeAndKeepsADamagedFileAside)
{
    kv::test::TempDir dir("kiostar-marker");
    // Reading before any write finds no marker.
    const SaleMarkerFile file(QString::fromStdString(dir.file("Data/SaleInProgress")));
    EXPECT_FALSE(file.read());
    // The code holds a percent sign, a newline and a blank, to show any characters survive the
    // file format.
    const SaleMarker written{41, QStringLiteral("50%\nOFF ABC"), 7, true, 500};
    ASSERT_TRUE(file.write(written));
    // The marker is readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(dir.file("Data/SaleInProgress")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::optional<SaleMarker> read = file.read();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->accountId, 41);
    EXPECT_EQ(read->code, written.code);
    EXPECT_EQ(read->invoiceId, 7);
    EXPECT_TRUE(read->cash);
    EXPECT_EQ(read->cashBefore, 500);
    EXPECT_TRUE(file.remove());
    // Removing an absent marker still succeeds.
    EXPECT_TRUE(file.remove()) << "nothing left to remove";

    // The damaged contents lack fields, give a negative account or use a cash flag of 2. Each read
    // fails and leaves nothing at the marker's path.
    for (const char* damaged : {"account 41\ncode A\n", "account -1\ncode A\ninvoice 7\ncash 1\ncash-before 5\n",
                                "account 41\ncode A\ninvoice 7\ncash 2\ncash-before 5\n"}) {
        SCOPED_TRACE(damaged);
        ASSERT_TRUE(kv::writeFileAtomic(dir.file("Data/SaleInProgress"), damaged, 0600));
        EXPECT_FALSE(file.read());
        EXPECT_FALSE(std::filesystem::exists(dir.file("Data/SaleInProgress"))) << "kept aside";
    }
}

TEST(SaleMarker, ResolutionByCommitCashAndTicket)
{
    const SaleMarker cash{41, QStringLiteral("ABCDEFGH"), 7, true, 500};
    const SaleMarker card{41, QStringLiteral("ABCDEFGH"), 7, false, 300};
    struct Case {
        const char* what;
        SaleMarker marker;
        bool committed;
        qint64 lastCashSale;
        int64_t cashNow;
        bool ticketHeld;
        std::optional<int64_t> cashTotal;
        bool printAgain;
    } cases[] = {
        {"rolled back: the credit stays, nothing prints", cash, false, 0, 500, false, std::nullopt, false},
        {"committed, cash not taken", cash, true, 40, 500, false, 0, true},
        {"coins credited since the stop stay", cash, true, 40, 700, false, 200, true},
        {"never below zero", cash, true, 0, 300, false, 0, true},
        {"cash taken already: coins since stay", cash, true, 41, 100, false, std::nullopt, true},
        {"ticket on disk or printed: not again", cash, true, 41, 0, true, std::nullopt, false},
        {"card: no cash taken, ticket printed", card, true, 0, 300, false, std::nullopt, true},
        {"card rolled back", card, false, 0, 300, false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A cash total of nullopt leaves the cash file alone. For committed cash sales not yet
        // taken (lastCashSale 40, account 41) with 500 before, 500 now gives 0, 700 gives 200 and
        // 300 gives 0 rather than -200. lastCashSale equal to the account means the cash was
        // already taken.
        const auto r = ResolveSale(c.marker, c.committed, c.lastCashSale, c.cashNow, c.ticketHeld);
        EXPECT_EQ(r.cashTotal, c.cashTotal);
        EXPECT_EQ(r.printAgain, c.printAgain);
    }
}
