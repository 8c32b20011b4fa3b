/*
 * Tests the atomic writer and its helpers, each in a fresh folder under /tmp that TearDown
 * removes. They cover exact contents and mode, a failed write keeping the old file, error codes,
 * keepAside naming, close-on-exec of the temporary file and names at NAME_MAX. Counting the
 * folder's entries is how a leftover temporary file is found.
 */
#include "kv/atomic_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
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
    // One entry only: the target, with no ".tmp-" file left by either write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, FailedWriteKeepsTheOldFileAndNoTemporaryFile)
{
    const std::string path = dir + "/keep.txt";
    ASSERT_TRUE(kv::writeFileAtomic(path, "old"));
    // A child whose file-size limit is tiny fails halfway through the write,
    // as on a full disk (works as root too, unlike a read-only folder).
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // A 16-byte limit lets the first write() store 16 of the 4096 bytes; the next one fails
        // with EFBIG.
        rlimit lim{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = kv::writeFileAtomic(path, std::string(4096, 'n'));
        ::_exit(!r && r.error == EFBIG && r.message.find(path) != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail as expected";
    std::string back;
    ASSERT_TRUE(kv::readFile(path, back));
    EXPECT_EQ(back, "old");
    // One entry: the cleanup removed the temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, FailsIntoMissingFolderAndReportsIt)
{
    // The temporary file cannot be created in the absent folder, so the error is ENOENT from
    // mkostemp.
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
    // This may fall in the same second as the first call; the "-1" suffix then keeps b apart from
    // a.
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
    // With no file at path the rename fails and an empty name comes back.
    EXPECT_TRUE(kv::keepAside(path).empty());
}

// A program started by another thread while a file is being written must not
// inherit the open temporary file (it may hold a key or a password).
TEST_F(AtomicFile, ProgramsStartedDuringAWriteDoNotInheritTheTemporaryFile)
{
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string data(4 * 1024 * 1024, 's');
        while (!stop)
            kv::writeFileAtomic(dir + "/secret.key", data, 0600);
    });
    bool leaked = false;
    // 1.5 seconds of repeated 4 MiB writes give many chances for a fork to happen while a
    // temporary file is open.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (!leaked && std::chrono::steady_clock::now() < until) {
        // The started ls lists its own open descriptors, so a ".tmp-" entry there means the
        // temporary file was inherited.
        FILE* p = ::popen("ls -l /proc/self/fd 2>/dev/null", "r");
        ASSERT_NE(p, nullptr);
        char line[512];
        while (std::fgets(line, sizeof line, p))
            if (std::strstr(line, ".tmp-"))
                leaked = true;
        ::pclose(p);
    }
    stop = true;
    writer.join();
    EXPECT_FALSE(leaked);
}

// A file name at the length limit is valid, so it must be writable even though
// the temporary name beside it would be longer.
TEST_F(AtomicFile, WritesAFileWhoseNameIsAtTheLengthLimit)
{
    // A name of NAME_MAX characters: the temporary name must be shortened so that it plus
    // ".tmp-XXXXXX" still fits.
    const std::string path = dir + "/" + std::string(NAME_MAX, 'n');
    ASSERT_TRUE(kv::writeFileAtomic(path, "one", 0600)) << kv::writeFileAtomic(path, "one", 0600).message;
    // The second write renames a shortened temporary file over the existing long name.
    ASSERT_TRUE(kv::writeFileAtomic(path, "two", 0600));
    std::string back;
    ASSERT_TRUE(kv::readFile(path, back));
    EXPECT_EQ(back, "two");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}
