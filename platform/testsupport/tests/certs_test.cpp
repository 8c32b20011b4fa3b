/*
 * Tests TestCA with the openssl command-line tool. The first test issues server and client
 * certificates and checks that each verifies only for its own host name, IP address and purpose,
 * that key files are 0600 and match their certificates, and that another authority's certificate
 * is rejected. The second checks that characters special in subject strings stay literal in the
 * common name, and that names which are empty or contain spaces, line breaks or a comma clause are
 * refused. Both tests call KV_SERVICE_UNAVAILABLE when the authority cannot be created.
 */
#include "kv/test/certs.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kv::test {
namespace {

// Returns openssl's exit code, where 0 means verified; extra options are placed before the
// certificate path.
int verify(const TestCA& ca, const TestCA::Pair& pair, const std::vector<std::string>& extra, std::string* out)
{
    std::vector<std::string> argv = {"openssl", "verify", "-CAfile", ca.caCertPath()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(pair.certPath);
    return runCommand(argv, out);
}

// A failing command yields text starting with "failed: ", which carries openssl's message into the
// assertion output.
std::string publicKeyOf(const std::vector<std::string>& argv)
{
    std::string out;
    return runCommand(argv, &out) == 0 ? out : "failed: " + out;
}

TEST(TestCA, IssuesCertificatesThatVerifyForTheirNameAndPurposeOnly)
{
    TempDir dir("kv-ca");
    TestCA ca;
    if (!ca.create(dir.path()))
        KV_SERVICE_UNAVAILABLE(ca.error());

    const TestCA::Pair byName = ca.issueServer("localhost");
    const TestCA::Pair byIp = ca.issueServer("127.0.0.1");
    const TestCA::Pair client = ca.issueClient("kiosk 1");
    ASSERT_TRUE(byName.ok() && byIp.ok() && client.ok()) << ca.error();

    struct Case {
        const TestCA::Pair* pair;
        std::vector<std::string> options;
        bool valid;
    };
    // Each row is one verify call, and valid means exit code 0 is expected. The false rows try a
    // wrong host, a wrong IP, or the other purpose.
    const Case cases[] = {
        {&byName, {"-purpose", "sslserver", "-verify_hostname", "localhost"}, true},
        {&byName, {"-verify_hostname", "other.example"}, false},
        {&byIp, {"-purpose", "sslserver", "-verify_ip", "127.0.0.1"}, true},
        {&byIp, {"-verify_ip", "127.0.0.2"}, false},
        {&client, {"-purpose", "sslclient"}, true},
        {&client, {"-purpose", "sslserver"}, false},
        {&byName, {"-purpose", "sslclient"}, false},
    };
    for (const Case& c : cases) {
        std::string out;
        const int rc = verify(ca, *c.pair, c.options, &out);
        EXPECT_EQ(rc == 0, c.valid) << c.pair->certPath << " " << testing::PrintToString(c.options) << ": " << out;
    }

    // Keys are private to their owner and belong to their certificates.
    for (const auto* p : {&byName, &client}) {
        struct stat st{};
        ASSERT_EQ(::stat(p->keyPath.c_str(), &st), 0);
        // Only the permission bits are compared, so file type bits do not matter.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p->keyPath;
        EXPECT_EQ(publicKeyOf({"openssl", "pkey", "-in", p->keyPath, "-pubout"}),
                  publicKeyOf({"openssl", "x509", "-in", p->certPath, "-noout", "-pubkey"}));
    }
    struct stat st{};
    ASSERT_EQ(::stat(ca.caKeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A certificate of another authority is not trusted by this one.
    TempDir otherDir("kv-ca");
    TestCA other;
    ASSERT_TRUE(other.create(otherDir.path())) << other.error();
    const TestCA::Pair foreign = other.issueServer("localhost");
    ASSERT_TRUE(foreign.ok()) << other.error();
    std::string out;
    // No purpose or name options are given, so only the chain of trust decides the result.
    EXPECT_NE(verify(ca, foreign, {}, &out), 0) << out;
}

TEST(TestCA, NamesAreTakenLiterally)
{
    TempDir dir("kv-ca");
    TestCA ca;
    if (!ca.create(dir.path()))
        KV_SERVICE_UNAVAILABLE(ca.error());
    // Characters that mean something in a subject string stay in the common name.
    const TestCA::Pair client = ca.issueClient("a/CN=admin+O=x");
    ASSERT_TRUE(client.ok()) << ca.error();
    std::string out;
    ASSERT_EQ(runCommand({"openssl", "x509", "-in", client.certPath, "-noout", "-subject", "-nameopt", "RFC2253"}, &out), 0);
    // One attribute, CN, holding the whole text (RFC 2253 separates attributes
    // with ',' and would show a second one as "+O=").
    EXPECT_EQ(out, "subject=CN=a/CN=admin\\+O=x\n");

    // Each of these is refused: an empty name, one with a space, one with a line break, and one
    // carrying a comma clause.
    for (const char* bad : {"", "host name", "a\nb", "x,DNS:evil"})
        EXPECT_FALSE(ca.issueServer(bad).ok()) << bad;
    EXPECT_FALSE(ca.issueClient("line\nbreak").ok());
}

} // namespace
} // namespace kv::test
