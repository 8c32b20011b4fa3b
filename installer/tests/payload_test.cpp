#include "installer/payload.h"
#include "installer/resource_export.h"
#include "installer/unzip.h"

#include "kv/atomic_file.h"
#include "kv/test/support.h"

#include <QFile>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

using namespace installer;

namespace {

std::string slurp(const std::string& path)
{
    std::string s;
    if (!kv::readFile(path, s))
        return "<unreadable>";
    return s;
}

void put(const std::string& path, const std::string& data, mode_t mode = 0644)
{
    ASSERT_TRUE(kv::writeFileAtomic(path, data, mode)) << path;
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A program file with a payload of three items: FILE1 executable, FILE2 and
// FILE3 with the same bytes (stored once).
struct Packed {
    kv::test::TempDir dir{"kv-payload"};
    std::string program = dir.file("prog");
    const std::string image = std::string("\x7f" "ELF fake image ") + std::string(1000, 'x');
    const std::string one = "first item: the program\n";
    const std::string two = std::string(100000, 'b');

    Packed()
    {
        put(program, image, 0755);
        put(dir.file("one"), one, 0755);
        put(dir.file("two"), two);
        std::vector<PackItem> items{{"EXECUTABLE", "FILE1", 1033, QString::fromStdString(dir.file("one"))},
                                    {"EXECUTABLE", "FILE2", 1033, QString::fromStdString(dir.file("two"))},
                                    {"EXECUTABLE", "FILE3", 1033, QString::fromStdString(dir.file("two"))}};
        EXPECT_EQ(packPayload(QString::fromStdString(program), items), QString());
    }
    std::shared_ptr<const Payload> open() const { return Payload::open(QString::fromStdString(program)); }
};

} // namespace

TEST(Payload, PacksReadsAndRepacksToTheSameFile)
{
    Packed p;
    auto payload = p.open();
    ASSERT_EQ(payload->error(), QString());
    ASSERT_EQ(payload->items().size(), 3u);
    EXPECT_EQ(*payload->load(*payload->find("executable", "file1")), p.one);
    EXPECT_EQ(payload->find("EXECUTABLE", "FILE1")->mode, 0755u);
    EXPECT_EQ(payload->find("EXECUTABLE", "FILE2")->offset, payload->find("EXECUTABLE", "FILE3")->offset);
    EXPECT_EQ(payload->find("EXECUTABLE", "FILE27"), nullptr);
    EXPECT_EQ(payload->find("OTHER", "FILE1"), nullptr);

    // The program part is untouched and a second pack replaces the payload.
    const std::string first = slurp(p.program);
    EXPECT_EQ(first.substr(0, p.image.size()), p.image);
    EXPECT_LT(first.size(), p.image.size() + p.one.size() + p.two.size() + 1024);
    EXPECT_EQ(modeOf(p.program), 0755u);
    std::vector<PackItem> items{{"EXECUTABLE", "FILE1", 1033, QString::fromStdString(p.dir.file("one"))},
                                {"EXECUTABLE", "FILE2", 1033, QString::fromStdString(p.dir.file("two"))},
                                {"EXECUTABLE", "FILE3", 1033, QString::fromStdString(p.dir.file("two"))}};
    ASSERT_EQ(packPayload(QString::fromStdString(p.program), items), QString());
    EXPECT_EQ(slurp(p.program), first);
}

TEST(Payload, FileWithoutPayloadOrWithDamagedIndexHasNoItems)
{
    Packed p;
    auto plain = Payload::open(QString::fromStdString(p.dir.file("one")));
    EXPECT_TRUE(plain->items().empty());
    EXPECT_FALSE(plain->error().isEmpty());

    std::string bytes = slurp(p.program);
    bytes[bytes.size() - 100] ^= 1; // inside the index
    put(p.program, bytes);
    auto damaged = p.open();
    EXPECT_TRUE(damaged->items().empty());
    EXPECT_TRUE(damaged->error().contains("damaged"));
}

namespace {

struct ExecuteCase {
    const char* what;
    const char* item;
    bool overwrite;
    enum { NoTarget, LongerTarget, ReadOnlyTarget, NoFolder } target;
    int result;         // -1: throws
    const char* event;  // signal expected
    bool holdsItem;     // target afterwards holds the item (else its old contents)
};

void PrintTo(const ExecuteCase& c, std::ostream* os)
{
    *os << c.what;
}

} // namespace

class ExecuteTable : public ::testing::TestWithParam<ExecuteCase> {};

TEST_P(ExecuteTable, WritesOrReports)
{
    const ExecuteCase& c = GetParam();
    Packed p;
    TResourceExport res(nullptr, p.open());
    EXPECT_EQ(res.ResourceName(), QString());
    EXPECT_FALSE(res.Overwrite());

    std::string target = p.dir.file("out/target.exe");
    const std::string old = std::string(200000, 'o');
    if (c.target != ExecuteCase::NoFolder)
        ASSERT_EQ(::mkdir(p.dir.file("out").c_str(), 0755), 0);
    else
        target = p.dir.file("missing/target.exe");
    if (c.target == ExecuteCase::LongerTarget)
        put(target, old);
    if (c.target == ExecuteCase::ReadOnlyTarget)
        put(target, old, 0444);

    res.setResourceCategory("EXECUTABLE");
    res.setResourceName(c.item);
    res.setExportFileName(QString::fromStdString(target));
    res.setOverwrite(c.overwrite);
    std::vector<std::string> events;
    qint64 size = -1;
    QObject::connect(&res, &TResourceExport::OnResourceNotFound, [&](QObject* s) { EXPECT_EQ(s, &res); events.push_back("notfound"); });
    QObject::connect(&res, &TResourceExport::OnLoadResourceError, [&](QObject*) { events.push_back("loaderror"); });
    QObject::connect(&res, &TResourceExport::OnWriteFileError, [&](QObject*) { events.push_back("writeerror"); });
    QObject::connect(&res, &TResourceExport::OnSuccess, [&](QObject*, qint64 n) { events.push_back("success"); size = n; });

    if (c.result < 0) {
        EXPECT_THROW(res.Execute(), ExportError);
        EXPECT_TRUE(events.empty());
    } else {
        EXPECT_EQ(res.Execute(), c.result);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], c.event);
    }
    if (c.holdsItem) {
        EXPECT_EQ(slurp(target), p.one);
        EXPECT_EQ(size, qint64(p.one.size()));
        EXPECT_EQ(modeOf(target), 0755u);
    } else if (c.target == ExecuteCase::LongerTarget || c.target == ExecuteCase::ReadOnlyTarget) {
        EXPECT_EQ(slurp(target), old);
    } else {
        EXPECT_NE(::access(target.c_str(), F_OK), 0) << "no file may be created";
    }
}

INSTANTIATE_TEST_SUITE_P(Execute, ExecuteTable, ::testing::Values(
    ExecuteCase{"MissingItem", "FILE27", true, ExecuteCase::NoTarget, 1, "notfound", false},
    ExecuteCase{"OverwriteOffTargetPresent", "FILE1", false, ExecuteCase::LongerTarget, 4, "writeerror", false},
    ExecuteCase{"OverwriteOffTargetAbsent", "FILE1", false, ExecuteCase::NoTarget, 0, "success", true},
    ExecuteCase{"LongerTargetTruncated", "FILE1", true, ExecuteCase::LongerTarget, 0, "success", true},
    ExecuteCase{"ReadOnlyTargetFailsAndStays", "FILE1", true, ExecuteCase::ReadOnlyTarget, -1, "", false},
    ExecuteCase{"MissingFolderFails", "FILE1", true, ExecuteCase::NoFolder, -1, "", false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Execute, DamagedOrOutOfFileEntryIsALoadError)
{
    Packed p;
    std::string bytes = slurp(p.program);
    // Flip one byte of FILE2's blob: its checksum no longer matches.
    auto payload = p.open();
    const quint64 off = payload->find("EXECUTABLE", "FILE2")->offset;
    bytes[off + 10] ^= 1;
    put(p.program + "-damaged", bytes);
    TResourceExport res(nullptr, Payload::open(QString::fromStdString(p.program + "-damaged")));
    res.setResourceCategory("EXECUTABLE");
    res.setResourceName("FILE2");
    res.setExportFileName(QString::fromStdString(p.dir.file("two.out")));
    int loadErrors = 0;
    QObject::connect(&res, &TResourceExport::OnLoadResourceError, [&](QObject*) { ++loadErrors; });
    EXPECT_EQ(res.Execute(), 2);
    EXPECT_NE(::access(p.dir.file("two.out").c_str(), F_OK), 0);
    res.setResourceName("FILE1"); // its neighbour is intact
    EXPECT_EQ(res.Execute(), 0);
    EXPECT_EQ(loadErrors, 1);

    // An entry pointing past the end of the file.
    PayloadItem bogus = *payload->find("EXECUTABLE", "FILE1");
    bogus.offset = slurp(p.program).size() - 10;
    QString why;
    EXPECT_FALSE(payload->load(bogus, &why));
    EXPECT_TRUE(why.contains("outside"));
}

TEST(Execute, FileModeOverridesThePackedMode)
{
    Packed p;
    TResourceExport res(nullptr, p.open());
    res.setResourceCategory("EXECUTABLE");
    res.setResourceName("FILE2");
    res.setExportFileName(QString::fromStdString(p.dir.file("key.pem")));
    res.setFileMode(0600);
    ASSERT_EQ(res.Execute(), 0);
    EXPECT_EQ(modeOf(p.dir.file("key.pem")), 0600u);
    EXPECT_EQ(slurp(p.dir.file("key.pem")), p.two);
}

// ---- zip extraction ----

namespace {

struct ZipEntry {
    std::string name;
    std::string data;
    unsigned mode; // full st_mode; 0: made on Windows (no Unix attributes)
};

void makeZip(const std::string& path, const std::vector<ZipEntry>& entries)
{
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const ZipEntry& e : entries) {
        zip_int64_t idx;
        if (!e.name.empty() && e.name.back() == '/') {
            idx = zip_dir_add(z, e.name.c_str(), 0);
        } else {
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            idx = zip_file_add(z, e.name.c_str(), src, 0);
        }
        ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
        if (e.mode)
            zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, e.mode << 16);
        else
            zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_DOS, 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

} // namespace

TEST(Unzip, ExtractsNestedEntriesKeepingModes)
{
    kv::test::TempDir dir("kv-unzip");
    const std::string zipPath = dir.file("a.zip");
    makeZip(zipPath, {{"readme.txt", "hello", 0100644},
                      {"bin/", "", 040755},
                      {"bin/run.sh", "#!/bin/sh\n", 0104755}, // set-uid dropped
                      {"Images\\Buttons\\ok.bmp", "bmp", 0},   // Windows separators
                      {"deep/er/still/file", "x", 0100600}});
    ASSERT_EQ(::mkdir(dir.file("dest").c_str(), 0755), 0);
    put(dir.file("dest/readme.txt"), "an older and much longer text");

    UnzipResult r = unzipArchive(QString::fromStdString(zipPath), QString::fromStdString(dir.file("dest")));
    EXPECT_EQ(r.entries, 5);
    EXPECT_TRUE(r.refused.isEmpty());
    EXPECT_EQ(slurp(dir.file("dest/readme.txt")), "hello");
    EXPECT_EQ(slurp(dir.file("dest/bin/run.sh")), "#!/bin/sh\n");
    EXPECT_EQ(modeOf(dir.file("dest/bin/run.sh")), 0755u);
    EXPECT_EQ(slurp(dir.file("dest/Images/Buttons/ok.bmp")), "bmp");
    EXPECT_EQ(modeOf(dir.file("dest/Images/Buttons/ok.bmp")), 0644u);
    EXPECT_EQ(modeOf(dir.file("dest/deep/er/still/file")), 0600u);
}

TEST(Unzip, RefusesEntriesThatLeaveTheDestination)
{
    kv::test::TempDir dir("kv-unzip");
    const std::string zipPath = dir.file("evil.zip");
    makeZip(zipPath, {{"../escaped.txt", "no", 0100644},
                      {"a/../../escaped2.txt", "no", 0100644},
                      {"..\\escaped3.txt", "no", 0},
                      {"/tmp/kv-absolute-escape.txt", "no", 0100644},
                      {"link-out", "../../etc", 0120777},
                      {"link-abs", "/etc/passwd", 0120777},
                      {"sub/link-in", "../good.txt", 0120777},
                      // Each link alone looks inside, but "here/.." climbs
                      // from where "here" points: the folder itself.
                      {"here", ".", 0120777},
                      {"chained-out", "here/..", 0120777},
                      {"good.txt", "yes", 0100644}});
    ASSERT_EQ(::mkdir(dir.file("dest").c_str(), 0755), 0);
    UnzipResult r = unzipArchive(QString::fromStdString(zipPath), QString::fromStdString(dir.file("dest")));
    EXPECT_EQ(r.refused.join(u'|').toStdString(), "../escaped.txt|a/../../escaped2.txt|..\\escaped3.txt|"
                                                  "/tmp/kv-absolute-escape.txt|link-out|link-abs|chained-out");
    EXPECT_EQ(slurp(dir.file("dest/good.txt")), "yes");
    EXPECT_EQ(slurp(dir.file("dest/sub/link-in")), "yes");
    EXPECT_NE(::access(dir.file("escaped.txt").c_str(), F_OK), 0);
    EXPECT_NE(::access(dir.file("escaped3.txt").c_str(), F_OK), 0);
    EXPECT_NE(::access("/tmp/kv-absolute-escape.txt", F_OK), 0);
    struct stat st {};
    EXPECT_NE(::lstat(dir.file("dest/link-out").c_str(), &st), 0);
    EXPECT_NE(::lstat(dir.file("dest/chained-out").c_str(), &st), 0);

    // A link planted in the destination is not followed on the way.
    ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("dest/planted").c_str()), 0);
    makeZip(dir.file("via-link.zip"), {{"planted/through.txt", "no", 0100644}});
    EXPECT_THROW(unzipArchive(QString::fromStdString(dir.file("via-link.zip")), QString::fromStdString(dir.file("dest"))),
                 UnzipError);
    EXPECT_NE(::access(dir.file("through.txt").c_str(), F_OK), 0);
}

TEST(Unzip, EmptyArchiveAndUnreadableArchive)
{
    kv::test::TempDir dir("kv-unzip");
    std::string eocd("PK\x05\x06", 4);
    eocd.append(18, '\0');
    put(dir.file("empty.zip"), eocd);
    UnzipResult r = unzipArchive(QString::fromStdString(dir.file("empty.zip")), QString::fromStdString(dir.file("made")), true);
    EXPECT_EQ(r.entries, 0);
    EXPECT_TRUE(r.written.isEmpty());
    EXPECT_EQ(::access(dir.file("made").c_str(), F_OK), 0) << "destination created when asked";

    put(dir.file("junk.zip"), "not a zip at all");
    EXPECT_THROW(unzipArchive(QString::fromStdString(dir.file("junk.zip")), QString::fromStdString(dir.path())), UnzipError);
    EXPECT_THROW(unzipArchive(QString::fromStdString(dir.file("empty.zip")), QString::fromStdString(dir.file("nowhere"))),
                 UnzipError);
}
