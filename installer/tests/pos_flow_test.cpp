// The point-of-sale install on its own in a temporary root: everything lies
// under its folder, its log, re-runs and a failure.

#include "flows_fixture.h"

using namespace flowtest;

namespace {

class Pos : public FlowTest {};

TEST_F(Pos, InstallsUnderItsFolderWithoutACafeFolder)
{
    WizardController& w = start();
    // Removing the cafe folder first lets the test show that this install does not create it.
    QDir(cafe()).removeRecursively();
    // Captured so the log check compares only what this install appends.
    const QString before = w.log(Log::Pos);
    ASSERT_TRUE(w.clickInstall(PagePos));
    const QString pos = c(QStringLiteral("Korvellin/POS/"));
    for (const char* f : {"KPOS.exe", "GdiPlus.dll", "des.dll", "Language/Srpski.txt",
                          "Templates/POS Top Products - Default.fr3", "Sounds/Sounds.zip"})
        EXPECT_TRUE(exists(pos + QLatin1String(f))) << f;
    // Exactly twelve templates must be unpacked.
    EXPECT_EQ(QDir(pos + QStringLiteral("Templates")).entryList(QDir::Files).size(), 12);
    EXPECT_GT(QDir(pos + QStringLiteral("Sounds")).entryList(QDir::Files).size(), 1);
    EXPECT_FALSE(exists(cafe()));
    EXPECT_EQ(userValue(keys::pos, "InstallPath"), pos.toStdString());
    EXPECT_TRUE(w.runEnabled(PagePos));
    EXPECT_TRUE(exists(options.programsDir + QStringLiteral("/Korvellin POS/KPOS.desktop")));
    EXPECT_EQ(w.log(Log::Pos), before + QStringLiteral("\rKorvellin POS has been installed."
                                                       "\rKorvellin POS has been allowed in the Windows Firewall"));
    EXPECT_TRUE(w.log(Log::Server).isEmpty());

    // Again: the two libraries stay, the program is replaced, no second entry.
    write(pos + QStringLiteral("GdiPlus.dll"), "old");
    write(pos + QStringLiteral("des.dll"), "old");
    write(pos + QStringLiteral("KPOS.exe"), "old");
    ASSERT_TRUE(w.clickInstall(PagePos));
    EXPECT_EQ(read(pos + QStringLiteral("GdiPlus.dll")), "old");
    EXPECT_EQ(read(pos + QStringLiteral("des.dll")), "old");
    EXPECT_NE(read(pos + QStringLiteral("KPOS.exe")), "old");
    EXPECT_EQ(firewall->added.size(), 1);
    EXPECT_TRUE(w.log(Log::Pos).endsWith(QStringLiteral("\rKorvellin POS has been installed.")));
}

TEST_F(Pos, AFailureIsReportedOnTheServerPage)
{
    WizardController& w = start();
    // A folder below a path that does not exist; editFolder accepts it with no message, so the
    // failure only shows at install time.
    ASSERT_TRUE(w.editFolder(Folder::PointOfSale, root + QStringLiteral("/srv/none/POS")).isEmpty());
    EXPECT_FALSE(w.clickInstall(PagePos));
    // The error goes to the server page's log, while the point-of-sale log gains no success line.
    EXPECT_EQ(w.log(Log::Server), QStringLiteral("Error installing Korvellin POS\r"));
    EXPECT_FALSE(w.log(Log::Pos).contains(QStringLiteral("has been installed")));
    EXPECT_FALSE(w.runEnabled(PagePos));
    EXPECT_TRUE(firewall->added.isEmpty());
}

} // namespace
