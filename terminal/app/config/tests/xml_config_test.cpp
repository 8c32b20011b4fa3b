/*
 * Tests TXMLConfig on small files in a temporary folder. The cases cover how sections are found at
 * the top level and one level down, how integer and bool reads fall back to their defaults, which
 * writes change the document and exactly what Save() writes, and how a missing, malformed or
 * unwritable file is handled. The write cases compare whole files byte for byte, so they check
 * that attribute order, indentation and CR LF line ends come through a save.
 */
#include "kiostar/settings.h"
#include "kiostar/xml_config.h"

#include "kv/atomic_file.h"
#include "kv/test/support.h"

#include <filesystem>

using namespace kiostar;

namespace {

std::string readAll(const std::string& path)
{
    std::string data;
    kv::readFile(path, data);
    return data;
}

// Sections at the top, one level down, and a top-level section whose
// attributes are partly only in a nested copy.
const char kFixture[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<cfg>\r\n"
    "    <global terms=\"0\" currency=\"\" code=\"abc\" big=\"99999999999\" neg=\" -3 \" two=\"256\"/>\r\n"
    "    <group>\r\n"
    "        <ticket prefix=\"N1\"/>\r\n"
    "        <printer name=\"P\"/>\r\n"
    "    </group>\r\n"
    "    <other>\r\n"
    "        <ticket prefix=\"N2\" title=\"T2\"/>\r\n"
    "    </other>\r\n"
    "    <ticket code-length=\"8\"/>\r\n"
    "</cfg>\r\n";

class XmlConfigTest : public ::testing::Test {
protected:
    // Every call writes the same cfg.xml, replacing the previous one.
    std::string file(const char* text)
    {
        std::string path = dir_.file("cfg.xml");
        EXPECT_TRUE(kv::writeFileAtomic(path, text));
        return path;
    }
    kv::test::TempDir dir_;
};

TEST_F(XmlConfigTest, Reads)
{
    TXMLConfig config(file(kFixture));
    struct Case {
        const char* section;
        const char* attribute;
        const char* fallback;
        std::string expected;
    };
    // The title case shows that only the first nested ticket counts: it lacks title, so the
    // default wins although the ticket under other has T2.
    const Case cases[] = {
        {"global", "terms", "x", "0"},
        {"global", "currency", "x", ""},          // present but empty: not the default
        {"global", "missing", "dflt", "dflt"},
        {"Global", "terms", "dflt", "dflt"},      // names are exact
        {"ticket", "code-length", "0", "8"},
        {"ticket", "prefix", "", "N1"},           // top-level lacks it: the first nested one has it
        {"ticket", "title", "Title template", "Title template"}, // the first nested one decides
        {"printer", "name", "", "P"},             // only nested
        {"nowhere", "a", "d", "d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(config.ReadString(c.section, c.attribute, c.fallback), c.expected) << c.section << "/" << c.attribute;

    EXPECT_EQ(config.ReadInteger("ticket", "code-length", 0), 8);
    // The blanks around " -3 " do not stop it reading as -3.
    EXPECT_EQ(config.ReadInteger("global", "neg", 0), -3);
    // Not an integer, empty, or out of range: the default, and reading goes on.
    EXPECT_EQ(config.ReadInteger("global", "code", 5), 5);
    EXPECT_EQ(config.ReadInteger("global", "currency", 6), 6);
    // 99999999999 is beyond the int range, so the default comes back.
    EXPECT_EQ(config.ReadInteger("global", "big", 7), 7);
    EXPECT_EQ(config.ReadInteger("global", "missing", 9), 9);

    EXPECT_FALSE(config.ReadBool("global", "terms", true));
    // "two" is 256, which is non-zero; "abc" is no integer, so the default true comes back.
    EXPECT_TRUE(config.ReadBool("global", "two", false)); // any non-zero value
    EXPECT_TRUE(config.ReadBool("global", "code", true));
    EXPECT_FALSE(config.ReadBool("global", "missing", false));
    // Reads never mark the document modified.
    EXPECT_FALSE(config.modified());
}

TEST_F(XmlConfigTest, Writes)
{
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::function<void(TXMLConfig&)> write;
        std::string expected; // file after Save(); empty: not modified, file untouched
    };
    const std::vector<Case> cases = {
        {"same value", [](TXMLConfig& c) { c.WriteString("global", "terms", "0"); }, ""},
        {"same value read from a nested section", [](TXMLConfig& c) { c.WriteString("ticket", "prefix", "N1"); }, ""},
        {"empty to a missing attribute", [](TXMLConfig& c) { c.WriteString("global", "nothing", ""); }, ""},
        {"empty to a missing section", [](TXMLConfig& c) { c.WriteString("nosection", "a", ""); }, ""},
        {"integer and bool as text", [](TXMLConfig& c) { c.WriteInteger("ticket", "code-length", 8); c.WriteBool("global", "terms", false); }, ""},
        {"changed value in place", [](TXMLConfig& c) { c.WriteBool("global", "terms", true); },
         replaced(kFixture, "terms=\"0\"", "terms=\"1\"")},
        {"nested section updated in place", [](TXMLConfig& c) { c.WriteString("printer", "name", "Q"); },
         replaced(kFixture, "name=\"P\"", "name=\"Q\"")},
        {"new attribute last, on the top-level section", [](TXMLConfig& c) { c.WriteString("ticket", "title", "T"); },
         replaced(kFixture, "code-length=\"8\"", "code-length=\"8\" title=\"T\"")},
        {"new section appended under the root", [](TXMLConfig& c) { c.WriteString("cc-talk", "port", "/dev/ttyUSB0"); },
         replaced(kFixture, "</cfg>", "    <cc-talk port=\"/dev/ttyUSB0\"/>\r\n</cfg>")},
        {"markup in values escaped", [](TXMLConfig& c) { c.WriteString("vendrikalo", "location", "A & \"B\" <C>"); },
         replaced(kFixture, "</cfg>", "    <vendrikalo location=\"A &amp; &quot;B&quot; &lt;C>\"/>\r\n</cfg>")},
    };
    for (const Case& c : cases) {
        std::string path = file(kFixture);
        // The time is set an hour back, so a needless rewrite with identical bytes would still
        // show as a changed time.
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        auto before = std::filesystem::last_write_time(path);
        {
            TXMLConfig config(path);
            c.write(config);
            EXPECT_EQ(config.modified(), !c.expected.empty()) << c.name;
            EXPECT_TRUE(config.Save()) << c.name;
            EXPECT_FALSE(config.modified());
        }
        if (c.expected.empty()) {
            EXPECT_EQ(std::filesystem::last_write_time(path), before) << c.name;
            EXPECT_EQ(readAll(path), kFixture) << c.name;
        } else {
            EXPECT_EQ(readAll(path), c.expected) << c.name;
            TXMLConfig reread(path);
            // text() gives exactly the bytes Save() wrote.
            EXPECT_EQ(reread.text(), c.expected) << c.name;
            TXMLConfig again(path);
            c.write(again); // the value reads back as written
            EXPECT_FALSE(again.modified()) << c.name;
        }
    }
}

TEST_F(XmlConfigTest, DefaultTextRoundTrip)
{
    const std::string path = dir_.file("XML_Kiostar_cfg.xml");
    ASSERT_TRUE(WriteDefaultConfigIfMissing(path));
    EXPECT_EQ(readAll(path), kDefaultConfigText);
    ASSERT_TRUE(kv::writeFileAtomic(path, "operator's own"));
    // An existing file, whatever its content, is kept.
    ASSERT_TRUE(WriteDefaultConfigIfMissing(path)); // an existing file is never replaced
    EXPECT_EQ(readAll(path), "operator's own");
    std::string error;
    // A part of the path is a regular file, so lstat fails with an errno other than ENOENT.
    EXPECT_FALSE(WriteDefaultConfigIfMissing(path + "/cfg.xml", &error)); // a file where the folder belongs
    EXPECT_FALSE(error.empty());

    ASSERT_TRUE(kv::writeFileAtomic(path, kDefaultConfigText));
    {
        TXMLConfig config(path);
        config.WriteString("ticket", "title", "Welcome");
        ASSERT_TRUE(config.Save());
    }
    // Everything as it was, but the new attribute; pugixml writes the two
    // empty elements without the blank before "/>".
    std::string expected = kDefaultConfigText;
    expected.replace(expected.find("auto-print=\"0\""), 14, "auto-print=\"0\" title=\"Welcome\"");
    expected.replace(expected.find("card=\"1\" />"), 11, "card=\"1\"/>");
    expected.replace(expected.find("name=\"\" />"), 10, "name=\"\"/>");
    EXPECT_EQ(readAll(path), expected);
}

TEST_F(XmlConfigTest, MissingFileStartsAnEmptyConfiguration)
{
    const std::string path = dir_.file("absent.xml");
    TXMLConfig config(path);
    EXPECT_TRUE(config.loadProblem().empty());
    EXPECT_EQ(config.ReadString("global", "app", "VNT"), "VNT");
    ASSERT_TRUE(config.Save());
    // Nothing is modified yet, so no file is created.
    EXPECT_FALSE(std::filesystem::exists(path)); // nothing to save yet
    config.WriteString("global", "currency", "$");
    ASSERT_TRUE(config.Save());
    // The new document has the root Configuration, two-blank indentation and CR LF line ends.
    EXPECT_EQ(readAll(path), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Configuration>\r\n"
                             "  <global currency=\"$\"/>\r\n</Configuration>\r\n");
}

TEST_F(XmlConfigTest, MalformedFileIsKeptAsideAndReplacedByTheDefault)
{
    // The ticket element is never closed.
    const std::string broken = "<?xml version=\"1.0\"?>\r\n<cfg>\r\n  <ticket prefix=\"X\"\r\n";
    const std::string path = file(broken.c_str());
    TXMLConfig config(path, kDefaultConfigText);
    EXPECT_NE(config.loadProblem().find("not well-formed"), std::string::npos) << config.loadProblem();
    // The default text now stands in, so its prefix "ABC" is read.
    EXPECT_EQ(config.ReadString("ticket", "prefix", ""), "ABC");
    EXPECT_EQ(readAll(path), kDefaultConfigText);
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        // Exactly one copy kept aside, named cfg.xml.bad- followed by a time, holding the broken
        // bytes unchanged.
        if (entry.path().filename().string().rfind("cfg.xml.bad-", 0) == 0) {
            ++kept;
            EXPECT_EQ(readAll(entry.path().string()), broken);
        }
    }
    EXPECT_EQ(kept, 1);
}

TEST_F(XmlConfigTest, FailedSaveKeepsTheChangesPending)
{
    TXMLConfig config(dir_.file("no-such-folder/cfg.xml"));
    config.WriteString("global", "terms", "1");
    // The folder does not exist, so the write fails and the change stays pending.
    EXPECT_FALSE(config.Save());
    EXPECT_FALSE(config.saveError().empty());
    EXPECT_TRUE(config.modified());
    std::filesystem::create_directory(dir_.file("no-such-folder"));
    // Once the folder exists, the same pending change is saved without being written again.
    EXPECT_TRUE(config.Save());
    EXPECT_FALSE(config.modified());
}

} // namespace
