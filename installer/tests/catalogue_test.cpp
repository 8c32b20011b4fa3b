#include "installer/catalogue.h"

#include "kv/atomic_file.h"
#include "kv/test/support.h"

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

using namespace installer;

namespace {

QStringList items(const std::vector<CatalogueRow>& rows)
{
    QStringList out;
    for (const CatalogueRow& r : rows)
        out << r.item.mid(4);
    return out;
}

QStringList absentOnly(const std::vector<CatalogueRow>& rows)
{
    QStringList out;
    for (const CatalogueRow& r : rows)
        if (r.onlyWhenAbsent)
            out << r.item.mid(4);
    return out;
}

QStringList range(int from, int to)
{
    QStringList out;
    for (int i = from; i <= to; ++i)
        out << QString::number(i);
    return out;
}

std::string slurp(const std::string& path)
{
    std::string s;
    return kv::readFile(path, s) ? s : "<unreadable>";
}

} // namespace

TEST(Catalogue, WritingOrderOfEachInstall)
{
    const QStringList skinItems = QStringList{"600", "601", "602", "603", "604", "605", "606", "607", "610", "611", "612", "613"};
    QStringList cafeTemplates = range(150, 168) + QStringList{"170", "175"} + range(180, 182) + range(190, 193) +
                                range(200, 242) + QStringList{"270"};
    ASSERT_EQ(cafeTemplates.size(), 72);

    QStringList server{"1", "2", "29", "13", "7", "8", "9", "10", "33", "24", "25", "26"};
    server += range(50, 54) + QStringList{"90", "580", "800", "801", "802"} + skinItems + cafeTemplates;
    EXPECT_EQ(items(serverRows()), server);
    EXPECT_EQ(absentOnly(serverRows()), (QStringList{"9", "33"}));

    QStringList client{"3", "4", "5", "35", "9", "33", "34"};
    client += range(50, 54) + QStringList{"480", "10", "500", "501", "540", "49", "580", "590"} + skinItems +
              QStringList{"680"};
    EXPECT_EQ(items(clientRows()), client);
    EXPECT_EQ(absentOnly(clientRows()), (QStringList{"9", "33", "34", "10"}));

    QStringList pos{"700", "9", "33", "710", "711", "712", "713", "250", "251", "252", "260", "270",
                    "280", "281", "282", "283", "284", "285", "286", "580"};
    EXPECT_EQ(items(pointOfSaleRows()), pos);
    EXPECT_EQ(absentOnly(pointOfSaleRows()), (QStringList{"9", "33"}));

    EXPECT_EQ(items(databaseServerRows()), (QStringList{"28", "29"}));
    EXPECT_EQ(items(autoUpdateRows()), (QStringList{"3", "4", "5", "480", "500"}));
    EXPECT_EQ(items(remoteSupportRows()), (QStringList{"502", "501"}));
    EXPECT_EQ(absentOnly(remoteSupportRows()), (QStringList{"502", "501"}));
    EXPECT_EQ(items(driverRows(DriverVariant::Wow64)), (QStringList{"16", "11", "12", "18", "20"}));
    EXPECT_EQ(items(driverRows(DriverVariant::Nt6x86)), (QStringList{"15", "11", "12", "17", "19"}));
    EXPECT_EQ(items(driverRows(DriverVariant::Nt5)), (QStringList{"21"}));
    EXPECT_EQ(absentOnly(driverRows(DriverVariant::Nt4)), (QStringList{"21"}));
    EXPECT_EQ(items(driverRows(DriverVariant::Win9x)), (QStringList{"30", "31", "32", "14"}));
    EXPECT_EQ(driverRows(DriverVariant::Win9x).back().folder, Folder::System);

    // Names and folders of a few rows whose spelling peers depend on.
    const auto c = clientRows();
    EXPECT_EQ(c[15].file, "Files/VideoDriver.zip");
    EXPECT_EQ(c[15].unpackInto, "Files/VideoDriver/");
    EXPECT_TRUE(c[15].unpackLate);
    EXPECT_EQ(c.back().unpackInto, "Skins/Browser/Black/");
    EXPECT_EQ(c[23].file, "Skins/Skins/Small Black.zip");
    EXPECT_EQ(c[23].unpackInto, "Skins/Skins/Small Black/");
    EXPECT_TRUE(serverRows()[11].secret);
    EXPECT_EQ(serverRows()[11].file, "KQRootKey.pem");
    EXPECT_TRUE(serverRows()[28].unpackInto.isEmpty()) << "skins stay packed on the server";
    EXPECT_EQ(serverRows().back().file, "Templates/POS Shift Manager - Default.fr3");
}

TEST(Catalogue, DistinctItems)
{
    const auto all = catalogueItems();
    EXPECT_EQ(all.size(), 149u);
    std::set<QString> names;
    for (const auto& i : all)
        names.insert(i.item);
    EXPECT_EQ(names.size(), all.size());
    for (const char* n : {"FILE6", "FILE22", "FILE23", "FILE27", "FILE169"})
        EXPECT_EQ(names.count(n), 0u) << n;
}

// ---- writing rows ----

namespace {

struct RowFixture : ::testing::Test {
    kv::test::TempDir dir{"kv-rows"};
    std::shared_ptr<const Payload> payload;
    Folders folders;

    void SetUp() override
    {
        // The built installer carries the stand-ins; use its payload.
        payload = Payload::open(QString::fromStdString(kv::test::binDir() + "/Installer"));
        ASSERT_EQ(payload->error(), QString());
        const QString base = QString::fromStdString(dir.path());
        folders = {base + "/cafe/", base + "/db/", base + "/pos/", base + "/system", base + "/remote/"};
        for (const char* f : {"cafe", "cafe/Skins", "cafe/Skins/Skins", "cafe/Sounds", "cafe/Files", "cafe/www",
                              "cafe/www/Themes"})
            ::mkdir(dir.file(f).c_str(), 0755);
    }
    CatalogueRow find(const std::vector<CatalogueRow>& rows, const char* item)
    {
        for (const auto& r : rows)
            if (r.item == item)
                return r;
        ADD_FAILURE() << item;
        return {};
    }
};

} // namespace

TEST_F(RowFixture, OnlyWhenAbsentKeepsAnExistingFile)
{
    TResourceExport res(nullptr, payload);
    res.setResourceCategory("EXECUTABLE");
    ASSERT_TRUE(kv::writeFileAtomic(dir.file("cafe/GdiPlus.dll"), "someone else's version"));
    RowResult r = writeCatalogueRow(res, find(clientRows(), "FILE9"), folders);
    EXPECT_EQ(r.outcome, RowOutcome::KeptExisting);
    EXPECT_EQ(slurp(dir.file("cafe/GdiPlus.dll")), "someone else's version");

    r = writeCatalogueRow(res, find(clientRows(), "FILE3"), folders);
    EXPECT_EQ(r.outcome, RowOutcome::Written);
    EXPECT_GT(r.bytes, 0);
    EXPECT_EQ(r.target, QString::fromStdString(dir.file("cafe/BRWCore.exe")));
}

TEST_F(RowFixture, ZipRowsUnpackWhereTheRowSays)
{
    TResourceExport res(nullptr, payload);
    res.setResourceCategory("EXECUTABLE");
    RowResult r = writeCatalogueRow(res, find(clientRows(), "FILE603"), folders);
    ASSERT_EQ(r.outcome, RowOutcome::Written);
    EXPECT_GT(r.unpacked.entries, 1);
    EXPECT_EQ(::access(dir.file("cafe/Skins/Skins/Small Black/Images/Buttons/ok.bmp").c_str(), F_OK), 0);
    EXPECT_EQ(::access(dir.file("cafe/Skins/Skins/Small Black.zip").c_str(), F_OK), 0) << "the zip stays";

    // The server keeps skins packed.
    r = writeCatalogueRow(res, find(serverRows(), "FILE604"), folders);
    EXPECT_EQ(r.unpacked.entries, 0);
    EXPECT_NE(::access(dir.file("cafe/Skins/Skins/Small Win7").c_str(), F_OK), 0);

    // The video driver waits for the install to unpack it; its script runs.
    r = writeCatalogueRow(res, find(clientRows(), "FILE501"), folders);
    EXPECT_NE(::access(dir.file("cafe/Files/VideoDriver").c_str(), F_OK), 0);
    UnzipResult u = unzipArchive(r.target, folders.cafe + "Files/VideoDriver/", true);
    EXPECT_TRUE(u.written.contains("Install.bat"));
    EXPECT_EQ(kv::test::runCommand({dir.file("cafe/Files/VideoDriver/Install.bat")}), 0);
    EXPECT_EQ(::access(dir.file("cafe/Files/VideoDriver/Install.bat.done").c_str(), F_OK), 0);

    // The theme folder is created; the empty menu archive unpacks nothing.
    r = writeCatalogueRow(res, find(serverRows(), "FILE90"), folders);
    EXPECT_GT(r.unpacked.entries, 0);
    ::mkdir(dir.file("cafe/Skins/XML").c_str(), 0755);
    r = writeCatalogueRow(res, find(clientRows(), "FILE49"), folders);
    EXPECT_EQ(r.outcome, RowOutcome::Written);
    EXPECT_EQ(r.unpacked.entries, 0);
}

TEST_F(RowFixture, RootKeyIsPrivateAndTheOperatorsOwnReplacesIt)
{
    TResourceExport res(nullptr, payload);
    res.setResourceCategory("EXECUTABLE");
    const auto rows = serverRows();
    writeCatalogueRow(res, find(rows, "FILE26"), folders);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("cafe/KQRootKey.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    writeCatalogueRow(res, find(rows, "FILE1"), folders);
    ASSERT_EQ(::stat(dir.file("cafe/BRWServer.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the key's mode does not stick to later rows";

    ::mkdir(dir.file("own").c_str(), 0700);
    ASSERT_TRUE(kv::writeFileAtomic(dir.file("own/KQRoot.pem"), "operator certificate"));
    ASSERT_TRUE(kv::writeFileAtomic(dir.file("own/KQRootKey.pem"), "operator key", 0600));
    ASSERT_TRUE(kv::writeFileAtomic(dir.file("installer.conf"),
                                    "[Certificates]\nFolder=" + dir.file("own") + "\n"));
    const QString own = ownCertificateFolder(QString::fromStdString(dir.file("installer.conf")));
    EXPECT_EQ(own, QString::fromStdString(dir.file("own")));
    EXPECT_EQ(ownCertificateFolder(QString::fromStdString(dir.file("none.conf"))), QString());
    writeCatalogueRow(res, find(rows, "FILE24"), folders, own);
    writeCatalogueRow(res, find(rows, "FILE26"), folders, own);
    EXPECT_EQ(slurp(dir.file("cafe/KQRoot.pem")), "operator certificate");
    EXPECT_EQ(slurp(dir.file("cafe/KQRootKey.pem")), "operator key");
    ASSERT_EQ(::stat(dir.file("cafe/KQRootKey.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A missing file in the operator's folder is an error, not a silent
    // fall-back to the carried key.
    EXPECT_THROW(writeCatalogueRow(res, find(rows, "FILE25"), folders, own), ExportError);
}

// ---- the built installer ----

TEST(BuiltInstaller, CarriesEveryCatalogueItemAndTheBuiltDeliverables)
{
    const std::string installer = kv::test::binDir() + "/Installer";
    auto payload = Payload::open(QString::fromStdString(installer));
    ASSERT_EQ(payload->error(), QString());

    // Deliverables whose targets are not part of this build are the only
    // items allowed to be absent.
    const QStringList built = QString(KV_BUILT_DELIVERABLES).split(',', Qt::SkipEmptyParts);
    std::set<QString> knownAbsent;
    for (const Deliverable& d : deliverables()) {
        const QString target = d.file.section('.', 0, 0);
        if (built.contains(target)) {
            const PayloadItem* item = payload->find("EXECUTABLE", d.item);
            ASSERT_NE(item, nullptr) << d.item.toStdString();
            auto bytes = payload->load(*item);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(std::string(*bytes), slurp(kv::test::binDir() + "/" + d.file.toStdString()))
                << d.file.toStdString() << " differs from the build output";
        } else {
            knownAbsent.insert(d.item);
        }
    }
    std::set<QString> missing;
    for (const CatalogueItem& i : missingItems(*payload))
        missing.insert(i.item);
    EXPECT_EQ(missing, knownAbsent);
    EXPECT_EQ(payload->items().size(), catalogueItems().size() - knownAbsent.size());
    for (const PayloadItem& item : payload->items())
        EXPECT_TRUE(payload->load(item)) << item.name.toStdString();

    std::string out;
    EXPECT_EQ(kv::test::runCommand({installer, "--list-payload"}, &out), 0);
    EXPECT_NE(out.find("\n" + std::to_string(payload->items().size()) + " items\n"), std::string::npos) << out;
    EXPECT_EQ(kv::test::runCommand({installer, "--check-payload"}, &out), knownAbsent.empty() ? 0 : 1);
    for (const QString& item : knownAbsent)
        EXPECT_NE(out.find("missing\t" + item.toStdString() + "\t"), std::string::npos) << out;
}
