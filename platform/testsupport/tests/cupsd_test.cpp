/*
 * Tests CupsServer. The first test starts a private print server, adds a queue, prints a job to
 * completion, keeps a held job across a restart, and checks that stop() leaves no process in its
 * folder. The second, built only with libcups, checks that applyToThisProcess points this
 * process's libcups at the private socket. Both tests call KV_SERVICE_UNAVAILABLE when the server
 * cannot start.
 */
#include "kv/test/cupsd.h"
#include "kv/test/procscan.h"

#include <gtest/gtest.h>

#include <fstream>

#ifdef KV_HAVE_LIBCUPS
#include <cups/cups.h>
#endif

namespace kv::test {
namespace {

bool jobListed(CupsServer& cups, const std::vector<std::string>& lpstatArgs, const std::string& jobId)
{
    std::vector<std::string> argv = {"lpstat"};
    argv.insert(argv.end(), lpstatArgs.begin(), lpstatArgs.end());
    std::string out;
    // lpstat lines begin with the job ID followed by a space, so kvq-1 does not match a line for
    // kvq-10.
    return cups.run(argv, &out) == 0 && out.find(jobId + " ") != std::string::npos;
}

std::string submit(CupsServer& cups, const std::string& queue, const std::string& file, bool hold)
{
    std::vector<std::string> argv = {"lp", "-d", queue};
    if (hold) {
        argv.push_back("-H");
        argv.push_back("hold");
    }
    argv.push_back(file);
    std::string out;
    if (cups.run(argv, &out) != 0)
        return "lp failed: " + out;
    // "request id is kvq-1 (1 file(s))"
    auto at = out.find("request id is ");
    if (at == std::string::npos)
        return out;
    // 14 is the length of "request id is ", so the example line yields kvq-1.
    at += 14;
    // If no space follows the ID, find returns npos and substr takes the rest of the text.
    return out.substr(at, out.find(' ', at) - at);
}

TEST(CupsServer, PrintsOnAddedQueueKeepsHeldJobsOverRestartAndStopsClean)
{
    CupsServer cups;
    if (!cups.start())
        KV_SERVICE_UNAVAILABLE(cups.error());
    ASSERT_GT(cups.pid(), 0);
    EXPECT_EQ(cups.env().at("CUPS_SERVER"), cups.socketPath());

    ASSERT_TRUE(cups.addQueue("kvq")) << cups.error();
    std::string out;
    ASSERT_EQ(cups.run({"lpstat", "-v"}, &out), 0) << out;
    // Only the private queue is there: the system's queues are not reached.
    EXPECT_EQ(out.rfind("device for kvq: ", 0), 0u) << out;
    // Searching from position 1 skips the first line's match, so any second queue makes this fail.
    EXPECT_EQ(out.find("device for ", 1), std::string::npos) << out;
    EXPECT_FALSE(cups.addQueue("bad/name"));

    const std::string file = cups.dir() + "/page.txt";
    std::ofstream(file) << "hello\n";
    const std::string printed = submit(cups, "kvq", file, false);
    ASSERT_EQ(printed.rfind("kvq-", 0), 0u) << printed;
    // Finished jobs appear only with -W completed; printing is polled for up to 20 s.
    EXPECT_TRUE(waitFor([&] { return jobListed(cups, {"-W", "completed", "-o", "kvq"}, printed); },
                        std::chrono::seconds(20)));

    const std::string held = submit(cups, "kvq", file, true);
    ASSERT_EQ(held.rfind("kvq-", 0), 0u) << held;
    const std::string socket = cups.socketPath();
    const pid_t first = cups.pid();
    ASSERT_TRUE(cups.restart()) << cups.error();
    // The old daemon must be gone, not just replaced.
    EXPECT_FALSE(processAlive(first));
    EXPECT_EQ(cups.socketPath(), socket);
    EXPECT_TRUE(jobListed(cups, {"-o", "kvq"}, held)) << "held job lost over restart";

    const pid_t pid = cups.pid();
    const std::string dir = cups.dir();
    cups.stop();
    EXPECT_FALSE(processAlive(pid));
    EXPECT_TRUE(processesUnder(dir).empty());
    // lpstat must fail once the private server is stopped, which shows no other server answers in
    // its place.
    EXPECT_NE(cups.run({"lpstat", "-v"}, &out), 0);
}

#ifdef KV_HAVE_LIBCUPS
TEST(CupsServer, LibcupsInThisProcessFollowsTheServer)
{
    CupsServer cups;
    if (!cups.start())
        KV_SERVICE_UNAVAILABLE(cups.error());
    ASSERT_TRUE(cups.addQueue("kvlib")) << cups.error();
    (void)cupsServer(); // libcups settles on a server name here
    cups.applyToThisProcess();
    EXPECT_EQ(std::string(cupsServer()), cups.socketPath());
    cups_dest_t* dests = nullptr;
    int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    EXPECT_NE(cupsGetDest("kvlib", nullptr, n, dests), nullptr);
    cupsFreeDests(n, dests);
    // Resets libcups to its default server, so later code in this process does not keep using the
    // stopped private socket.
    cupsSetServer(nullptr);
}
#endif

} // namespace
} // namespace kv::test
