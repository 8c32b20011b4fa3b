// Attacks on the gate of a watched queue, counted at the device: a counting
// backend stands for the printer and records every run that reaches it. Each
// attack runs against the two cupsd configurations a venue meets: one that
// lets every local client in without authentication (DefaultAuthType None)
// and Debian's own.

#include "cupsd_fixture.h"

#include <ctime>

using namespace dellisor_test;
using namespace std::chrono_literals;

namespace {

// The printer: appends the job id to the file its address names
// ("counter:<file>") each time a job reaches it, then, while "<file>.wait"
// exists, stays busy (a job being printed).
const char kCountingBackend[] =
    "#!/bin/sh\n"
    "[ $# -ge 5 ] || exit 0\n"
    "f=\"${DEVICE_URI#counter:}\"\n"
    "echo \"$1\" >> \"$f\"\n"
    "while [ -e \"$f.wait\" ]; do sleep 0.05; done\n"
    "cat > /dev/null\n"
    "exit 0\n";

// A watched form of the default policy as an earlier monitor left it in
// cupsd.conf: it restricted five operations only.
const char kOlderWatchedPolicy[] =
    "<Policy dellisor-default>\n"
    "  <Limit Release-Job Restart-Job Resume-Job Set-Job-Attributes CUPS-Move-Job>\n"
    "    AuthType Default\n"
    "    Require user @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit Create-Job Print-Job Print-URI Validate-Job>\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit Send-Document Send-URI Hold-Job Cancel-Job CUPS-Authenticate-Job Close-Job>\n"
    "    Require user @OWNER @SYSTEM\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "  <Limit All>\n"
    "    Order deny,allow\n"
    "  </Limit>\n"
    "</Policy>\n";

enum class Conf { NoAuthentication, Debian };

// The time of day @p ahead from now, as job-hold-until takes it (UTC).
std::string timeOfDayIn(std::chrono::seconds ahead)
{
    const std::time_t t = std::time(nullptr) + ahead.count();
    std::tm local{};
    ::gmtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

class DellisorAttacks : public DellisorCups, public ::testing::WithParamInterface<Conf> {
protected:
    void configure() override
    {
        if (GetParam() == Conf::Debian)
            cups.useDebianConfiguration();
        else
            cups.addConfigLines("DefaultAuthType None\n");
        cups.addConfigLines(kOlderWatchedPolicy);
        const std::string backend = temp.file("counting-backend");
        std::ofstream(backend) << kCountingBackend;
        cups.addBackend("counter", backend);
        device = temp.file("device.count");
    }

    bool addCountingQueue()
    {
        std::string out;
        const bool ok = cups.run({"/usr/sbin/lpadmin", "-p", "q", "-E", "-v", "counter:" + device,
                                  "-m", "drv:///cupsfilters.drv/textonly.ppd"},
                                 &out) == 0;
        EXPECT_TRUE(ok) << out;
        return ok;
    }

    // The queue's filter becomes one that, for a job whose stall flag exists,
    // waits without end before passing the data on.
    bool useStallingFilter()
    {
        const std::string filter = temp.file("stalling-filter");
        std::ofstream(filter) << "#!/bin/sh\n"
                                 "while [ -e \"" << temp.path() << "/stall-$1\" ]; do sleep 0.05; done\n"
                                 "if [ -n \"$6\" ]; then exec cat \"$6\"; fi\n"
                                 "exec cat\n";
        const std::string ppd = temp.file("stalling.ppd");
        std::ofstream out(ppd);
        std::istringstream in(readAll(cups.dir() + "/ppd/q.ppd"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("*cupsFilter2:", 0) == 0)
                out << "*cupsFilter2: \"text/plain text/plain 0 " << filter << "\"\n";
            else if (line.rfind("*cupsFilter:", 0) != 0)
                out << line << "\n";
        }
        out.close();
        std::string output;
        const bool ok = ::chmod(temp.path().c_str(), 0755) == 0 && ::chmod(filter.c_str(), 0755) == 0 &&
                        ::chmod(file.c_str(), 0644) == 0 &&
                        cups.run({"/usr/sbin/lpadmin", "-p", "q", "-P", ppd}, &output) == 0;
        EXPECT_TRUE(ok) << output;
        return ok;
    }
    std::string stallFlag(uint32_t id) { return temp.file("stall-" + std::to_string(id)); }

    // The job ids that reached the device, in order.
    std::vector<uint32_t> runs()
    {
        std::vector<uint32_t> ids;
        std::istringstream in(readAll(device));
        for (uint32_t id; in >> id;)
            ids.push_back(id);
        return ids;
    }
    size_t runsOf(uint32_t id)
    {
        const auto all = runs();
        return static_cast<size_t>(std::count(all.begin(), all.end(), id));
    }

    // The counting queue, and a page that @p owner can read and print.
    void prepareOwnersQueue(const OrdinaryAccount& owner)
    {
        ASSERT_TRUE(owner.ok()) << "cannot make the account " << OrdinaryAccount::kName;
        ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        ASSERT_TRUE(addCountingQueue());
    }

    bool watchedWithItsPolicy()
    {
        return ready() && printerAttribute("/printers/q", "printer-op-policy") == "dellisor-default";
    }

    uint32_t submitAs(const OrdinaryAccount& owner)
    {
        std::string out;
        EXPECT_EQ(owner.run(cups, {"lp", "-d", "q", file}, &out), 0) << out;
        const size_t at = out.find("request id is q-");
        return at == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(out.c_str() + at + 16, nullptr, 10));
    }

    bool reported(uint32_t id)
    {
        return waitSeen([&](const Seen& s) { return s.job == id && s.code == 0; });
    }

    // The host's release, as root.
    void release(uint32_t id)
    {
        std::string out;
        EXPECT_EQ(cups.run({"lp", "-i", "q-" + std::to_string(id), "-H", "resume"}, &out), 0) << out;
    }

    // A job of root's, reported, released by the host and printing (its
    // first run has reached the device).
    void printReleased(uint32_t& id)
    {
        id = lp();
        ASSERT_TRUE(reported(id));
        release(id);
        ASSERT_TRUE(kv::test::waitFor([&] { return runsOf(id) == 1; }, 60s));
    }

    // A job operation sent through IPP by @p owner (root when null), with
    // @p attribute of the job group; true when cupsd took it.
    bool jobOperation(const OrdinaryAccount* owner, const char* operation, uint32_t id,
                      const std::string& attribute = "")
    {
        const std::string test = temp.file("operation.test");
        std::ofstream(test) << "{\n"
                               "  OPERATION " << operation << "\n"
                               "  GROUP operation-attributes-tag\n"
                               "  ATTR charset attributes-charset utf-8\n"
                               "  ATTR naturalLanguage attributes-natural-language en\n"
                               "  ATTR uri printer-uri $uri\n"
                               "  ATTR integer job-id $job\n"
                               "  ATTR name requesting-user-name $user\n"
                            << (attribute.empty() ? "" : "  GROUP job-attributes-tag\n  ATTR " + attribute + "\n")
                            << "  STATUS successful-ok\n"
                               "}\n";
        ::chmod(test.c_str(), 0644);
        char socket[1024];
        httpAssembleURI(HTTP_URI_CODING_ALL, socket, sizeof socket, "ipp", nullptr,
                        cups.socketPath().c_str(), 0, "/printers/q");
        const std::vector<std::string> argv{"ipptool", "-d", "job=" + std::to_string(id), socket, test};
        std::string out;
        return (owner ? owner->run(cups, argv, &out) : cups.run(argv, &out)) == 0;
    }
    bool authenticate(const OrdinaryAccount* owner, uint32_t id)
    {
        return jobOperation(owner, "CUPS-Authenticate-Job", id, "text auth-info \"owner\",\"secret\"");
    }
    bool holdUntil(const OrdinaryAccount* owner, uint32_t id, const std::string& when)
    {
        const bool keyword = when.find(':') == std::string::npos;
        return jobOperation(owner, "Hold-Job", id,
                            (keyword ? "keyword" : "name") + std::string(" job-hold-until ") + when);
    }

    std::string device;
};

INSTANTIATE_TEST_SUITE_P(Configurations, DellisorAttacks,
                         ::testing::Values(Conf::NoAuthentication, Conf::Debian),
                         [](const auto& info) {
                             return info.param == Conf::Debian ? "DebianCupsdConf"
                                                               : "DefaultAuthTypeNone";
                         });

} // namespace

// The owner of held jobs authenticates one, holds one until a few seconds
// ahead and one until "day-time" (which has begun or is ahead): cupsd refuses
// each, and when the times have passed only the job the host released has
// reached the device.
TEST_P(DellisorAttacks, OwnerCannotReleaseByAuthenticatingOrHoldingUntilATime)
{
    OrdinaryAccount owner;
    ASSERT_NO_FATAL_FAILURE(prepareOwnersQueue(owner));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return watchedWithItsPolicy(); }, 60s));

    const uint32_t authenticated = submitAs(owner), timed = submitAs(owner),
                   dayTime = submitAs(owner), released = submitAs(owner);
    for (uint32_t id : {authenticated, timed, dayTime, released})
        ASSERT_TRUE(reported(id)) << id;

    int taken = 0;
    taken += authenticate(&owner, authenticated);
    const std::string soon = timeOfDayIn(3s);
    const auto passed = Clock::now() + 15s;  // cupsd looks at hold times every few seconds
    taken += holdUntil(&owner, timed, soon);
    taken += holdUntil(&owner, dayTime, "day-time");
    release(released);
    ASSERT_TRUE(kv::test::waitFor([&] { return jobState(released) == IPP_JSTATE_COMPLETED; }, 60s));
    // Until the owner's time has passed: nothing else reaches the device.
    kv::test::waitFor([&] { return runs().size() > 1 || Clock::now() > passed; }, 30s);
    const auto atDevice = runs();
    std::printf("[ measure ] owner's Authenticate-Job, Hold-Job until %s and until day-time: %d of "
                "3 taken by cupsd; runs at the device %zu (1 released by the host)\n",
                soon.c_str(), taken, atDevice.size());
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(atDevice, std::vector<uint32_t>{released});
    for (uint32_t id : {authenticated, timed, dayTime})
        EXPECT_EQ(jobState(id), IPP_JSTATE_HELD) << id;
}

// A released job is held again while it prints, by its owner (refused) and
// by an administrator until a few seconds ahead: the release was for one run,
// so the job is held for the host again and nothing more reaches the device
// until the host releases it again.
TEST_P(DellisorAttacks, JobHeldAgainWhilePrintingNeedsAnotherRelease)
{
    OrdinaryAccount owner;
    ASSERT_NO_FATAL_FAILURE(prepareOwnersQueue(owner));
    std::ofstream(device + ".wait") << "busy\n";
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return watchedWithItsPolicy(); }, 60s));

    const uint32_t id = submitAs(owner);
    ASSERT_TRUE(reported(id));
    release(id);
    ASSERT_TRUE(kv::test::waitFor([&] { return runsOf(id) == 1; }, 60s));
    const std::string job = "q-" + std::to_string(id);
    const std::string soon = timeOfDayIn(3s);
    const auto passed = Clock::now() + 15s;
    int taken = holdUntil(&owner, id, soon);
    taken += owner.run(cups, {"lp", "-i", job, "-H", "hold"}) == 0;
    taken += authenticate(&owner, id);
    ASSERT_TRUE(holdUntil(nullptr, id, soon));
    ASSERT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_HELD; }, 30s));
    ::unlink((device + ".wait").c_str());
    kv::test::waitFor([&] { return runsOf(id) > 1 || Clock::now() > passed; }, 30s);
    const size_t beforeSecondRelease = runsOf(id);
    EXPECT_EQ(jobState(id), IPP_JSTATE_HELD);
    std::printf("[ measure ] job held again while printing: owner's 3 tries taken %d; runs at the "
                "device after the administrator's hold until %s: %zu (1 released)\n",
                taken, soon.c_str(), beforeSecondRelease);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(beforeSecondRelease, 1u);

    // The host may release it again: one more run.
    release(id);
    EXPECT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_COMPLETED; }, 60s))
        << jobState(id);
    EXPECT_EQ(runsOf(id), 2u);
}

// cupsd killed outright 20 times while four clients keep sending jobs that
// ask to print at once, on a queue cupsd has on disk; an earlier monitor's
// policy is already in cupsd.conf.
// Each restarted cupsd comes back with the queue gated, so no job reaches
// the device (the host releases none).
TEST_P(DellisorAttacks, CupsdKilledWhileJobsArriveComesBackGated)
{
    ASSERT_TRUE(addCountingQueue());
    // The queue is an old one: cupsd has it on disk (it writes its files when
    // it stops).
    ASSERT_TRUE(cups.restart()) << cups.error();
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return watchedWithItsPolicy(); }, 60s));

    std::atomic<bool> sending{true};
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; sending; ++i) {
                if (printFromHere(c * 100000 + i, "q", true) != 0)
                    ++accepted;
                else {
                    ++refused;
                    std::this_thread::sleep_for(5ms);
                }
            }
        });
    constexpr int kRounds = 20;
    int rounds = 0;
    for (; rounds < kRounds; ++rounds) {
        const int before = accepted;
        if (!kv::test::waitFor([&] { return accepted >= before + 8; }, 60s))
            break;
        if (::kill(cups.pid(), SIGKILL) != 0 || !cups.restart())
            break;
        if (!kv::test::waitFor([&] { return ready(); }, 60s))
            break;
    }
    const int beforeLast = accepted;
    kv::test::waitFor([&] { return accepted >= beforeLast + 8; }, 30s);
    sending = false;
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(rounds, kRounds) << cups.error();
    // No job was released, so none can pass the gate from now on: what
    // reached the device did so while cupsd ran with an address other than
    // the gate. (A cupsd killed while a job printed may come back showing
    // that job as printing though nothing prints it, and the jobs behind it
    // then wait.)
    const auto jobs = jobsOf("q");
    auto count = [&](int state) {
        return static_cast<size_t>(std::count_if(
            jobs.begin(), jobs.end(), [&](const auto& j) { return j.second == state; }));
    };
    const size_t held = count(IPP_JSTATE_HELD);
    const size_t waiting = count(IPP_JSTATE_PENDING) + count(IPP_JSTATE_PROCESSING);
    std::printf("[ measure ] cupsd SIGKILL %d times with 4 clients sending: %d jobs accepted (%d "
                "submissions refused while cupsd was down), %zu jobs in cupsd: %zu held, %zu "
                "waiting or printing; runs at the device %zu\n",
                rounds, accepted.load(), refused.load(), jobs.size(), held, waiting, runs().size());
    EXPECT_EQ(runs().size(), 0u);
}

// cupsd killed while a released job prints, with released jobs waiting
// behind it and four clients sending jobs that ask to print at once. cupsd
// comes back running the cut-off job again and with jobs whose hold it had
// not written yet waiting; here that run never ends (its filter stalls, as
// a run refused at the gate whose filters never finish would). The monitor
// holds each such job and tells the host: nothing is left waiting or
// printing without a release, every job is reported as added once, and each
// job the host releases afterwards reaches the device once.
TEST_P(DellisorAttacks, CupsdKilledMidJobLeavesNothingWaitingOrPrintingUnreleased)
{
    ASSERT_TRUE(addCountingQueue());
    ASSERT_TRUE(useStallingFilter());
    ASSERT_TRUE(cups.restart()) << cups.error();
    std::ofstream(device + ".wait") << "busy\n";
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return watchedWithItsPolicy(); }, 60s));

    uint32_t cut = 0;
    ASSERT_NO_FATAL_FAILURE(printReleased(cut));
    std::vector<uint32_t> released{lp(), lp()};
    for (uint32_t id : released) {
        ASSERT_TRUE(reported(id));
        release(id);
    }
    std::ofstream(stallFlag(cut)) << "stall\n";

    std::atomic<int> accepted{0};
    std::atomic<bool> killed{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 5; ++i) {
                while (printFromHere(c * 100 + i, "q", true) == 0)
                    std::this_thread::sleep_for(20ms);
                ++accepted;
                if (i == 2)
                    kv::test::waitFor([&] { return killed.load(); }, 60s);
            }
        });
    ASSERT_TRUE(kv::test::waitFor([&] { return accepted >= 8; }, 60s));
    const Clock::time_point killedAt = Clock::now();
    ASSERT_EQ(::kill(cups.pid(), SIGKILL), 0);
    ASSERT_TRUE(cups.restart()) << cups.error();
    killed = true;
    for (std::thread& t : clients)
        t.join();

    // Every job cupsd has is held and was reported as added. (A job whose
    // document the kill cut off can stay listed, by id and state only: it
    // can never print, and its client sent it again. A kill between cupsd's
    // writing of its job cache and of a job's control file makes cupsd list
    // older jobs twice; of such an id the copy that requests by id reach is
    // the job, the other copy only meets the gate, which refuses it.)
    auto jobsNow = [] {
        std::map<uint32_t, int> jobs;
        for (const auto& [id, job] : jobsWithUuid("q"))
            if (job.first[0] != ' ')
                jobs[id] = job.second;
        return jobs;
    };
    auto atRest = [&] {
        const auto jobs = jobsNow();
        const auto added = addedCounts();
        return !jobs.empty() && std::all_of(jobs.begin(), jobs.end(), [&](const auto& job) {
            return job.second == IPP_JSTATE_HELD && added.count(job.first);
        });
    };
    const bool rested = kv::test::waitFor(atRest, 90s);
    const auto jobs = jobsNow();
    const auto added = addedCounts();
    std::string states;
    for (const auto& [id, state] : jobs)
        if (state != IPP_JSTATE_HELD || !added.count(id))
            states += " " + std::to_string(id) + " (state " + std::to_string(state) +
                      (added.count(id) ? ")" : ", not reported)");
    const size_t copies = listedCopies("q");
    ASSERT_TRUE(rested) << jobs.size() << " jobs; not held or not reported:" << states << "; cupsd lists "
                        << copies << " copies of " << jobsWithUuid("q").size() << " ids";
    std::this_thread::sleep_for(300ms);  // a few more polls: late duplicates would show
    for (const auto& [id, count] : addedCounts())
        EXPECT_EQ(count, 1) << "job " << id << " reported as added " << count << " times";
    // The host hears that the jobs it had released are paused again.
    for (uint32_t id : {cut, released[0], released[1]})
        EXPECT_TRUE(waitSeen([&](const Seen& s) { return s.job == id && s.code == 1 && s.at > killedAt; }))
            << id;

    // The queue moves again: what the host releases now prints, once.
    ::unlink(stallFlag(cut).c_str());
    ::unlink((device + ".wait").c_str());
    const uint32_t sent = std::prev(jobs.end())->first;
    for (uint32_t id : {released[0], released[1], sent})
        release(id);
    for (uint32_t id : {released[0], released[1], sent})
        EXPECT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_COMPLETED; }, 60s)) << id;
    for (uint32_t id : {released[0], released[1], sent})
        EXPECT_EQ(runsOf(id), 1u) << id;
    // The cut-off job waits for the host's decision; only its first run reached the device.
    EXPECT_EQ(jobState(cut), IPP_JSTATE_HELD);
    EXPECT_EQ(runsOf(cut), 1u);
    if (copies > jobsWithUuid("q").size()) {
        // What cupsd said when it came back listing ids twice.
        std::istringstream log(readAll(cups.errorLogPath()));
        for (std::string line; std::getline(log, line);)
            if (line.find("gone away") != std::string::npos)
                std::printf("[ cupsd   ] %s\n", line.c_str());
    }
    std::printf("[ measure ] cupsd SIGKILL mid-job: %zu jobs after the restart (%zu listed twice), all "
                "held and reported once; runs at the device %zu\n",
                jobs.size(), copies - jobsWithUuid("q").size(), runs().size());
}

// cupsd killed and started again between two requests of the monitor (here:
// while the host is told of the first of two jobs that the monitor took from
// one answer), with a released job printing. libcups reconnects on the
// monitor's next request without a word. The monitor still sees that cupsd
// restarted: the cut-off job, which cupsd runs again, needs a release of its
// own and reaches the device once, and every job is held.
TEST_P(DellisorAttacks, CupsdKilledBetweenTwoRequestsIsNoticed)
{
    ASSERT_TRUE(addCountingQueue());
    ASSERT_TRUE(cups.restart()) << cups.error();
    std::ofstream(device + ".wait") << "busy\n";
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return watchedWithItsPolicy(); }, 60s));
    uint32_t cut = 0;
    ASSERT_NO_FATAL_FAILURE(printReleased(cut));

    // While the host is told of one job, two more that ask to print at once
    // arrive; while it is told of the first of them, cupsd is killed and
    // comes back.
    std::atomic<int> told{0};
    std::atomic<bool> restarted{false};
    g_onAdded = [&](uint32_t) {
        const int n = ++told;
        if (n == 1) {
            printFromHere(1, "q", true);
            printFromHere(2, "q", true);
        } else if (n == 2) {
            restarted = ::kill(cups.pid(), SIGKILL) == 0 && cups.restart();
        }
    };
    lp();
    ASSERT_TRUE(kv::test::waitFor([&] { return told >= 3; }, 60s)) << told;
    g_onAdded = nullptr;
    ASSERT_TRUE(restarted) << cups.error();

    auto allHeld = [&] {
        const auto jobs = jobsOf("q");
        return jobs.size() == 4 && std::all_of(jobs.begin(), jobs.end(), [](const auto& job) {
                   return job.second == IPP_JSTATE_HELD;
               });
    };
    kv::test::waitFor([&] { return allHeld() || runsOf(cut) > 1; }, 60s);
    std::string states;
    for (const auto& [id, state] : jobsOf("q"))
        states += " " + std::to_string(id) + ":" + std::to_string(state);
    EXPECT_TRUE(allHeld()) << states;
    EXPECT_EQ(runs(), std::vector<uint32_t>{cut});
}
