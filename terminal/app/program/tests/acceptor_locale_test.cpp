// Amounts of the acceptors under the regional settings the test runs with
// (LC_ALL from ctest): the system's decimal separator in the channel rows,
// the event logs and the credits for the cafe program.

#include "kiostar/program/acceptors.h"
#include "kiostar/program/globals.h"

#include "cctalk/qt_line.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiostar {
namespace {

TEST(AcceptorLocale, AmountsUseTheSystemDecimalSeparator)
{
    static int argc = 1;
    static char name[] = "kiostar_acceptor_locale_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    const bool german = std::string(std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "").rfind("de_", 0) == 0;
    const std::string two = german ? "2,00" : "2.00";

    cctalk::QtTimerService timers;
    std::vector<std::string> sent;
    TAcceptors::Hooks hooks;
    hooks.sendToVantlow = [&](const std::string& c) {
        sent.push_back(c);
        return true;
    };
    hooks.standAlone = [] { return false; };
    TAcceptors acc(std::make_unique<cctalk::TCCTalk>(std::make_unique<cctalk::QtSerialLine>(), timers),
                   std::move(hooks), nullptr);
    CashTotal = 0;
    acc.CCTalk1CoinEvent(4, 2.0, "");
    acc.CCTalk1BillEvent(5, 20.0, "Escrow");
    acc.CCTalk1BillEvent(6, 20.0, "Credit");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "CREDITCOIN|" + two);
    EXPECT_EQ(sent[1], german ? "CREDITBILL|20,00" : "CREDITBILL|20.00");
    EXPECT_EQ(CashTotal, 0);
    EXPECT_EQ(acc.state().coinEvents.at(0).toStdString(), "EventNo: 4    Value: " + two);
    EXPECT_EQ(acc.state().billEvents.at(0).toStdString(), german ? "EventNo: 5    Value: 20,00 Escrow"
                                                                 : "EventNo: 5    Value: 20.00 Escrow");
}

} // namespace
} // namespace kiostar
