// gateway-records writes records the terminal reads: a backup next to the
// primary, secrets from standard input only, sealed in the file.

#include "kiostar/gateways/gateways.h"

#include "kv/secretbox.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

using namespace kiostar;

namespace {

// Each test gets a fresh folder holding the gateway file and the secret-box key path. The tool is
// given that key through KV_SECRETBOX_MACHINE_KEY.
struct Tool : ::testing::Test {
    kv::test::TempDir dir{"gateway-records"};
    std::string file = dir.file("KiostarGateways.KConfig");
    std::string key = dir.file("secretbox.key");

    /// Runs the tool with @p args and @p input on its standard input;
    /// returns its exit code, its output in @p out.
    int run(std::vector<std::string> args, const std::string& input = {}, std::string* out = nullptr)
    {
        // Puts the program and --file FILE in front of the given arguments.
        args.insert(args.begin(), {kv::test::binDir() + "/gateway-records", "--file", file});
        kv::test::ChildProcess::Options o;
        o.env["KV_SECRETBOX_MACHINE_KEY"] = key;
        o.pipeStdin = true;
        o.stdoutFile = dir.file("out.txt");
        kv::test::ChildProcess p;
        EXPECT_TRUE(p.start(args, o)) << p.error();
        p.writeStdin(input);
        // stdin is always closed, even with no input, so a getline in the tool sees end-of-file
        // instead of blocking.
        p.closeStdin();
        const int status = p.wait(std::chrono::seconds(30));
        if (out)
            *out = kv::test::slurp(dir.file("out.txt"));
        // A child that died from a signal or did not exit cleanly gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    GatewayTable load()
    {
        // Opens the file with the same key at machine scope, so the sealed secrets can be read
        // back for comparison.
        GatewayStore store(QString::fromStdString(file), std::make_shared<kv::SecretBox>(key, kv::SecretBox::Scope::Machine));
        store.load();
        return store.table();
    }
};

} // namespace

TEST_F(Tool, WritesPrimaryAndBackupWithSealedSecrets)
{
    ASSERT_EQ(run({"set", "--number", "1", "--id", "2", "--user", "an-login", "--secrets-stdin"}, "tr4ns+key\n"), 0);
    ASSERT_EQ(run({"set", "--number", "2", "--id", "73", "--user", "10011013800", "--change-url",
                   "https://payxml.example/payxml/process.trans", "--disabled", "--secrets-stdin"},
                  "pg&secret\ncert-pw\n"),
              0);
    GatewayTable t = load();
    ASSERT_EQ(t.records().size(), 2u);
    EXPECT_EQ(t.byNumber(1)->Password, "tr4ns+key");
    EXPECT_EQ(t.byNumber(2)->Password, "pg&secret");
    EXPECT_EQ(t.byNumber(2)->CertificatePass, "cert-pw");
    EXPECT_EQ(t.byNumber(2)->GatewayName, "PayGate (South Africa, Mauritius)");
    EXPECT_FALSE(t.byNumber(2)->GatewayEnabled);
    EXPECT_TRUE(t.byNumber(2)->ChangeGateway);
    // The raw file bytes must not contain any secret in plain text.
    const std::string bytes = kv::test::slurp(file);
    for (const char* secret : {"tr4ns+key", "pg&secret", "cert-pw"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;

    // Replacing a record without new secrets keeps the old ones; enable.
    ASSERT_EQ(run({"set", "--number", "2", "--id", "73", "--user", "renamed"}), 0);
    ASSERT_EQ(run({"enable", "2", "yes"}), 0);
    t = load();
    EXPECT_EQ(t.byNumber(2)->Username, "renamed");
    EXPECT_EQ(t.byNumber(2)->Password, "pg&secret");
    EXPECT_TRUE(t.byNumber(2)->GatewayEnabled);
    // Replacing record 2 keeps it last in the table instead of moving it.
    EXPECT_EQ(t.records().back().GatewayNumber, 2);

    std::string listed;
    ASSERT_EQ(run({"list"}, {}, &listed), 0);
    EXPECT_NE(listed.find("2\t73\tbackup\tenabled\trenamed"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("pg&secret"), std::string::npos);
}

TEST_F(Tool, RefusesWhatTheTerminalMustNotUse)
{
    // Each call below must be refused without touching the file. An http change URL, number 3 and
    // id 75 give 1, the unknown --password option gives 2, and enabling the absent record 2 gives
    // 1.
    ASSERT_EQ(run({"set", "--number", "1", "--id", "2", "--user", "u"}), 0);
    const std::string before = kv::test::slurp(file);
    EXPECT_EQ(run({"set", "--number", "2", "--id", "2", "--change-url", "http://gw.example/"}), 1);
    EXPECT_EQ(run({"set", "--number", "3", "--id", "2"}), 1);
    EXPECT_EQ(run({"set", "--number", "2", "--id", "75"}), 1);
    EXPECT_EQ(run({"set", "--number", "2", "--id", "2", "--password", "on-the-command-line"}), 2);
    EXPECT_EQ(run({"enable", "2", "yes"}), 1);
    EXPECT_EQ(kv::test::slurp(file), before);
}

// The operator runs the tool with sudo; the terminal's account must still
// read the file afterwards.
TEST_F(Tool, RootWritesTheFileForTheTerminalsAccount)
{
    // The test is reported unavailable unless it runs as root, because it changes file owners.
    if (::geteuid() != 0)
        KV_SERVICE_UNAVAILABLE("needs root to hand the file to another account");
    constexpr uid_t kAccount = 65534;
    constexpr gid_t kGroup = 65534;
    // The folder is handed to another account so that a newly created file takes that owner.
    ASSERT_EQ(::chown(dir.path().c_str(), kAccount, kGroup), 0);
    auto owner = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return std::tuple(st.st_uid, st.st_gid, st.st_mode & 07777);
    };
    // A new file takes the folder's owner; a replaced one keeps its owner.
    ASSERT_EQ(run({"set", "--number", "1", "--id", "2", "--user", "u", "--secrets-stdin"}, "pw\n"), 0);
    EXPECT_EQ(owner(), std::tuple(kAccount, kGroup, mode_t(0600)));
    // With the folder back under root, rewriting the file must keep the other account as owner and
    // mode 0600.
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    ASSERT_EQ(run({"enable", "1", "no"}), 0);
    EXPECT_EQ(owner(), std::tuple(kAccount, kGroup, mode_t(0600)));
    EXPECT_FALSE(load().byNumber(1)->GatewayEnabled);
}
