// Runs with LANG and LC_ALL set to de_DE.UTF-8 (see CMakeLists.txt).
#include "kiostar/settings.h"

#include "kv/atomic_file.h"
#include "kv/test/support.h"

#include <filesystem>

using namespace kiostar;

// The locale comes from LANG and LC_ALL, so the system symbol is "€".
TEST(SystemLocale, EmptyCurrencyBecomesTheSystemsAndIsWrittenBack)
{
    kv::test::TempDir dir;
    const std::string folder = dir.path() + "/";
    std::filesystem::create_directory(folder + "XML");
    ASSERT_TRUE(WriteDefaultConfigIfMissing(ConfigFilePath(folder)));
    {
        TXMLConfig config(ConfigFilePath(folder), kDefaultConfigText);
        SettingsModel model(config, QString::fromStdString(folder));
        model.LoadSettings();
        EXPECT_EQ(model.fields().currency, QString::fromUtf8("€"));
        // The system format puts the symbol after the amount with a no-break space, uses "." for
        // grouping and "," for decimals.
        EXPECT_EQ(model.FormatMoney(123450), QString::fromUtf8("1.234,50\u00a0€"));
        // Even the system's own symbol sets an own display format: the symbol first, then a minus,
        // then the amount grouped by the locale.
        model.Edit_CurrencyExit(QString::fromUtf8("€"));
        EXPECT_EQ(model.FormatMoney(-123450), QString::fromUtf8("€-1.234,50"));
    }
    std::string data;
    ASSERT_TRUE(kv::readFile(ConfigFilePath(folder), data));
    std::string expected = kDefaultConfigText;
    // Only the currency changed; pugixml drops the blank before "/>" on the two elements that had
    // one.
    expected.replace(expected.find("currency=\"\""), 11, "currency=\"€\"");
    expected.replace(expected.find("card=\"1\" />"), 11, "card=\"1\"/>");
    expected.replace(expected.find("name=\"\" />"), 10, "name=\"\"/>");
    EXPECT_EQ(data, expected);
}
