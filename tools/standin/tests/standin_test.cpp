#include "kv/atomic_file.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// path stays empty if reading or copying the binary fails, and each test asserts against that. dir
// is declared first, so it is built before log uses it.
struct Copy {
    kv::test::TempDir dir{"kv-standin"};
    std::string path;
    std::string log = dir.file("runs.log");

    explicit Copy(const std::string& name)
    {
        std::string bytes;
        if (kv::readFile(kv::test::binDir() + "/kv-standin", bytes))
            path = kv::writeFileAtomic(dir.file(name), bytes, 0755) ? dir.file(name) : "";
    }
    // Sends the run log into the copy's folder and starts the copy there. KV_STANDIN is set only
    // for a non-empty behaviour.
    kv::test::ChildProcess::Options options(const std::string& behaviour = "") const
    {
        kv::test::ChildProcess::Options o;
        o.env["KV_STANDIN_LOG"] = log;
        if (!behaviour.empty())
            o.env["KV_STANDIN"] = behaviour;
        o.workingDir = dir.path();
        return o;
    }
};

// True only if something accepts connections on the loopback port.
bool canConnect(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

} // namespace

TEST(Standin, RecordsEachRunAndExitsAsTold)
{
    Copy c("snetcfg.exe");
    ASSERT_FALSE(c.path.empty());
    std::string out;
    // The argument with a backslash and quotes exercises the log's JSON escaping.
    EXPECT_EQ(kv::test::runCommand({c.path, "-v", "-l", "C:\\x \"q\"", "-c", "s"}, &out, c.options("exit=5")), 5);
    // The file beside the copy wins over the environment.
    ASSERT_TRUE(kv::writeFileAtomic(c.path + ".standin", "exit=9"));
    EXPECT_EQ(kv::test::runCommand({c.path, "-u"}, &out, c.options("exit=5")), 9);

    std::string log;
    ASSERT_TRUE(kv::readFile(c.log, log));
    const std::string first = log.substr(0, log.find('\n'));
    EXPECT_NE(first.find("\"name\":\"snetcfg.exe\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"-v\",\"-l\",\"C:\\\\x \\\"q\\\"\",\"-c\",\"s\"]"), std::string::npos) << first;
    EXPECT_NE(first.find("\"cwd\":\"" + c.dir.path() + "\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"uid\":" + std::to_string(::getuid())), std::string::npos) << first;
    EXPECT_NE(log.find("\"-u\"]"), std::string::npos) << log;
}

TEST(Standin, ListensStaysAndIgnoresSigterm)
{
    Copy c("KDBServer.exe");
    ASSERT_FALSE(c.path.empty());
    const int port = kv::test::freeTcpPort();
    kv::test::ChildProcess p;
    ASSERT_TRUE(p.start({c.path}, c.options("ignore-term listen=" + std::to_string(port) + " ready=" +
                                            c.dir.file("ready") + " stay")));
    // The ready file is created only after the listen word has run, because words are applied in
    // order.
    ASSERT_TRUE(kv::test::waitFor([&] { return ::access(c.dir.file("ready").c_str(), F_OK) == 0; }));
    EXPECT_TRUE(canConnect(port));
    ::kill(p.pid(), SIGTERM);
    ::usleep(100000);
    EXPECT_TRUE(p.running()) << "SIGTERM is ignored";
    // Since SIGTERM had no effect, the stop must end the process with SIGKILL.
    const int status = p.stop(SIGKILL, std::chrono::seconds(2));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}
