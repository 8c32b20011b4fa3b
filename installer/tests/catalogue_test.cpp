#include "installer/catalogue.h"

#include "kv/atomic_file.h"
#include "kv/test/support.h"

#include <QFile>
#include "installer/payload.h"
#include <QStringList>

#include <gtest/gtest.h>
#include <algorithm>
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
    const InstallerSettings own = readInstallerSettings(QString::fromStdString(dir.file("installer.conf")));
    EXPECT_EQ(own.certificateFolder, QString::fromStdString(dir.file("own")));
    EXPECT_EQ(readInstallerSettings(QString::fromStdString(dir.file("none.conf"))).certificateFolder, QString());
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

// The carried root certificate and key are real and belong together: the
// key (encrypted, opened with the passphrase the build made) signs a
// certificate that verifies against the carried root.
TEST_F(RowFixture, CarriedRootCertificateAndKeyAreUsable)
{
    const std::string openssl = kv::test::findProgram("openssl");
    ASSERT_FALSE(openssl.empty());
    TResourceExport res(nullptr, payload);
    res.setResourceCategory("EXECUTABLE");
    for (const char* item : {"FILE24", "FILE25", "FILE26"})
        ASSERT_EQ(writeCatalogueRow(res, find(serverRows(), item), folders).outcome, RowOutcome::Written) << item;
    const std::string cert = dir.file("cafe/KQRoot.pem"), key = dir.file("cafe/KQRootKey.pem");
    const std::string pass = "file:" KV_PAYLOAD_DIR "/KQRootKey.pass";

    EXPECT_EQ(slurp(key).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u) << "the key is stored encrypted";
    std::string out;
    EXPECT_EQ(kv::test::runCommand({openssl, "x509", "-in", cert, "-noout", "-ext", "basicConstraints,keyUsage"}, &out), 0);
    EXPECT_NE(out.find("CA:TRUE"), std::string::npos) << out;
    EXPECT_NE(out.find("Certificate Sign"), std::string::npos) << out;
    const std::string dump = slurp(dir.file("cafe/KQRootCert.pem"));
    EXPECT_NE(dump.find("Certificate:"), std::string::npos);
    EXPECT_NE(dump.find(slurp(cert)), std::string::npos) << "the text dump is of the same certificate";

    EXPECT_NE(kv::test::runCommand({openssl, "pkey", "-in", key, "-passin", "pass:wrong", "-noout"}, &out), 0);
    std::string keyPub, certPub;
    ASSERT_EQ(kv::test::runCommand({openssl, "pkey", "-in", key, "-passin", pass, "-pubout"}, &keyPub), 0) << keyPub;
    ASSERT_EQ(kv::test::runCommand({openssl, "x509", "-in", cert, "-noout", "-pubkey"}, &certPub), 0);
    EXPECT_EQ(keyPub, certPub);

    const std::string leafKey = dir.file("leaf.key"), csr = dir.file("leaf.csr"), leaf = dir.file("leaf.pem");
    ASSERT_EQ(kv::test::runCommand({openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                    "-nodes", "-keyout", leafKey, "-subj", "/CN=gateway", "-out", csr}, &out), 0) << out;
    ASSERT_EQ(kv::test::runCommand({openssl, "x509", "-req", "-in", csr, "-CA", cert, "-CAkey", key, "-passin", pass,
                                    "-CAcreateserial", "-days", "1", "-out", leaf}, &out), 0) << out;
    EXPECT_EQ(kv::test::runCommand({openssl, "verify", "-CAfile", cert, leaf}, &out), 0) << out;
}

TEST_F(RowFixture, ArchiveLimitComesFromTheSettings)
{
    TResourceExport res(nullptr, payload);
    res.setResourceCategory("EXECUTABLE");
    ASSERT_TRUE(kv::writeFileAtomic(dir.file("small.conf"), "[Archives]\nMaxUnpackedBytes=10\n"));
    const InstallerSettings small = readInstallerSettings(QString::fromStdString(dir.file("small.conf")));
    EXPECT_EQ(small.maxUnpackedBytes, 10u);
    try {
        writeCatalogueRow(res, find(clientRows(), "FILE603"), folders, small);
        ADD_FAILURE() << "a skin over the limit was unpacked";
    } catch (const UnzipError& e) {
        EXPECT_NE(std::string(e.what()).find("more than the limit of 10"), std::string::npos) << e.what();
    }
    EXPECT_NE(::access(dir.file("cafe/Skins/Skins/Small Black").c_str(), F_OK), 0) << "nothing unpacked";

    for (const char* bad : {"0", "-5", "lots", ""}) {
        ASSERT_TRUE(kv::writeFileAtomic(dir.file("bad.conf"), std::string("[Archives]\nMaxUnpackedBytes=") + bad + "\n"));
        EXPECT_EQ(readInstallerSettings(QString::fromStdString(dir.file("bad.conf"))).maxUnpackedBytes,
                  kDefaultMaxUnpackedBytes) << bad;
    }
    EXPECT_EQ(readInstallerSettings(QString::fromStdString(dir.file("none.conf"))).maxUnpackedBytes,
              kDefaultMaxUnpackedBytes);
    EXPECT_EQ(writeCatalogueRow(res, find(clientRows(), "FILE603"), folders).outcome, RowOutcome::Written);
}

// The gateway's card list in every form its setting is written in; a value
// that names no card is a problem to report, never "every card".
TEST(InstallerSettingsFile, GatewayCardsInEveryWrittenForm)
{
    kv::test::TempDir dir("kv-settings");
    const struct {
        const char* line;
        QStringList cards;
        bool problem;
    } cases[] = {
        {"Cards=eth1, eth2", {QStringLiteral("eth1"), QStringLiteral("eth2")}, false},
        {"Cards=eth1,eth2", {QStringLiteral("eth1"), QStringLiteral("eth2")}, false},
        {"Cards=\"eth1, eth2\"", {QStringLiteral("eth1"), QStringLiteral("eth2")}, false},
        {"Cards=eth1 eth2", {QStringLiteral("eth1"), QStringLiteral("eth2")}, false},
        {"Cards=eth1", {QStringLiteral("eth1")}, false},
        {"Cards=", {}, false},
        {"Other=1", {}, false},
        {"Cards=,", {}, true},
        {"Cards=\" , \"", {}, true},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        // A file of its own for each case: the INI reader keeps what it read
        // of a file and reads it again only when its size or time changed,
        // which two cases of one length written within a clock tick do not.
        const std::string file = dir.file("installer" + std::to_string(++n) + ".conf");
        ASSERT_TRUE(kv::writeFileAtomic(file, std::string("[Gateway]\n") + k.line + "\n"));
        const InstallerSettings read = readInstallerSettings(QString::fromStdString(file));
        EXPECT_EQ(read.gatewayCards, k.cards);
        EXPECT_EQ(read.gatewayCardsProblem.isEmpty(), !k.problem) << read.gatewayCardsProblem.toStdString();
    }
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
        if (built.contains(d.target)) {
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
    // The terminal's pages and templates, each as the build ships it beside Kiostar.exe.
    size_t terminalFiles = 0;
    for (const PayloadItem& item : payload->items()) {
        if (item.type != QLatin1String(terminalFileType))
            continue;
        ++terminalFiles;
        auto bytes = payload->load(item);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(*bytes), slurp(kv::test::binDir() + "/" + item.name.toStdString())) << item.name.toStdString();
    }
    EXPECT_EQ(terminalFiles > 0, built.contains(QStringLiteral("Kiostar")));
    EXPECT_TRUE(payload->find(QLatin1String(terminalFileType), QStringLiteral("www/index.html")) ||
                !built.contains(QStringLiteral("Kiostar")));
    EXPECT_EQ(payload->items().size(),
              catalogueItems().size() + publisherCertificateItems.size() + 1 +
                  (built.contains(QStringLiteral("dellisor-backend")) ? 1 : 0) + terminalFiles - knownAbsent.size());
    EXPECT_TRUE(payload->find(QStringLiteral("SETTINGS"), QStringLiteral("DBSERVERDEFAULTS")));
    for (const PayloadItem& item : payload->items())
        EXPECT_TRUE(payload->load(item)) << item.name.toStdString();

    std::string out;
    EXPECT_EQ(kv::test::runCommand({installer, "--list-payload"}, &out), 0);
    EXPECT_NE(out.find("\n" + std::to_string(payload->items().size()) + " items\n"), std::string::npos) << out;
    EXPECT_EQ(kv::test::runCommand({installer, "--check-payload"}, &out), knownAbsent.empty() ? 0 : 1);
    for (const QString& item : knownAbsent)
        EXPECT_NE(out.find("missing\t" + item.toStdString() + "\t"), std::string::npos) << out;
}

// ---- packaging ----

namespace {

std::string sectionList(const std::string& file)
{
    std::string out;
    kv::test::runCommand({"readelf", "-S", "-W", file}, &out);
    return out;
}

struct PackagingStep {
    const char* what;
    std::vector<std::vector<std::string>> commands; // "@" is the copy of Installer
    const char* removes;                             // a section the step takes out
    bool debianPackage = false;                      // run in a package build tree
};

void PrintTo(const PackagingStep& s, std::ostream* os)
{
    *os << s.what;
}

} // namespace

class Packaging : public ::testing::TestWithParam<PackagingStep> {};

// Each step every Linux package build may run keeps the payload whole: the
// same items with the same checksums, and the program's own check passes
// as it does for the built file.
TEST_P(Packaging, PayloadSurvives)
{
    const PackagingStep& step = GetParam();
    const std::string installer = kv::test::binDir() + "/Installer";
    kv::test::TempDir dir("kv-packaging");
    std::string copy = dir.file("Installer");
    std::string workDir = dir.path();
    if (step.debianPackage) {
        if (kv::test::findProgram("dh_strip").empty()) {
            KV_SERVICE_UNAVAILABLE("dh_strip (debhelper) is not installed");
        }
        for (const char* f : {"debian", "debian/kvtest", "debian/kvtest/usr", "debian/kvtest/usr/bin"})
            ASSERT_EQ(::mkdir(dir.file(f).c_str(), 0755), 0);
        ASSERT_TRUE(kv::writeFileAtomic(dir.file("debian/control"),
            "Source: kvtest\nSection: misc\nPriority: optional\nMaintainer: Test <test@example.invalid>\n"
            "Build-Depends: debhelper-compat (= 13)\n\nPackage: kvtest\nArchitecture: any\n"
            "Description: installer packaging test\n test\n"));
        ASSERT_TRUE(kv::writeFileAtomic(dir.file("debian/changelog"),
            "kvtest (1.0-1) unstable; urgency=medium\n\n  * Test.\n\n"
            " -- Test <test@example.invalid>  Mon, 01 Jan 2024 00:00:00 +0000\n"));
        copy = dir.file("debian/kvtest/usr/bin/Installer");
    }
    std::string image;
    ASSERT_TRUE(kv::readFile(installer, image));
    ASSERT_TRUE(kv::writeFileAtomic(copy, image, 0755));
    const bool hadSection = sectionList(installer).find(std::string(" ") + step.removes + " ") != std::string::npos;

    kv::test::ChildProcess::Options options;
    options.workingDir = workDir;
    for (std::vector<std::string> command : step.commands) {
        for (std::string& arg : command)
            if (arg.find('@') != std::string::npos)
                arg.replace(arg.find('@'), 1, copy);
        std::string out;
        ASSERT_EQ(kv::test::runCommand(command, &out, options), 0) << command[0] << ": " << out;
    }
    if (hadSection) {
        EXPECT_EQ(sectionList(copy).find(std::string(" ") + step.removes + " "), std::string::npos)
            << step.removes << " is still there: the step did nothing";
    }

    auto before = Payload::open(QString::fromStdString(installer));
    auto after = Payload::open(QString::fromStdString(copy));
    ASSERT_EQ(after->error(), QString());
    ASSERT_EQ(after->items().size(), before->items().size());
    for (size_t i = 0; i < before->items().size(); ++i) {
        const PayloadItem& a = before->items()[i];
        const PayloadItem& b = after->items()[i];
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.sha256, a.sha256) << a.name.toStdString();
        EXPECT_TRUE(after->load(b)) << a.name.toStdString();
    }
    std::string builtOut, copyOut;
    const int builtCode = kv::test::runCommand({installer, "--check-payload"}, &builtOut);
    EXPECT_EQ(kv::test::runCommand({copy, "--check-payload"}, &copyOut), builtCode);
    EXPECT_EQ(copyOut, builtOut);
    EXPECT_NE(copyOut.find(", 0 damaged"), std::string::npos) << copyOut;
}

INSTANTIATE_TEST_SUITE_P(Installer, Packaging, ::testing::Values(
    PackagingStep{"Strip", {{KV_STRIP, "@"}}, ".symtab"},
    PackagingStep{"StripDebug", {{KV_STRIP, "--strip-debug", "@"}}, ".debug_info"},
    PackagingStep{"DebugLinkSplit", {{KV_OBJCOPY, "--only-keep-debug", "@", "@.debug"},
                                     {KV_OBJCOPY, "--strip-debug", "--add-gnu-debuglink=@.debug", "@"}}, ".debug_info"},
    PackagingStep{"DebianDhStrip", {{"dh_strip"}}, ".symtab", true}),
    [](const auto& info) { return std::string(info.param.what); });

// Without a payload that checks, the program runs no flow: one that lost
// its payload section, and one with a damaged item.
TEST(BuiltInstaller, RefusesEveryFlowWhenThePayloadDoesNotCheck)
{
    const std::string installer = kv::test::binDir() + "/Installer";
    kv::test::TempDir dir("kv-refuse");
    const std::string lost = dir.file("lost"), damaged = dir.file("damaged");
    std::string out;
    ASSERT_EQ(kv::test::runCommand({KV_OBJCOPY, "--remove-section=.kvpayload", installer, lost}, &out), 0) << out;

    std::string image;
    ASSERT_TRUE(kv::readFile(installer, image));
    auto payload = Payload::open(QString::fromStdString(installer));
    const PayloadItem* item = payload->find("EXECUTABLE", "FILE1");
    ASSERT_NE(item, nullptr);
    image[size_t(payload->fileOffset() + item->offset + item->size / 2)] ^= 0x20;
    ASSERT_TRUE(kv::writeFileAtomic(damaged, image, 0755));

    for (const std::string& program : {lost, damaged}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(kv::test::runCommand({program}, &out), 3);
        EXPECT_NE(out.find("payload is damaged or incomplete"), std::string::npos) << out;
        EXPECT_EQ(kv::test::runCommand({program, "--server"}, &out), 3);
        EXPECT_EQ(kv::test::runCommand({program, "--check-payload"}, &out), 1);
    }
    kv::test::runCommand({lost, "--check-payload"}, &out);
    EXPECT_NE(out.find("carries no payload"), std::string::npos) << out;
    kv::test::runCommand({damaged, "--check-payload"}, &out);
    EXPECT_NE(out.find("damaged\tFILE1: item FILE1 is damaged"), std::string::npos) << out;

    // The built program with a payload that checks goes past the gate to the
    // wizard, which here finds no display to open on.
    kv::test::ChildProcess::Options noDisplay;
    noDisplay.env = {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":65000"}};
    const int code = kv::test::runCommand({installer}, &out, noDisplay);
    const QStringList built = QString(KV_BUILT_DELIVERABLES).split(',', Qt::SkipEmptyParts);
    if (std::all_of(deliverables().begin(), deliverables().end(),
                    [&](const Deliverable& d) { return built.contains(d.target); })) {
        EXPECT_NE(code, 3) << out;
        EXPECT_EQ(out.find("payload is damaged"), std::string::npos) << out;
    } else {
        EXPECT_EQ(code, 3) << out;
    }
}
