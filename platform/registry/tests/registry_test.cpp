/*
 * Exercises kv::Registry against real hive files in a temporary folder of its own for each test.
 * SetUp points KV_REGISTRY_ROOT at that folder, so hiveFile resolves both hives beneath it.
 * TearDown removes the variable and resets the log sink. The tests cover path parsing and case
 * rules, typed values and their text form after a reload, read errors, deletion, the modes of the
 * files written, damaged or unreadable hives, and concurrent writers in forked processes. Two
 * helpers read a hive as text and list a folder's entries, so tests can check the on-disk form and
 * any leftover files.
 */
#include "kv/registry.h"

#include "kv/atomic_file.h"
#include "kv/log.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kv::RegDataType;
using kv::Registry;
using kv::RegistryError;
using kv::RootKey;

class RegistryTest : public ::testing::Test {
protected:
    // Set before any Registry is built, so that both hives resolve under the temporary folder; the
    // final 1 overwrites a value inherited from the environment.
    void SetUp() override { ::setenv("KV_REGISTRY_ROOT", dir.path().c_str(), 1); }
    void TearDown() override
    {
        ::unsetenv("KV_REGISTRY_ROOT");
        // Replaces any sink a test installed, whose lambda may capture that test's locals by
        // reference.
        kv::log::setSink({});
    }
    std::string hiveText(RootKey root = RootKey::CurrentUser)
    {
        std::string text;
        // The result of readFile is ignored; callers compare the returned text directly.
        kv::readFile(Registry::hiveFile(root), text);
        return text;
    }
    std::vector<std::string> filesIn(const std::string& folder)
    {
        std::vector<std::string> names;
        // Entries starting with a dot are skipped, which drops . and .. as well; a folder that
        // cannot be opened gives an empty list.
        if (DIR* d = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    names.emplace_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }
    // Each test gets its own folder, so hives never carry over between tests.
    kv::test::TempDir dir{"kv-registry"};
};

TEST_F(RegistryTest, HiveLocations)
{
    // With KV_REGISTRY_ROOT set, each hive sits in a subfolder of its own beneath that root.
    EXPECT_EQ(Registry::hiveFile(RootKey::LocalMachine), dir.path() + "/machine/machine.reg");
    EXPECT_EQ(Registry::hiveFile(RootKey::CurrentUser), dir.path() + "/user/user.reg");
    ::unsetenv("KV_REGISTRY_ROOT");
    // Without the override, the machine hive uses a fixed system path that no user variable
    // affects.
    EXPECT_EQ(Registry::hiveFile(RootKey::LocalMachine), "/var/lib/korvellin/registry/machine.reg");
    // XDG_CONFIG_HOME and HOME are saved here and restored at the end; an XDG_CONFIG_HOME that was
    // unset is unset again rather than set to empty.
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    std::string saved = oldXdg ? oldXdg : "";
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    // An absolute XDG_CONFIG_HOME replaces ~/.config as the base of the user hive.
    EXPECT_EQ(Registry::hiveFile(RootKey::CurrentUser), "/cfg/korvellin/registry/user.reg");
    ::setenv("XDG_CONFIG_HOME", "relative", 1); // not absolute: ignored
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/home/kiosk", 1);
    // A relative XDG_CONFIG_HOME is ignored, so the path is built from HOME plus .config.
    EXPECT_EQ(Registry::hiveFile(RootKey::CurrentUser), "/home/kiosk/.config/korvellin/registry/user.reg");
    if (oldXdg)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(RegistryTest, OpenCreateAndPathForms)
{
    Registry reg;
    // A fresh Registry has no key open, so these paths are absolute; opening without create fails
    // and leaves no current key.
    EXPECT_FALSE(reg.keyExists("\\Software\\Korvellin"));
    EXPECT_FALSE(reg.openKey("\\Software\\Korvellin", false));
    EXPECT_FALSE(reg.hasCurrentKey());
    ASSERT_TRUE(reg.openKey("\\Software\\Korvellin", true));
    // currentPath is reported without the leading backslash.
    EXPECT_EQ(reg.currentPath(), "Software\\Korvellin");

    // Relative to the open key; absolute with or without the leading backslash
    // once no key is open; a trailing backslash is ignored.
    ASSERT_TRUE(reg.openKey("DBServer", true));
    EXPECT_EQ(reg.currentPath(), "Software\\Korvellin\\DBServer");
    reg.closeKey();
    EXPECT_TRUE(reg.keyExists("Software\\Korvellin\\DBServer"));
    EXPECT_TRUE(reg.keyExists("\\Software\\Korvellin\\DBServer\\"));
    // Opening without create finds the existing key whatever the case of the name.
    ASSERT_TRUE(reg.openKey("software", false));
    EXPECT_TRUE(reg.keyExists("KORVELLIN\\dbserver"));
    // With \Software open, a path without a leading backslash resolves below it, so this looks for
    // \Software\DBServer, which does not exist.
    EXPECT_FALSE(reg.keyExists("DBServer"));          // relative to \Software
    EXPECT_TRUE(reg.keyExists("\\Software\\Korvellin")); // absolute

    // Names match regardless of case and keep their first spelling.
    ASSERT_TRUE(reg.openKey("\\SOFTWARE\\korvellin\\DBSERVER", true));
    // The path is reported with the spelling used when the key was created, not the one passed in.
    EXPECT_EQ(reg.currentPath(), "Software\\Korvellin\\DBServer");
    ASSERT_TRUE(reg.openKey("\\Software", false));
    // getKeyNames lists only the direct subkeys of the open key.
    EXPECT_EQ(reg.getKeyNames(), std::vector<std::string>{"Korvellin"});

    // A failed open keeps the key that was open.
    EXPECT_FALSE(reg.openKey("\\Nowhere", false));
    EXPECT_EQ(reg.currentPath(), "Software");

    // Rejected forms: an empty segment between two backslashes, a doubled trailing backslash (a
    // single one is ignored), a tab and a newline; openKey and createKey must each refuse every
    // one.
    for (const char* bad : {"a\\\\b", "a\\b\\\\", "tab\there", "new\nline"}) {
        EXPECT_FALSE(reg.openKey(bad, true)) << bad;
        EXPECT_FALSE(reg.createKey(bad)) << bad;
    }
    // createKey makes every missing level, so \A\B exists afterwards.
    EXPECT_TRUE(reg.createKey("\\A\\B\\C"));
    // Names match without regard to case, so this names the same key, and createKey reports
    // success for a key that already exists.
    EXPECT_TRUE(reg.createKey("\\a\\b\\c")); // exists already: still true
    EXPECT_TRUE(reg.keyExists("\\A\\B"));
}

TEST_F(RegistryTest, TypedValuesSurviveAReload)
{
    // Every byte value from 0 to 255 in order, so that binary data is checked for a lossless round
    // trip.
    std::string allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes += static_cast<char>(i);
    // Names and data stress the text format: the empty name, quotes and backslashes, line breaks
    // and tabs, text shaped like a section header and a value line, control characters with an
    // embedded NUL (hence the explicit length 13), and multi-byte UTF-8.
    const std::vector<std::pair<std::string, std::string>> strings = {
        {"DBServerIP", "127.0.0.1"},
        {"", "default value"},
        {"Quote\"And\\Backslash", "C:\\Korvellin\\Brimwell\\"},
        {"Lines", "one\ntwo\r\nthree\tend"},
        {"Brackets]=[\"x\"]", "[\\Fake\\Key]\n\"Fake\"=dword:00000001"},
        {"Controls", std::string("nul\0bell\x07" "del\x7f", 13)},
        {"Unicode", "Grüße • €"},
        {"Empty", ""},
    };
    // Integer edge cases, including both ends of int32_t.
    const std::vector<std::pair<std::string, int32_t>> ints = {
        {"DBServerPort", 12010}, {"Zero", 0}, {"Minus", -1}, {"Min", INT32_MIN}, {"Max", INT32_MAX}};
    {
        // Writes happen in this scope; a second Registry, built after this one is destroyed, does
        // the reading.
        Registry reg;
        ASSERT_TRUE(reg.openKey("\\Software\\Korvellin\\DBServer", true));
        for (const auto& [n, v] : strings)
            reg.writeString(n, v);
        for (const auto& [n, v] : ints)
            reg.writeInteger(n, v);
        reg.writeBool("Flag", true);
        reg.writeBinary("Blob", allBytes);
        reg.writeBinary("EmptyBlob", "");
    }
    Registry reg;
    // Opened read-only, with a path spelled in a different case from the one written.
    ASSERT_TRUE(reg.openKeyReadOnly("\\software\\korvellin\\dbserver"));
    for (const auto& [n, v] : strings) {
        EXPECT_EQ(reg.readString(n), v) << n;
        EXPECT_EQ(reg.valueType(n), RegDataType::String);
    }
    for (const auto& [n, v] : ints)
        EXPECT_EQ(reg.readInteger(n), v) << n;
    // readBool matches the name without regard to case and treats the integer 0 as false.
    EXPECT_TRUE(reg.readBool("FLAG"));
    EXPECT_FALSE(reg.readBool("Zero"));
    EXPECT_EQ(reg.readBinary("Blob"), allBytes);
    EXPECT_EQ(reg.readBinary("EmptyBlob"), "");
    EXPECT_EQ(reg.valueType("Blob"), RegDataType::Binary);
    // writeBool stores an Integer, which is why readBool can also read Zero.
    EXPECT_EQ(reg.valueType("Flag"), RegDataType::Integer);
    EXPECT_EQ(reg.valueType("Missing"), RegDataType::Unknown);
    // The three extra values are Flag, Blob and EmptyBlob.
    EXPECT_EQ(reg.getValueNames().size(), strings.size() + ints.size() + 3);
    // The fake section inside a value did not become a key.
    EXPECT_TRUE(reg.getKeyNames().empty());
    EXPECT_FALSE(reg.keyExists("\\Fake"));

    // The file reads like a .reg export.
    std::string text = hiveText();
    // Sections are written with a leading backslash and LF line ends.
    EXPECT_NE(text.find("[\\Software\\Korvellin\\DBServer]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"DBServerIP\"=\"127.0.0.1\"\n"), std::string::npos);
    // 12010 is 0x2EEA; a dword is written as eight lowercase hex digits.
    EXPECT_NE(text.find("\"DBServerPort\"=dword:00002eea\n"), std::string::npos);
    // -1 is written as its 32-bit two's-complement pattern.
    EXPECT_NE(text.find("\"Minus\"=dword:ffffffff\n"), std::string::npos);
    // The empty value name is written as @.
    EXPECT_NE(text.find("@=\"default value\"\n"), std::string::npos);
}

TEST_F(RegistryTest, ValueNamesKeepFirstSpelling)
{
    Registry reg;
    ASSERT_TRUE(reg.openKey("\\Software\\Korvellin\\BRW", true));
    reg.writeString("InstallPath", "/opt/a");
    reg.writeString("INSTALLPATH", "/opt/b");
    // A second write under a differently cased name updates the same value, whose name keeps the
    // spelling of the first write.
    EXPECT_EQ(reg.getValueNames(), std::vector<std::string>{"InstallPath"});
    EXPECT_EQ(reg.readString("installpath"), "/opt/b");
    // A value may change its type.
    reg.writeInteger("installPath", 7);
    EXPECT_EQ(reg.readInteger("InstallPath"), 7);
}

TEST_F(RegistryTest, ReadErrorsAsTheOriginalObject)
{
    Registry reg;
    ASSERT_TRUE(reg.openKey("\\K", true));
    reg.writeString("Text", "12");
    reg.writeInteger("Number", 12);
    reg.writeBinary("Bytes", "\x01\x02");

    // Only readString returns empty for a missing value; the other readers throw RegistryError
    // when the value is missing.
    EXPECT_EQ(reg.readString("Missing"), "");
    // Any type mismatch throws, including an integer read as a string.
    EXPECT_THROW(reg.readString("Number"), RegistryError);
    EXPECT_THROW(reg.readString("Bytes"), RegistryError);
    EXPECT_THROW(reg.readInteger("Missing"), RegistryError);
    EXPECT_THROW(reg.readInteger("Text"), RegistryError);
    EXPECT_THROW(reg.readBool("Missing"), RegistryError);
    EXPECT_THROW(reg.readBinary("Missing"), RegistryError);
    EXPECT_THROW(reg.readBinary("Text"), RegistryError);

    // The try variants return std::nullopt for both missing and mistyped values instead of
    // throwing.
    EXPECT_EQ(reg.tryReadString("Text"), "12");
    EXPECT_EQ(reg.tryReadString("Number"), std::nullopt);
    EXPECT_EQ(reg.tryReadString("Missing"), std::nullopt);
    EXPECT_EQ(reg.tryReadInteger("Number"), 12);
    EXPECT_EQ(reg.tryReadInteger("Text"), std::nullopt);
    EXPECT_EQ(reg.tryReadBinary("Bytes"), "\x01\x02");
    EXPECT_EQ(reg.tryReadBinary("Number"), std::nullopt);

    try {
        reg.readInteger("Text");
        FAIL();
    } catch (const RegistryError& e) {
        // The message names the value in single quotes.
        EXPECT_STREQ(e.what(), "Invalid data type for 'Text'");
    }
}

TEST_F(RegistryTest, DeleteValuesAndKeysWithSubkeys)
{
    Registry reg;
    // Opening with create also makes the intermediate keys BRW and Protection.
    ASSERT_TRUE(reg.openKey("\\Software\\Korvellin\\BRW\\Protection", true));
    reg.writeString("Shell", "x");
    ASSERT_TRUE(reg.openKey("\\Software\\Korvellin\\KPOS", true));
    reg.writeString("InstallPath", "/opt/pos");
    // valueExists and deleteValue match names without regard to case; deleting a value that is
    // already gone returns false.
    EXPECT_TRUE(reg.valueExists("installpath"));
    EXPECT_TRUE(reg.deleteValue("INSTALLPATH"));
    EXPECT_FALSE(reg.valueExists("InstallPath"));
    EXPECT_FALSE(reg.deleteValue("InstallPath"));

    reg.closeKey();
    // deleteKey removes the key together with its subkeys, here Protection.
    EXPECT_TRUE(reg.deleteKey("\\software\\korvellin\\brw"));
    EXPECT_FALSE(reg.keyExists("\\Software\\Korvellin\\BRW\\Protection"));
    EXPECT_FALSE(reg.keyExists("\\Software\\Korvellin\\BRW"));
    EXPECT_TRUE(reg.keyExists("\\Software\\Korvellin\\KPOS"));
    // A second delete of the same key returns false, and the root, named by a lone backslash or an
    // empty path, cannot be deleted.
    EXPECT_FALSE(reg.deleteKey("\\Software\\Korvellin\\BRW"));
    EXPECT_FALSE(reg.deleteKey("\\"));
    EXPECT_FALSE(reg.deleteKey(""));
    EXPECT_TRUE(reg.keyExists("\\Software"));

    // Relative delete from an open key.
    ASSERT_TRUE(reg.openKey("\\Software\\Korvellin", false));
    // With \Software\Korvellin open, KPOS resolves relative to it, leaving Korvellin with no
    // subkeys.
    EXPECT_TRUE(reg.deleteKey("KPOS"));
    EXPECT_TRUE(reg.getKeyNames().empty());
}

TEST_F(RegistryTest, WritesThatMustFail)
{
    Registry reg;
    ASSERT_TRUE(reg.openKey("\\K", true));
    reg.writeString("A", "1");

    // A key opened read-only refuses writes with an exception, and deleteValue returns false
    // without changing the stored value.
    ASSERT_TRUE(reg.openKeyReadOnly("\\K"));
    EXPECT_THROW(reg.writeString("A", "2"), RegistryError);
    EXPECT_FALSE(reg.deleteValue("A"));
    EXPECT_EQ(reg.readString("A"), "1");

    // A key deleted by someone else is not brought back by a write.
    ASSERT_TRUE(reg.openKey("\\K", false));
    Registry other;
    ASSERT_TRUE(other.deleteKey("\\K"));
    // The write throws instead of recreating the key; afterwards the key is still absent and
    // reading A finds nothing.
    EXPECT_THROW(reg.writeString("A", "3"), RegistryError);
    EXPECT_FALSE(reg.keyExists("\\K"));
    EXPECT_EQ(reg.readString("A"), "");
}

TEST_F(RegistryTest, RootKeyValuesAndHivesAreSeparate)
{
    Registry user;
    user.writeString("AtRoot", "u"); // no key open: the hive's root key
    // The machine hive is a separate file, so the value written at the user hive's root is not
    // seen here.
    Registry machine(RootKey::LocalMachine);
    EXPECT_FALSE(machine.valueExists("AtRoot"));
    ASSERT_TRUE(machine.openKey("\\Software\\Korvellin\\DBServer", true));
    machine.writeString("InstallPath", "/opt/db");
    EXPECT_FALSE(user.keyExists("\\Software\\Korvellin\\DBServer"));
    // setRootKey switches an existing object to the other hive; it then sees the machine keys and
    // not the user's root value, until it is switched back.
    user.setRootKey(RootKey::LocalMachine);
    EXPECT_TRUE(user.keyExists("\\Software\\Korvellin\\DBServer"));
    EXPECT_FALSE(user.valueExists("AtRoot"));
    user.setRootKey(RootKey::CurrentUser);
    EXPECT_EQ(user.readString("AtRoot"), "u");
}

TEST_F(RegistryTest, MachineHiveReadableByAllUserHiveOwnerOnly)
{
    Registry machine(RootKey::LocalMachine);
    ASSERT_TRUE(machine.openKey("\\Software", true));
    machine.writeString("A", "for everyone");
    Registry user(RootKey::CurrentUser);
    ASSERT_TRUE(user.openKey("\\Software", true));
    user.writeString("B", "mine");
    // Expected modes: the machine hive is readable by all, while its lock file and both files of
    // the user hive are owner-only.
    const struct {
        std::string file;
        unsigned mode;
    } files[] = {
        {Registry::hiveFile(RootKey::LocalMachine), 0644},
        {Registry::hiveFile(RootKey::LocalMachine) + ".lock", 0600},
        {Registry::hiveFile(RootKey::CurrentUser), 0600},
        {Registry::hiveFile(RootKey::CurrentUser) + ".lock", 0600},
    };
    for (const auto& f : files) {
        struct stat st {};
        ASSERT_EQ(::stat(f.file.c_str(), &st), 0) << f.file;
        // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
        EXPECT_EQ(st.st_mode & 07777, f.mode) << f.file;
    }
    struct stat folder {};
    ASSERT_EQ(::stat((dir.path() + "/machine").c_str(), &folder), 0);
    // The folders follow the same split: 0755 for the machine hive, 0700 for the user hive.
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((dir.path() + "/user").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    // No temporary files are left behind.
    EXPECT_EQ(filesIn(dir.path() + "/machine").size(), 2u);
}

// Another account reads the machine's settings, opens its keys even "with
// the right to create", and is told that only root may change them.
TEST_F(RegistryTest, AnotherAccountReadsTheMachineHiveAndMayNotWriteIt)
{
    // Changing to another uid requires root, so without it the test reports the service as
    // unavailable.
    if (::geteuid() != 0)
        KV_SERVICE_UNAVAILABLE("needs root to run a process as another user");
    {
        Registry machine(RootKey::LocalMachine);
        ASSERT_TRUE(machine.openKey("\\Software\\Korvellin\\DBServer", true));
        machine.writeInteger("DBServerPort", 5433);
    }
    ::chmod(dir.path().c_str(), 0755);
    // A snapshot of the hive, used below to prove the child left it unchanged.
    const std::string before = hiveText(RootKey::LocalMachine);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // setgid comes first because it is no longer permitted once the uid is not root; exit code
        // 99 marks a failed switch.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        kv::log::setSink([](kv::log::Level, std::string_view) {});
        // The child records each outcome in one ;-separated string sent through the pipe, and the
        // parent checks it.
        std::string report;
        Registry reg(RootKey::LocalMachine);
        // An empty hiveProblem means the hive could be read.
        report += Registry::hiveProblem(RootKey::LocalMachine).empty() ? "readable;" : "unreadable;";
        // Opening an existing key with create must still succeed for reading.
        report += reg.openKey("\\Software\\Korvellin\\DBServer", true) ? "opened;" : "not opened;";
        report += std::to_string(reg.tryReadInteger("DBServerPort").value_or(-1)) + ";";
        try {
            // The write is expected to throw, appending the error text instead of "written;".
            reg.writeInteger("DBServerPort", 1);
            report += "written;";
        } catch (const RegistryError& e) {
            report += e.what();
        }
        // Creating a new key as the other account must fail.
        report += reg.openKey("\\Software\\New", true) ? ";created" : ";not created";
        (void)!::write(out[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(out[1]);
    // Reads until EOF, which arrives once the child exits; the parent closed its own write end
    // first, otherwise EOF would never come.
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        report.append(buf, size_t(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    // rfind at position 0 checks that the report starts with this prefix; the system reason after
    // the parenthesis is checked on the next line.
    EXPECT_EQ(report.rfind("readable;opened;5433;only root may change the machine settings (", 0), 0u) << report;
    EXPECT_NE(report.find("Permission denied"), std::string::npos) << report;
    EXPECT_NE(report.find(";not created"), std::string::npos) << report;
    EXPECT_EQ(hiveText(RootKey::LocalMachine), before);
}

TEST_F(RegistryTest, AHiveThatCannotBeReadIsReportedNotTakenForEmpty)
{
    // A hive file that does not exist yet is not a problem.
    EXPECT_EQ(Registry::hiveProblem(RootKey::LocalMachine), "") << "no hive yet is no problem";
    ASSERT_TRUE(Registry(RootKey::LocalMachine).createKey("\\Software"));
    EXPECT_EQ(Registry::hiveProblem(RootKey::LocalMachine), "");
    // A folder where the hive file should be: reading fails with EISDIR.
    const std::string hive = Registry::hiveFile(RootKey::CurrentUser);
    // The user folder is made, then a directory is placed at the hive's own path.
    ASSERT_EQ(::mkdir((dir.path() + "/user").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(hive.c_str(), 0700), 0);
    EXPECT_NE(Registry::hiveProblem(RootKey::CurrentUser).find("cannot read " + hive), std::string::npos);
}

TEST_F(RegistryTest, DamagedHiveIsKeptAsideNotOverwritten)
{
    std::vector<std::string> logged;
    // Captures log lines for the check below; TearDown clears this sink before logged goes out of
    // scope.
    kv::log::setSink([&](kv::log::Level, std::string_view line) { logged.emplace_back(line); });

    // Each text is damaged in one way: no header line, a value before any section, an unclosed
    // quoted name, a dword with too few digits, a bad hex digit, an unknown escape, and an empty
    // segment in a key path.
    const std::vector<std::string> damaged = {
        "not a hive at all\n",
        "Korvellin Registry Hive 1\n\"Value\"=\"before any key\"\n",
        "Korvellin Registry Hive 1\n[\\K]\n\"Unclosed=\"x\"\n",
        "Korvellin Registry Hive 1\n[\\K]\n\"V\"=dword:123\n",
        "Korvellin Registry Hive 1\n[\\K]\n\"V\"=hex:0g\n",
        "Korvellin Registry Hive 1\n[\\K]\n\"V\"=\"bad escape \\q\"\n",
        "Korvellin Registry Hive 1\n[\\K\\\\L]\n",
    };
    const std::string hive = Registry::hiveFile(RootKey::CurrentUser);
    // The hive is written straight into the folder, which must exist first.
    ASSERT_TRUE(Registry().createKey("\\Setup")); // creates the folder
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        // Removes the copy kept in the previous round, so that only this round's copy is found
        // below.
        for (const auto& f : filesIn(dir.path() + "/user"))
            if (f.find(".bad-") != std::string::npos)
                ::unlink((dir.path() + "/user/" + f).c_str());
        ASSERT_TRUE(kv::writeFileAtomic(hive, text, 0600));
        logged.clear();

        Registry reg;
        // The damaged hive reads as empty, yet opening with create, writing and reading back all
        // work.
        EXPECT_FALSE(reg.keyExists("\\K"));
        ASSERT_TRUE(reg.openKey("\\K", true));
        reg.writeString("V", "after");
        EXPECT_EQ(reg.readString("V"), "after");

        // The copy kept aside has .bad- in its name, and its content must equal the damaged text
        // byte for byte.
        std::string kept;
        for (const auto& f : filesIn(dir.path() + "/user")) {
            if (f.find(".bad-") != std::string::npos) {
                ASSERT_TRUE(kv::readFile(dir.path() + "/user/" + f, kept));
            }
        }
        EXPECT_EQ(kept, text);
        ASSERT_FALSE(logged.empty());
        // The first logged line must report the damage.
        EXPECT_NE(logged.front().find("damaged"), std::string::npos) << logged.front();
    }
}

TEST_F(RegistryTest, HiveThatCannotBeReadIsNotReplaced)
{
    // A folder where the hive file should be: reading fails with EISDIR.
    const std::string hive = Registry::hiveFile(RootKey::CurrentUser);
    ASSERT_EQ(::mkdir((dir.path() + "/user").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(hive.c_str(), 0700), 0);
    kv::log::setSink([](kv::log::Level, std::string_view) {});
    Registry reg;
    // Unlike a damaged hive, an unreadable one blocks every change: opening with create, createKey
    // and writes all fail, and the directory stays in place.
    EXPECT_FALSE(reg.openKey("\\K", true));
    EXPECT_FALSE(reg.createKey("\\K"));
    EXPECT_THROW(reg.writeString("V", "x"), RegistryError);
    struct stat st {};
    ASSERT_EQ(::stat(hive.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(RegistryTest, HandWrittenHiveIsAccepted)
{
    ASSERT_EQ(::mkdir((dir.path() + "/user").c_str(), 0700), 0);
    // Hand-written form: CRLF line ends, a ; comment line, a blank line, uppercase hex digits,
    // comma-separated hex bytes, and the same key given twice in different case, whose values are
    // merged.
    ASSERT_TRUE(kv::writeFileAtomic(Registry::hiveFile(RootKey::CurrentUser),
                                    "Korvellin Registry Hive 1\r\n"
                                    "; written by hand\r\n"
                                    "\r\n"
                                    "[\\Software\\Korvellin\\DBServer]\r\n"
                                    "\"DBServerPort\"=dword:00002EEA\r\n"
                                    "\"Blob\"=hex:0A,ff\r\n"
                                    "[\\software\\KORVELLIN\\dbserver]\r\n"
                                    "\"DBServerIP\"=\"10.0.0.1\"\r\n",
                                    0600));
    Registry reg;
    ASSERT_TRUE(reg.openKey("\\Software\\Korvellin\\DBServer", false));
    // dword:00002EEA is 12010.
    EXPECT_EQ(reg.readInteger("DBServerPort"), 12010);
    EXPECT_EQ(reg.readBinary("Blob"), "\x0a\xff");
    EXPECT_EQ(reg.readString("DBServerIP"), "10.0.0.1");
}

// Two processes writing the same hive at once: every value of both is there.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing)
{
    constexpr int kValues = 100;
    // Created before forking, so that both children can open it without create.
    ASSERT_TRUE(Registry().createKey("\\Shared"));
    pid_t children[2];
    // Child c writes p<c>-0 to p<c>-99 into \Shared and creates \Own<c>\k0 to k99, using a new
    // Registry for each key. Exit code 0 means success, 1 an exception, 2 a failed open and 3 a
    // failed create.
    for (int c = 0; c < 2; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, which skips atexit handlers and stdio flushing inherited
        // from the parent.
        if (pid == 0) {
            int rc = 0;
            try {
                Registry reg;
                // Both write into the same key and each into a key of its own,
                // which the other's rewrites must not drop either.
                if (!reg.openKey("\\Shared", false))
                    ::_exit(2);
                for (int i = 0; i < kValues; ++i) {
                    reg.writeInteger("p" + std::to_string(c) + "-" + std::to_string(i), i);
                    Registry own;
                    if (!own.createKey("\\Own" + std::to_string(c) + "\\k" + std::to_string(i)))
                        rc = 3;
                }
            } catch (...) {
                rc = 1;
            }
            ::_exit(rc);
        }
        children[c] = pid;
    }
    // Both children must exit normally with status 0.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    Registry reg;
    ASSERT_TRUE(reg.openKey("\\Shared", false));
    // Two hundred values in \Shared mean no write was lost to a concurrent rewrite of the hive.
    EXPECT_EQ(reg.getValueNames().size(), 2u * kValues);
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kValues; ++i)
            EXPECT_EQ(reg.tryReadInteger("p" + std::to_string(c) + "-" + std::to_string(i)), i);
        Registry own;
        ASSERT_TRUE(own.openKey("\\Own" + std::to_string(c), false));
        // Each child's own key must still hold all of its subkeys.
        EXPECT_EQ(own.getKeyNames().size(), static_cast<size_t>(kValues));
    }
}

} // namespace
