/*
 * Tests for kv::SecretBox, which seals strings into marked base64 text under a key file and opens
 * them again. Each fixture test gets a fresh temporary folder and a key path inside it; no key
 * exists until the first protect() creates it. The tests check round trips and that unmarked
 * values pass through unchanged. They also check that damaged values and refused key files give
 * errors, never text, and that concurrent processes end up sharing one key. The machine-scope test
 * runs only as root and reads the key from other accounts in forked children.
 */
#include "kv/secretbox.h"

#include "kv/atomic_file.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kv::SecretBox;
using kv::SecretBoxError;

std::string toBase64(const std::string& bin)
{
    std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL, which sodium_bin2base64 writes; cutting at
    // strlen drops it and any spare bytes.
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string fromBase64(std::string_view b64)
{
    // A base64 text of n characters never decodes to more than n bytes, so this buffer is always
    // big enough.
    std::string out(b64.size(), '\0');
    size_t len = 0;
    // With no ignore set and a null end pointer, the whole input must decode cleanly or the call
    // fails.
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(),
                                nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(len);
    return out;
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    // Only the permission, setuid, setgid and sticky bits are kept; a missing file gives 0, which
    // never equals an expected mode.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class SecretBoxTest : public ::testing::Test {
protected:
    kv::test::TempDir dir{"kv-secretbox"};
    // The key sits one folder down so the tests can check the mode of the folder protect() creates
    // for it.
    std::string keyFile = dir.file("keys/secretbox.key");
};

TEST_F(SecretBoxTest, RoundTrip)
{
    std::string big(10000, 'x');
    // The cases cover empty text, an embedded NUL, UTF-8, text that begins with the marker and a
    // 10000-byte value.
    const std::vector<std::string> plains = {"QuoxPimlar", "", std::string("nul\0inside", 10), "Grüße €",
                                             std::string(SecretBox::kMarker) + "looks marked", big};
    SecretBox box(keyFile);
    for (const auto& plain : plains) {
        std::string sealed = box.protect(plain);
        EXPECT_TRUE(SecretBox::isProtected(sealed));
        // Nothing of the plain text's first eight bytes may show in the sealed form; for the empty
        // text substr gives "", which find reports at 0.
        EXPECT_EQ(sealed.find(plain.substr(0, 8)), plain.empty() ? 0u : std::string::npos);
        auto back = box.unprotect(sealed);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, plain);
        // A fresh nonce every time: the same text never seals the same way.
        EXPECT_NE(box.protect(plain), sealed);
    }
    // Another object on the same key file opens what the first sealed.
    std::string sealed = box.protect("shared");
    SecretBox other(keyFile);
    EXPECT_EQ(other.unprotect(sealed).value(), "shared");
}

TEST_F(SecretBoxTest, PlainValuesPassThrough)
{
    SecretBox box(keyFile);
    for (std::string plain : {"QuoxPimlar", "", "kvsb1", "KVSB1:abc", "kvsb2:abc", " kvsb1:abc"}) {
        EXPECT_FALSE(SecretBox::isProtected(plain)) << plain;
        auto r = box.unprotect(plain);
        ASSERT_TRUE(r) << plain;
        EXPECT_EQ(*r, plain);
    }
    // Reading plain values creates no key.
    EXPECT_EQ(::access(keyFile.c_str(), F_OK), -1);
}

TEST_F(SecretBoxTest, DamagedValuesAreErrorsNeverText)
{
    SecretBox box(keyFile);
    const std::string plain = "QuoxPimlar";
    const std::string sealed = box.protect(plain);
    // Strips the marker and decodes the rest; for "QuoxPimlar" that is 24 nonce bytes, 16 tag
    // bytes and 10 cipher bytes, 50 in all.
    const std::string raw = fromBase64(std::string_view(sealed).substr(SecretBox::kMarker.size()));
    ASSERT_EQ(raw.size(), 24u + 16u + plain.size());

    // One flipped bit anywhere: nonce, tag or cipher text.
    for (size_t i = 0; i < raw.size(); ++i) {
        std::string bad = raw;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        // Each damaged copy is re-encoded with a valid marker and base64, so only authentication
        // can catch the change.
        auto r = box.unprotect(std::string(SecretBox::kMarker) + toBase64(bad));
        EXPECT_FALSE(r) << "byte " << i;
        // value() on a failed result throws SecretBoxError, and the error text must not leak the
        // plain text.
        EXPECT_THROW(r.value(), SecretBoxError);
        EXPECT_EQ(r.error().find(plain), std::string::npos);
    }
    const std::string marker(SecretBox::kMarker);
    const std::vector<std::string> damaged = {
        marker,                                              // nothing after the marker
        marker + "!!!!",                                     // not base64
        sealed.substr(0, sealed.size() - 4),                 // cut short
        sealed + "AAAA",                                     // bytes appended
        sealed + " ",                                        // trailing text
        marker + toBase64(raw.substr(0, 39)),                // shorter than nonce and tag
        marker + toBase64(raw.substr(0, raw.size() - 1)),    // one byte of cipher text missing
    };
    for (const auto& value : damaged) {
        auto r = box.unprotect(value);
        EXPECT_FALSE(r) << value;
        EXPECT_FALSE(r.error().empty());
    }

    // Sealed under another key: an error too.
    SecretBox stranger(dir.file("other.key"));
    // A key file is only written by protect(), so this call makes the second, different key exist.
    stranger.protect("creates the other key");
    EXPECT_FALSE(stranger.unprotect(sealed));
}

TEST_F(SecretBoxTest, KeyFileIsCreatedOwnerOnlyOnFirstProtect)
{
    SecretBox box(keyFile);
    // Constructing the object alone leaves the key file absent.
    EXPECT_EQ(::access(keyFile.c_str(), F_OK), -1);
    box.protect("x");
    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_EQ(modeOf(dir.file("keys")), 0700u);
    std::string key;
    ASSERT_TRUE(kv::readFile(keyFile, key));
    // The key file holds the 32 raw key bytes, not an encoded form.
    EXPECT_EQ(key.size(), 32u);
    // Nothing else is left in the folder.
    std::string out;
    EXPECT_EQ(kv::test::runCommand({"ls", "-A", dir.file("keys")}, &out), 0);
    // Only the key remains, so no temporary file from writing it is left behind.
    EXPECT_EQ(out, "secretbox.key\n");
}

TEST_F(SecretBoxTest, BadKeyFilesAreRefused)
{
    std::string sealed = SecretBox(keyFile).protect("x");
    std::string good;
    ASSERT_TRUE(kv::readFile(keyFile, good));

    struct Case {
        const char* what;
        std::string contents;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"readable by others", good, 0644},
        {"readable by the group", good, 0640},
        {"too short", good.substr(0, 31), 0600},
        {"too long", good + "x", 0600},
        {"empty", "", 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case replaces the good key with bad contents or a looser mode before a new object
        // reads it.
        ASSERT_TRUE(kv::writeFileAtomic(keyFile, c.contents, c.mode));
        SecretBox box(keyFile);
        EXPECT_THROW(box.protect("y"), SecretBoxError);
        EXPECT_FALSE(box.unprotect(sealed));
        // The refused file is left as it was, not replaced by a new key.
        std::string now;
        ASSERT_TRUE(kv::readFile(keyFile, now));
        EXPECT_EQ(now, c.contents);
    }
    // A folder in place of the key file.
    SecretBox folderBox(dir.path());
    EXPECT_THROW(folderBox.protect("y"), SecretBoxError);
    // A pipe in place of the key file is refused at once, not waited on for a
    // writer (the alarm ends the test program if it hangs).
    const std::string pipeFile = dir.file("keys/pipe.key");
    ASSERT_EQ(::mkfifo(pipeFile.c_str(), 0600), 0);
    ::alarm(10);
    EXPECT_THROW(SecretBox(pipeFile).protect("y"), SecretBoxError);
    EXPECT_FALSE(SecretBox(pipeFile).unprotect(sealed));
    ::alarm(0);

    // Owner-read-only is fine.
    ASSERT_TRUE(kv::writeFileAtomic(keyFile, good, 0400));
    // Mode 0400 has no group or other bits, so it passes the same check that refuses 0640 and
    // 0644.
    EXPECT_EQ(SecretBox(keyFile).unprotect(sealed).value(), "x");
}

TEST_F(SecretBoxTest, ProcessesCreatingTheKeyAtOnceShareIt)
{
    constexpr int kChildren = 6;
    int gate[2];
    // The pipe is a start gate: each child reads until end of file, which comes only once every
    // write end is closed.
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char ch;
            while (::read(gate[0], &ch, 1) > 0) {
            }
            int rc = 0;
            try {
                // Each child seals its own text under the shared key path; if two children wrote
                // different keys, some results would not open below.
                std::string sealed = SecretBox(keyFile).protect("child " + std::to_string(c));
                if (!kv::writeFileAtomic(dir.file("out" + std::to_string(c)), sealed, 0600))
                    rc = 2;
            } catch (...) {
                rc = 1;
            }
            ::_exit(rc);
        }
        pids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]); // all children start now
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    SecretBox box(keyFile);
    for (int c = 0; c < kChildren; ++c) {
        std::string sealed;
        ASSERT_TRUE(kv::readFile(dir.file("out" + std::to_string(c)), sealed));
        auto r = box.unprotect(sealed);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "child " + std::to_string(c));
    }
}

// What an account of the group korvellin, and one outside it, make of the
// machine key (run as nobody, with or without the group).
std::string asOtherAccount(bool inGroup, gid_t group, const std::function<std::string()>& body)
{
    int out[2];
    if (::pipe(out) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const gid_t groups[] = {group};
        // Supplementary groups are set or cleared first and the gid before the uid, since after
        // setuid the process may no longer change them; any failure exits with 99 and an empty
        // report.
        if (::setgroups(inGroup ? 1 : 0, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        const std::string report = body();
        (void)!::write(out[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string report;
    char buf[1024];
    // Reading stops at end of file, which comes when the child exits, because the parent closed
    // its own write end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        report.append(buf, size_t(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return report;
}

TEST_F(SecretBoxTest, MachineKeyIsForRootAndTheGroupKorvellin)
{
    if (::geteuid() != 0)
        KV_SERVICE_UNAVAILABLE("needs root to make the machine key and to run processes as other accounts");
    std::string out;
    // --force lets groupadd succeed when the group already exists.
    ASSERT_EQ(kv::test::runCommand({"groupadd", "--force", SecretBox::kMachineGroup}, &out), 0) << out;
    group* g = ::getgrnam(SecretBox::kMachineGroup);
    ASSERT_NE(g, nullptr);
    const gid_t gid = g->gr_gid;
    ::chmod(dir.path().c_str(), 0755);
    const std::string machineKey = dir.file("machine/machine.key");

    SecretBox root(machineKey, SecretBox::Scope::Machine);
    const std::string sealed = root.protect("db-password");
    struct stat st {};
    ASSERT_EQ(::stat(machineKey.c_str(), &st), 0);
    // The machine key must be owner read-write and group read, owned by root and the group
    // korvellin.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_NE(SecretBox(keyFile).unprotect(sealed).error(), "") << "the user's key does not open it";

    auto open = [&] {
        auto r = SecretBox(machineKey, SecretBox::Scope::Machine).unprotect(sealed);
        return r ? "opened:" + *r : "refused:" + r.error();
    };
    EXPECT_EQ(asOtherAccount(true, gid, open), "opened:db-password");
    const std::string outsider = asOtherAccount(false, gid, open);
    // The outsider's error must start with "refused:", name the group and the key path, and never
    // contain the secret.
    EXPECT_EQ(outsider.rfind("refused:", 0), 0u) << outsider;
    EXPECT_NE(outsider.find("must be a member of the group korvellin"), std::string::npos) << outsider;
    EXPECT_NE(outsider.find(machineKey), std::string::npos) << outsider;
    EXPECT_EQ(outsider.find("db-password"), std::string::npos);

    // Only root makes the key.
    const std::string none = dir.file("machine/none.key");
    const std::string made = asOtherAccount(true, gid, [&] {
        try {
            SecretBox(none, SecretBox::Scope::Machine).protect("x");
            return std::string("made");
        } catch (const SecretBoxError& e) {
            return std::string(e.what());
        }
    });
    // A group member that is not root may read the key but gets this error when the key must be
    // made.
    EXPECT_NE(made.find("only root can create it"), std::string::npos) << made;

    // Keys that others could read or change are refused.
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
        const char* problem;
    } cases[] = {
        {0644, 0, gid, "has mode 0644"},
        {0660, 0, gid, "has mode 0660"},
        {0640, 0, 0, "readable by a group other than korvellin"},
        {0640, 65534, gid, "not owned by root"},
        {0600, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(machineKey.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(machineKey.c_str(), c.owner, c.group), 0);
        auto r = SecretBox(machineKey, SecretBox::Scope::Machine).unprotect(sealed);
        if (c.problem) {
            EXPECT_FALSE(r);
            // Each refused case is matched by the words of its error, such as "has mode 0660" for
            // a key the group could change.
            EXPECT_NE(r.error().find(c.problem), std::string::npos) << r.error();
        } else {
            EXPECT_TRUE(r) << r.error();
        }
    }
}

TEST(SecretBoxDefault, KeyFileLocation)
{
    const char* oldKey = std::getenv("KV_SECRETBOX_KEY");
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    // The values are copied now, since later setenv calls may invalidate the pointers getenv
    // returned.
    std::string savedKey = oldKey ? oldKey : "", savedXdg = oldXdg ? oldXdg : "";

    ::setenv("KV_SECRETBOX_KEY", "/tmp/some.key", 1);
    // KV_SECRETBOX_KEY wins outright; without it XDG_CONFIG_HOME/korvellin is used, and then
    // HOME/.config/korvellin.
    EXPECT_EQ(SecretBox::defaultKeyFile(), "/tmp/some.key");
    ::unsetenv("KV_SECRETBOX_KEY");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(SecretBox::defaultKeyFile(), "/cfg/korvellin/secretbox.key");
    ::unsetenv("XDG_CONFIG_HOME");
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/home/kiosk", 1);
    EXPECT_EQ(SecretBox::defaultKeyFile(), "/home/kiosk/.config/korvellin/secretbox.key");
    ::unsetenv("KV_SECRETBOX_MACHINE_KEY");
    // With KV_SECRETBOX_MACHINE_KEY unset the machine key has a fixed path.
    EXPECT_EQ(SecretBox::machineKeyFile(), "/var/lib/korvellin/machine.key");
    EXPECT_EQ(SecretBox::forMachine().scope(), SecretBox::Scope::Machine);

    // Only variables that were set before are put back.
    if (oldKey)
        ::setenv("KV_SECRETBOX_KEY", savedKey.c_str(), 1);
    if (oldXdg)
        ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    ::setenv("HOME", savedHome.c_str(), 1);
}

} // namespace
