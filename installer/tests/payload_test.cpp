/*
 * Exercises the payload packer and reader, the resource exporter built on them, and the zip
 * extractor, each against real files in temporary folders. A Packed fixture copies /bin/true,
 * packs three items into it with packPayload, and the tests reopen it through Payload::open. Other
 * tests then damage bytes of the packed file and check each error the reader reports.
 * TResourceExport tests drive Execute through table cases and record which single signal it emits.
 * Zip tests build archives with libzip, patch names or sizes in the written bytes to make hostile
 * input, and check that unzipArchive keeps everything inside the destination and leaves no partial
 * file.
 */
#include "installer/payload.h"
#include "installer/resource_export.h"
#include "installer/unzip.h"

#include "kv/atomic_file.h"
#include "kv/test/support.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <tuple>

#include <elf.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

using namespace installer;

namespace {

// Returns a marker string instead of failing, so a comparison against expected contents fails
// visibly rather than stopping the test.
std::string slurp(const std::string& path)
{
    std::string s;
    if (!kv::readFile(path, s))
        return "<unreadable>";
    return s;
}

// ASSERT_TRUE inside a void helper only ends this helper on failure; a caller that must stop
// checks HasFatalFailure itself, as the hostile table does after building its archive.
void put(const std::string& path, const std::string& data, mode_t mode = 0644)
{
    ASSERT_TRUE(kv::writeFileAtomic(path, data, mode)) << path;
}

// Keeps only the permission, set-id and sticky bits; a failed stat leaves st zeroed, so a missing
// file reads as mode 0.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A real program (a copy of /bin/true) with a payload of three items: FILE1
// executable, FILE2 and FILE3 with the same bytes (stored once).
struct Packed {
    // Every path of the fixture is a file in this folder.
    kv::test::TempDir dir{"kv-payload"};
    std::string program = dir.file("prog");
    const std::string one = "first item: the program\n";
    // Large enough that storing this blob twice would exceed the size bound of the first test by
    // far more than its 1024-byte slack.
    const std::string two = std::string(100000, 'b');

    // FILE2 and FILE3 name the same source file, which is how the payload gets identical bytes
    // that should be stored once.
    std::vector<PackItem> items() const
    {
        return {{"EXECUTABLE", "FILE1", 1033, QString::fromStdString(dir.file("one"))},
                {"EXECUTABLE", "FILE2", 1033, QString::fromStdString(dir.file("two"))},
                {"EXECUTABLE", "FILE3", 1033, QString::fromStdString(dir.file("two"))}};
    }
    // The program and both sources must exist before packPayload runs; it packs into the program
    // in place, using the objcopy given by KV_OBJCOPY, and returns an empty string on success.
    Packed()
    {
        std::string image;
        EXPECT_TRUE(kv::readFile("/bin/true", image));
        // Kept executable so the packed program still runs; the first test checks the mode
        // survives packing.
        put(program, image, 0755);
        // Executable on purpose: the packed mode of FILE1 is read back as 0755.
        put(dir.file("one"), one, 0755);
        put(dir.file("two"), two);
        EXPECT_EQ(packPayload(QString::fromStdString(program), items(), KV_OBJCOPY), QString());
    }
    // Each call opens the program path afresh, so it reflects the bytes on disk at that moment,
    // including a repack.
    std::shared_ptr<const Payload> open() const { return Payload::open(QString::fromStdString(program)); }
};

} // namespace

TEST(Payload, PacksReadsAndRepacksToTheSameFile)
{
    Packed p;
    auto payload = p.open();
    ASSERT_EQ(payload->error(), QString());
    ASSERT_EQ(payload->items().size(), 3u);
    // Lookup ignores case in both category and name, since the lowercase query finds the item
    // packed in uppercase.
    EXPECT_EQ(*payload->load(*payload->find("executable", "file1")), p.one);
    EXPECT_EQ(payload->find("EXECUTABLE", "FILE1")->mode, 0755u);
    // Equal offsets show the duplicate bytes were stored once and both entries point at the same
    // blob.
    EXPECT_EQ(payload->find("EXECUTABLE", "FILE2")->offset, payload->find("EXECUTABLE", "FILE3")->offset);
    // An unknown name, or a known name under another category, gives null rather than an error.
    EXPECT_EQ(payload->find("EXECUTABLE", "FILE27"), nullptr);
    EXPECT_EQ(payload->find("OTHER", "FILE1"), nullptr);

    // The program still runs, keeps its mode, carries the blob once, and a
    // second pack replaces the payload.
    EXPECT_EQ(kv::test::runCommand({p.program}), 0);
    EXPECT_EQ(modeOf(p.program), 0755u);
    const std::string first = slurp(p.program);
    std::string image;
    ASSERT_TRUE(kv::readFile("/bin/true", image));
    // The bound allows one copy of each of the two sources plus 1024 bytes for headers and index;
    // a second copy of the 100000-byte blob would exceed it.
    EXPECT_LT(first.size(), image.size() + p.one.size() + p.two.size() + 1024);
    ASSERT_EQ(packPayload(QString::fromStdString(p.program), p.items(), KV_OBJCOPY), QString());
    // Packing the same items again yields byte-identical output, so the old payload is replaced
    // rather than appended to.
    EXPECT_EQ(slurp(p.program), first);
    EXPECT_EQ(::access(p.dir.file("prog.payload.tmp").c_str(), F_OK), -1) << "no working file left";
}

namespace {

// Puts @p value little-endian at @p at of @p bytes.
void patchLe(std::string& bytes, size_t at, quint64 value, int width)
{
    // Writes exactly width bytes, least significant first; for example 0xfff0 with width 2 writes
    // 0xf0 then 0xff.
    for (int i = 0; i < width; ++i)
        bytes[at + size_t(i)] = char((value >> (8 * i)) & 0xff);
}

} // namespace

TEST(Payload, FileWithoutPayloadOrWithDamagedHeadersHasNoItems)
{
    Packed p;
    // A plain text file is not an ELF image, so it is rejected before any payload lookup.
    auto plain = Payload::open(QString::fromStdString(p.dir.file("one")));
    EXPECT_TRUE(plain->items().empty());
    EXPECT_TRUE(plain->error().contains("not an ELF")) << plain->error().toStdString();
    std::string image;
    ASSERT_TRUE(kv::readFile("/bin/true", image));
    // An untouched ELF without the payload section reports that absence rather than damage.
    EXPECT_TRUE(Payload::open("/bin/true")->error().contains("carries no payload"));

    const std::string good = slurp(p.program);
    auto payload = p.open();
    // Item offsets are relative to this section start, as the blob patch in a later test also
    // relies on.
    const quint64 section = payload->fileOffset();
    quint64 blobsEnd = 0;
    // The end of the furthest blob, wherever the packer placed it.
    for (const PayloadItem& item : payload->items())
        blobsEnd = std::max(blobsEnd, item.offset + item.size);
    // The index is expected at the next 16-byte boundary after the blobs inside the section; for
    // example a blobsEnd of 100030 gives (100030 + 15) / 16 * 16 = 100032.
    const size_t indexAt = size_t(section + (blobsEnd + 15) / 16 * 16);
    // Reads four little-endian bytes at 0x28 as the start of the section header table; the last
    // case steps through that table in 64-byte headers.
    const quint64 shoff = quint64(static_cast<unsigned char>(good[0x28])) | quint64(static_cast<unsigned char>(good[0x29])) << 8
                        | quint64(static_cast<unsigned char>(good[0x2a])) << 16 | quint64(static_cast<unsigned char>(good[0x2b])) << 24;

    // Each case names the change it applies and a fragment that the resulting error text must
    // contain.
    struct Damage {
        const char* what;
        std::function<void(std::string&)> apply;
        const char* error;
    };
    // The cases cover a flipped index byte, a file cut just inside the section, header fields
    // pushed out of range or set to zero, a big-endian marker, and several sections sharing the
    // payload's name.
    const std::vector<Damage> cases{
        {"index byte", [&](std::string& b) { b[indexAt + 6] ^= 1; }, "damaged"},
        {"truncated file", [&](std::string& b) { b.resize(section + 10); }, "outside the file"},
        {"section headers past the end", [](std::string& b) { patchLe(b, 0x28, quint64(1) << 40, 8); }, "outside the file"},
        {"name table index too large", [](std::string& b) { patchLe(b, 0x3e, 0xfff0, 2); }, "outside the file"},
        {"no section headers", [](std::string& b) { patchLe(b, 0x28, 0, 8); }, "no section headers"},
        {"tiny header entries", [](std::string& b) { patchLe(b, 0x3a, 8, 2); }, "outside the file"},
        {"big-endian", [](std::string& b) { b[EI_DATA] = ELFDATA2MSB; }, "unsupported"},
        {"every section named like the payload", [&](std::string& b) {
             // All section headers point at the name of the payload section.
             const quint64 shnum = quint64(static_cast<unsigned char>(b[0x3c])) | quint64(static_cast<unsigned char>(b[0x3d])) << 8;
             // Finds the header whose section starts where the payload does and takes the low two
             // bytes of its name offset.
             quint64 payloadName = 0;
             for (quint64 i = 0; i < shnum; ++i) {
                 const size_t h = size_t(shoff + i * 64);
                 const quint64 off = quint64(static_cast<unsigned char>(b[h + 24])) | quint64(static_cast<unsigned char>(b[h + 25])) << 8
                                   | quint64(static_cast<unsigned char>(b[h + 26])) << 16 | quint64(static_cast<unsigned char>(b[h + 27])) << 24;
                 if (off == section)
                     payloadName = quint64(static_cast<unsigned char>(b[h])) | quint64(static_cast<unsigned char>(b[h + 1])) << 8;
             }
             // Header 0 is left alone; every other header gets the payload's name offset, so the
             // reader meets several matching sections.
             for (quint64 i = 1; i < shnum; ++i)
                 patchLe(b, size_t(shoff + i * 64), payloadName, 4);
         }, "more than one"},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, so damages never combine.
        std::string bytes = good;
        c.apply(bytes);
        // Written under another name so the good program stays intact for the following cases.
        put(p.program + "-damaged", bytes);
        auto damaged = Payload::open(QString::fromStdString(p.program + "-damaged"));
        EXPECT_TRUE(damaged->items().empty());
        EXPECT_TRUE(damaged->error().contains(c.error)) << damaged->error().toStdString();
    }
}

namespace {

struct ExecuteCase {
    const char* what;
    const char* item;
    bool overwrite;
    // How the target is prepared: absent, an existing file longer than the item, the same but
    // read-only, or a path whose folder does not exist.
    enum { NoTarget, LongerTarget, ReadOnlyTarget, NoFolder } target;
    int result;         // -1: throws
    const char* event;  // signal expected
    bool holdsItem;     // target afterwards holds the item (else its old contents)
};

// Lets gtest print a case by its label instead of its raw bytes.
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
    // 200000 bytes, far longer than FILE1, so a write that did not truncate would leave old bytes
    // behind and fail the comparison.
    const std::string old = std::string(200000, 'o');
    // NoFolder never makes out/ and points the target into an absent folder instead.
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
    // Each handler records its signal's name, so the test can require exactly one signal per
    // Execute.
    std::vector<std::string> events;
    qint64 size = -1;
    // The not-found signal must carry the exporter itself as sender.
    QObject::connect(&res, &TResourceExport::OnResourceNotFound, [&](QObject* s) { EXPECT_EQ(s, &res); events.push_back("notfound"); });
    QObject::connect(&res, &TResourceExport::OnLoadResourceError, [&](QObject*) { events.push_back("loaderror"); });
    QObject::connect(&res, &TResourceExport::OnWriteFileError, [&](QObject*) { events.push_back("writeerror"); });
    QObject::connect(&res, &TResourceExport::OnSuccess, [&](QObject*, qint64 n) { events.push_back("success"); size = n; });

    // Cases marked -1 expect ExportError and no signal at all.
    if (c.result < 0) {
        EXPECT_THROW(res.Execute(), ExportError);
        EXPECT_TRUE(events.empty());
    } else {
        EXPECT_EQ(res.Execute(), c.result);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], c.event);
    }
    // Three outcomes: the item's bytes with its packed 0755 mode, the untouched old contents, or
    // no file at all.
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

// Return codes as these cases expect them: 0 on success, 1 for a missing item, 4 for an existing
// target with overwrite off; a read-only target or a missing folder throws instead.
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
    // The blob's place in the file is the section start plus the item's relative offset.
    const quint64 off = payload->fileOffset() + payload->find("EXECUTABLE", "FILE2")->offset;
    // Offset 10 lies inside FILE2's 100000-byte blob, so only that entry fails its checksum.
    bytes[off + 10] ^= 1;
    put(p.program + "-damaged", bytes);
    TResourceExport res(nullptr, Payload::open(QString::fromStdString(p.program + "-damaged")));
    res.setResourceCategory("EXECUTABLE");
    res.setResourceName("FILE2");
    res.setExportFileName(QString::fromStdString(p.dir.file("two.out")));
    int loadErrors = 0;
    QObject::connect(&res, &TResourceExport::OnLoadResourceError, [&](QObject*) { ++loadErrors; });
    // A damaged entry returns 2, emits the load-error signal and creates no output file.
    EXPECT_EQ(res.Execute(), 2);
    EXPECT_NE(::access(p.dir.file("two.out").c_str(), F_OK), 0);
    // Reusing the exporter on an intact neighbour shows the damage is per item and the earlier
    // failure leaves nothing that blocks a later export.
    res.setResourceName("FILE1"); // its neighbour is intact
    EXPECT_EQ(res.Execute(), 0);
    EXPECT_EQ(loadErrors, 1);

    // An entry pointing past the end of the file.
    PayloadItem bogus = *payload->find("EXECUTABLE", "FILE1");
    // An offset equal to the file size puts the blob past the end; load must refuse it and explain
    // why through the optional out-parameter.
    bogus.offset = slurp(p.program).size();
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
    // The explicit mode replaces the 0644 that FILE2 was packed with.
    res.setFileMode(0600);
    ASSERT_EQ(res.Execute(), 0);
    EXPECT_EQ(modeOf(p.dir.file("key.pem")), 0600u);
    EXPECT_EQ(slurp(p.dir.file("key.pem")), p.two);

    // A source packed group- and world-writable is installed without those bits.
    ASSERT_EQ(::chmod(p.dir.file("one").c_str(), 0777), 0);
    ASSERT_EQ(packPayload(QString::fromStdString(p.program), p.items(), KV_OBJCOPY), QString());
    TResourceExport open(nullptr, p.open());
    open.setResourceCategory("EXECUTABLE");
    open.setResourceName("FILE1");
    open.setExportFileName(QString::fromStdString(p.dir.file("prog.exe")));
    ASSERT_EQ(open.Execute(), 0);
    EXPECT_EQ(modeOf(p.dir.file("prog.exe")), 0755u);
}

// ---- zip extraction ----

namespace {

struct ZipEntry {
    std::string name;
    std::string data;
    unsigned mode; // full st_mode; 0: made on Windows (no Unix attributes)
};

// A trailing slash makes a folder entry. A nonzero mode goes in the upper 16 bits of the external
// attributes with a Unix host; mode 0 marks a DOS host with no attributes. zip_source_buffer gets
// 0 for freeing, and libzip reads the buffer at zip_close, so entries must outlive this function's
// loop.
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
    // Mode 0120777 marks a symlink, whose data is its target; the other modes carry file type plus
    // permission bits.
    makeZip(zipPath, {{"readme.txt", "hello", 0100644},
                      {"bin/", "", 040755},
                      {"bin/run.sh", "#!/bin/sh\n", 0104755}, // set-uid dropped
                      {"bin/open.sh", "#!/bin/sh\n", 0102777}, // group, world write and set-gid dropped
                      {"open.txt", "text", 0100666},
                      {"Images\\Buttons\\ok.bmp", "bmp", 0},   // Windows separators
                      {"deep/er/still/file", "x", 0100600}});
    ASSERT_EQ(::mkdir(dir.file("dest").c_str(), 0755), 0);
    // The existing file is longer than the new one, so it must end up holding only the new bytes.
    put(dir.file("dest/readme.txt"), "an older and much longer text");

    UnzipResult r = unzipArchive(QString::fromStdString(zipPath), QString::fromStdString(dir.file("dest")));
    // Seven entries, counting the bin/ folder.
    EXPECT_EQ(r.entries, 7);
    EXPECT_TRUE(r.refused.isEmpty());
    EXPECT_EQ(modeOf(dir.file("dest/bin/open.sh")), 0755u);
    EXPECT_EQ(modeOf(dir.file("dest/open.txt")), 0644u);
    EXPECT_EQ(slurp(dir.file("dest/readme.txt")), "hello");
    EXPECT_EQ(slurp(dir.file("dest/bin/run.sh")), "#!/bin/sh\n");
    EXPECT_EQ(modeOf(dir.file("dest/bin/run.sh")), 0755u);
    // Backslashes are taken as separators, so the Windows-made entry lands in nested folders with
    // a default 0644.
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
    // Refused names come back in archive order; sub/link-in and here are kept because their
    // targets resolve inside.
    EXPECT_EQ(r.refusedNames().join(u'|').toStdString(), "../escaped.txt|a/../../escaped2.txt|..\\escaped3.txt|"
                                                  "/tmp/kv-absolute-escape.txt|link-out|link-abs|chained-out");
    EXPECT_EQ(slurp(dir.file("dest/good.txt")), "yes");
    // Reading through sub/link-in yields good.txt's bytes, so accepted links are really created.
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
    // An end-of-central-directory record alone, its signature followed by 18 zero bytes, is a
    // valid archive with no entries; the true argument asks for the destination to be created.
    std::string eocd("PK\x05\x06", 4);
    eocd.append(18, '\0');
    put(dir.file("empty.zip"), eocd);
    UnzipResult r = unzipArchive(QString::fromStdString(dir.file("empty.zip")), QString::fromStdString(dir.file("made")), true);
    EXPECT_EQ(r.entries, 0);
    EXPECT_TRUE(r.written.isEmpty());
    EXPECT_EQ(::access(dir.file("made").c_str(), F_OK), 0) << "destination created when asked";

    put(dir.file("junk.zip"), "not a zip at all");
    EXPECT_THROW(unzipArchive(QString::fromStdString(dir.file("junk.zip")), QString::fromStdString(dir.path())), UnzipError);
    // Without that flag a missing destination is an error even for an empty archive.
    EXPECT_THROW(unzipArchive(QString::fromStdString(dir.file("empty.zip")), QString::fromStdString(dir.file("nowhere"))),
                 UnzipError);
}

// ---- hostile archives ----

namespace {

// Replaces every occurrence of @p from by @p to (same length) in a file:
// the names sit in both the local and the central header.
void patchBytes(const std::string& path, const std::string& from, const std::string& to)
{
    // Equal lengths keep every offset inside the archive valid.
    ASSERT_EQ(from.size(), to.size());
    std::string bytes = slurp(path);
    size_t hits = 0;
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1), ++hits)
        bytes.replace(at, to.size(), to);
    // Exactly two hits: the name in the local header and in the central directory; a third would
    // mean file data matched too.
    ASSERT_EQ(hits, 2u) << from;
    put(path, bytes);
}

// Makes the headers of entry @p name declare @p size uncompressed bytes.
void declareSize(const std::string& path, const std::string& name, quint32 size)
{
    std::string bytes = slurp(path);
    int patched = 0;
    // For local and central directory headers: the signature and the offsets of the uncompressed
    // size, the name length and the name.
    for (const auto& [sig, sizeAt, nameLenAt, nameAt] :
         {std::tuple<std::string, size_t, size_t, size_t>{std::string("PK\x03\x04", 4), 22, 26, 30},
          std::tuple<std::string, size_t, size_t, size_t>{std::string("PK\x01\x02", 4), 24, 28, 46}}) {
        for (size_t at = bytes.find(sig); at != std::string::npos; at = bytes.find(sig, at + 1)) {
            const size_t len = size_t(static_cast<unsigned char>(bytes[at + nameLenAt]))
                             | size_t(static_cast<unsigned char>(bytes[at + nameLenAt + 1])) << 8;
            // Checking the length as well stops a longer name that shares the prefix from
            // matching.
            if (bytes.compare(at + nameAt, len, name) != 0 || len != name.size())
                continue;
            for (int i = 0; i < 4; ++i)
                bytes[at + sizeAt + size_t(i)] = char((size >> (8 * i)) & 0xff);
            ++patched;
        }
    }
    // Both headers of the entry must carry the new size, so the reader cannot fall back on an
    // unpatched one.
    ASSERT_EQ(patched, 2) << name;
    put(path, bytes);
}

// Every file, folder and link below @p root, relative to it.
std::vector<std::string> tree(const std::string& root)
{
    std::vector<std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
        DIR* d = ::opendir((root + "/" + rel).c_str());
        if (!d)
            return;
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..")
                continue;
            const std::string r = rel.empty() ? n : rel + "/" + n;
            out.push_back(r);
            struct stat st {};
            // lstat, so links, even to folders, are listed but never walked into.
            if (::lstat((root + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                walk(r);
        }
        ::closedir(d);
    };
    walk("");
    // Sorted so trees compare regardless of readdir order.
    std::sort(out.begin(), out.end());
    return out;
}

struct HostileCase {
    const char* what;
    std::function<void(const std::string& zip)> make;
    // Maximum total unpacked bytes passed to unzipArchive.
    quint64 limit;
    const char* refusedReason; // every refused entry gives this reason; null: none refused
    const char* thrown;        // the archive fails with this text; null: it does not
    std::vector<std::string> kept; // what the destination holds afterwards
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.what;
}

// Links that each climb one level more: with a NUL cut from the target,
// "top<n>" would be the n-th folder above the destination, and "e" the
// system's /etc.
void nulLinkChain(const std::string& zip)
{
    // Twelve links, each climbing through the previous one, would reach twelve levels above the
    // destination, past the temporary folder.
    const std::string up("..\0a", 4);
    std::vector<ZipEntry> entries{{"top1", up, 0120777}};
    for (int i = 2; i <= 12; ++i)
        entries.push_back({"top" + std::to_string(i), "top" + std::to_string(i - 1) + "/" + up, 0120777});
    entries.push_back({"e", "top12/etc", 0120777});
    makeZip(zip, entries);
}

} // namespace

class HostileArchive : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileArchive, StaysInsideAndLeavesNothingHalfWritten)
{
    const HostileCase& c = GetParam();
    kv::test::TempDir dir("kv-hostile");
    const std::string zip = dir.file("hostile.zip");
    c.make(zip);
    // ASSERT failures inside the builders only end those helpers, so the test stops here itself.
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_EQ(::mkdir(dir.file("dest").c_str(), 0755), 0);

    // Stays default when the archive throws, so such cases check an empty refused list.
    UnzipResult r;
    try {
        r = unzipArchive(QString::fromStdString(zip), QString::fromStdString(dir.file("dest")), false, c.limit);
        EXPECT_EQ(c.thrown, nullptr) << "the archive did not fail";
    } catch (const UnzipError& e) {
        ASSERT_NE(c.thrown, nullptr) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.thrown), std::string::npos) << e.what();
    }
    if (c.refusedReason) {
        EXPECT_FALSE(r.refused.isEmpty());
        for (const RefusedEntry& e : r.refused)
            EXPECT_EQ(e.reason.toStdString(), c.refusedReason) << e.name.toStdString();
    } else {
        EXPECT_TRUE(r.refused.isEmpty()) << r.refusedNames().join(u'|').toStdString();
    }

    // Nothing beside the destination, nothing half-written inside it, and
    // every link that was made resolves inside it.
    EXPECT_EQ(tree(dir.path()).size(), tree(dir.file("dest")).size() + 2) << "only hostile.zip and dest";
    EXPECT_EQ(tree(dir.file("dest")), c.kept);
    char destReal[PATH_MAX];
    ASSERT_NE(::realpath(dir.file("dest").c_str(), destReal), nullptr);
    for (const std::string& f : tree(dir.file("dest"))) {
        char real[PATH_MAX];
        // realpath fails on dangling links, which are skipped; each path that resolves must start
        // with the real destination path.
        if (::realpath(dir.file("dest/" + f).c_str(), real)) {
            EXPECT_EQ(std::string(real).rfind(destReal, 0), 0u) << f << " resolves to " << real;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Unzip, HostileArchive, ::testing::Values(
    HostileCase{"NulInName", [](const std::string& z) {
                    // Names are written with byte 0x01 and patched to NUL afterwards, since
                    // makeZip passes names as C strings that would end at a NUL.
                    makeZip(z, {{"ok.txt", "fine", 0100644}, {"evil\x01../../../escaped", "no", 0100644},
                                {"plain\x01.txt", "no", 0100644}});
                    patchBytes(z, "evil\x01", std::string("evil\0", 5));
                    patchBytes(z, "plain\x01", std::string("plain\0", 6));
                }, kDefaultMaxUnpackedBytes, "control character in the name", nullptr, {"ok.txt"}},
    HostileCase{"ControlBytesInNames", [](const std::string& z) {
                    // Covers ESC, newline, DEL, a two-byte UTF-8 control, and a tab inside a
                    // nested name; only ok.txt may be written.
                    makeZip(z, {{"esc\x1b[2J.txt", "no", 0100644}, {"new\nline", "no", 0100644},
                                {"del\x7f", "no", 0100644}, {"c1\xc2\x85next", "no", 0100644},
                                {"sub/tab\there", "no", 0100644}, {"ok.txt", "fine", 0100644}});
                }, kDefaultMaxUnpackedBytes, "control character in the name", nullptr, {"ok.txt"}},
    HostileCase{"NulAndControlInLinkTargets", [](const std::string& z) {
                    // good-link is kept because its target is a plain name in the destination.
                    makeZip(z, {{"nul-up", std::string("..\0x", 4), 0120777}, {"esc", "ok.txt\x1b", 0120777}, {"c1", "ok\xc2\x9b" "6n", 0120777},
                                {"ok.txt", "fine", 0100644}, {"good-link", "ok.txt", 0120777}});
                }, kDefaultMaxUnpackedBytes, "control character in the link target", nullptr,
                {"good-link", "ok.txt"}},
    HostileCase{"NulLinkChainToEtc", nulLinkChain, kDefaultMaxUnpackedBytes,
                "control character in the link target", nullptr, {"e"}}, // "e" dangles inside
    HostileCase{"LargerThanDeclared", [](const std::string& z) {
                    // big.bin holds 8 MiB but declares 10 bytes; extraction must fail on it
                    // without reaching after.txt, while first.txt stays.
                    makeZip(z, {{"first.txt", "fine", 0100644}, {"big.bin", std::string(8 << 20, '\0'), 0100644},
                                {"after.txt", "never", 0100644}});
                    declareSize(z, "big.bin", 10);
                }, kDefaultMaxUnpackedBytes, nullptr, "writes more than the 10 bytes it declares", {"first.txt"}},
    HostileCase{"ShorterThanDeclared", [](const std::string& z) {
                    // 1000 bytes declared as 5000: the error names the entry and nothing is kept.
                    makeZip(z, {{"short.bin", std::string(1000, 'x'), 0100644}});
                    declareSize(z, "short.bin", 5000);
                }, kDefaultMaxUnpackedBytes, nullptr, "short.bin", {}},
    HostileCase{"BombOverTheBound", [](const std::string& z) {
                    // Two 3 MiB entries against a 4 MiB limit: each alone fits, together they
                    // exceed it, and nothing is kept.
                    makeZip(z, {{"a.bin", std::string(3 << 20, '\0'), 0100644}, {"b.bin", std::string(3 << 20, '\0'), 0100644}});
                }, 4 << 20, nullptr, "more than the limit of 4194304", {}},
    HostileCase{"HugeDeclaredSizes", [](const std::string& z) {
                    makeZip(z, {{"a.bin", std::string(1000, 'x'), 0100644}, {"b.bin", std::string(1000, 'y'), 0100644}});
                    // Declared sizes near 4 GiB each make the declared total trip the default
                    // limit, with nothing kept.
                    declareSize(z, "a.bin", 0xfffffff0u);
                    declareSize(z, "b.bin", 0xfffffff0u);
                }, kDefaultMaxUnpackedBytes, nullptr, "more than the limit", {}}),
    [](const auto& info) { return std::string(info.param.what); });

// The destination on a small file system of its own: an archive larger
// than the free space is refused before anything is written, and one that
// runs out of space on the way (many small files, each taking a page)
// fails without leaving a half-written file.
TEST(Unzip, FullDisk)
{
    // Mounting needs root; otherwise the test reports itself as not runnable here.
    if (::geteuid() != 0) {
        KV_SERVICE_UNAVAILABLE("mounting a small tmpfs needs root");
    }
    kv::test::TempDir dir("kv-fulldisk");
    ASSERT_EQ(::mkdir(dir.file("disk").c_str(), 0755), 0);
    // 2 MiB against a 1 MiB tmpfs.
    makeZip(dir.file("large.zip"), {{"large.bin", std::string(2 << 20, '\0'), 0100644}});
    std::vector<ZipEntry> many;
    // 400 one-byte files, each taking at least a page, cannot all fit in 1 MiB.
    for (int i = 0; i < 400; ++i)
        many.push_back({"f" + std::to_string(i), "x", 0100644});
    makeZip(dir.file("many.zip"), many);

    std::string mountError, largeError, manyError;
    std::vector<std::string> afterLarge, afterMany;
    // A thread of its own takes a private mount namespace, so the tmpfs is
    // seen by nobody else and goes with the thread.
    std::thread([&] {
        // Marking / private first keeps the new mount from propagating back to the shared
        // namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("kv-fulldisk", dir.file("disk").c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
            mountError = std::strerror(errno);
            return;
        }
        try {
            // true asks for the folder to be made, yet the free-space check must come before that.
            unzipArchive(QString::fromStdString(dir.file("large.zip")), QString::fromStdString(dir.file("disk/large")), true);
        } catch (const UnzipError& e) {
            largeError = e.what();
        }
        afterLarge = tree(dir.file("disk"));
        try {
            unzipArchive(QString::fromStdString(dir.file("many.zip")), QString::fromStdString(dir.file("disk")));
        } catch (const UnzipError& e) {
            manyError = e.what();
        }
        afterMany = tree(dir.file("disk"));
        ::umount2(dir.file("disk").c_str(), MNT_DETACH);
    }).join();
    if (!mountError.empty()) {
        KV_SERVICE_UNAVAILABLE("cannot mount a tmpfs: " + mountError);
    }

    EXPECT_NE(largeError.find("bytes free"), std::string::npos) << largeError;
    EXPECT_TRUE(afterLarge.empty()) << "not even the destination folder is made";
    EXPECT_NE(manyError.find("No space left"), std::string::npos) << manyError;
    // Some files fit and some do not, so the failure happened partway through.
    EXPECT_GT(afterMany.size(), 10u);
    EXPECT_LT(afterMany.size(), 400u);
    // No leftover .tmp working file anywhere.
    for (const std::string& f : afterMany)
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}
