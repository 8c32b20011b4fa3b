#include "kv/atomic_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kv-atomic-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

TEST_F(AtomicFile, WritesContentsWithExactModeAndLeavesNoTemporaryFile)
{
    ::umask(022);
    const std::string path = dir + "/a.txt";
    std::string big(3 * 1024 * 1024 + 7, 'x'); // several write() calls
    ASSERT_TRUE(kv::writeFileAtomic(path, big, 0600));
    std::string back;
    ASSERT_TRUE(kv::readFile(path, back));
    EXPECT_EQ(back, big);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_TRUE(kv::writeFileAtomic(path, "new", 0664));
    ASSERT_TRUE(kv::readFile(path, back));
    EXPECT_EQ(back, "new");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u) << "mode is not masked by the umask";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, FailedWriteKeepsTheOldFile)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    const std::string path = dir + "/keep.txt";
    ASSERT_TRUE(kv::writeFileAtomic(path, "old"));
    ::chmod(dir.c_str(), 0500);
    auto r = kv::writeFileAtomic(path, "new");
    ::chmod(dir.c_str(), 0700);
    EXPECT_FALSE(r);
    EXPECT_NE(r.message.find(path), std::string::npos);
    std::string back;
    ASSERT_TRUE(kv::readFile(path, back));
    EXPECT_EQ(back, "old");
}

TEST_F(AtomicFile, FailsIntoMissingFolderAndReportsIt)
{
    auto r = kv::writeFileAtomic(dir + "/missing/x", "data");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, ENOENT);
    std::string out;
    EXPECT_FALSE(kv::readFile(dir + "/missing/x", out));
}

TEST_F(AtomicFile, KeepAsideNeverOverwritesAnEarlierCopy)
{
    const std::string path = dir + "/cfg.xml";
    ASSERT_TRUE(kv::writeFileAtomic(path, "first"));
    std::string a = kv::keepAside(path);
    ASSERT_TRUE(kv::writeFileAtomic(path, "second"));
    std::string b = kv::keepAside(path);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(path + ".bad-", 0), 0u);
    std::string back;
    ASSERT_TRUE(kv::readFile(a, back));
    EXPECT_EQ(back, "first");
    ASSERT_TRUE(kv::readFile(b, back));
    EXPECT_EQ(back, "second");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(kv::keepAside(path).empty());
}
