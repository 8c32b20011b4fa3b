/*
 * Checks the logging front end: messages below the set level never reach the installed sink, and
 * the card masker keeps only the last four digits, dropping blanks and dashes.
 */
#include "kv/log.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Log, LevelFiltersAndSinkReceivesText)
{
    std::vector<std::string> lines;
    kv::log::setSink([&](kv::log::Level, std::string_view t) { lines.emplace_back(t); });
    kv::log::setLevel(kv::log::Level::Warning);
    kv::log::info("hidden");
    kv::log::warning("shown");
    kv::log::error("also");
    // The sink and level are process-wide, so the test puts back an empty sink and the Info level
    // before checking. Otherwise later tests would log into a vector that no longer exists.
    kv::log::setSink({});
    kv::log::setLevel(kv::log::Level::Info);
    EXPECT_EQ(lines, (std::vector<std::string>{"shown", "also"}));
}

TEST(Log, MaskCardKeepsLastFourDigits)
{
    struct Case { const char* in; const char* out; };
    for (auto c : {Case{"4111 1111 1111 1234", "************1234"},
                   Case{"4111-1111-1111-1111", "************1111"},
                   Case{"123", "***"},
                   Case{"", ""}})
        EXPECT_EQ(kv::log::maskCard(c.in), c.out) << c.in;
}
