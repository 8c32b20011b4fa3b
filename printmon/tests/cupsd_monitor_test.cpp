// Dellisor.dll against a private cupsd: loaded by file name like its hosts
// load it, with this test program exporting GetJob_.

#include "cupsd_fixture.h"

using namespace dellisor_test;
using namespace std::chrono_literals;

extern "C" __attribute__((visibility("default"))) void GetJob_(int32_t code, intptr_t printer,
                                                               const char* name, PrintJobInfo* job)
{
    record(code, printer, name, job);
}

// The hosts bind by these names; GetNetInf leaves its buffers as they are.
TEST(DellisorExports, HostsFindTheExportsByTheirNames)
{
    void* lib = library().handle;
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib, "_Z10Monitoringi"), nullptr);
    auto getNetInf = reinterpret_cast<void (*)(char*, char*, char*)>(dlsym(lib, "_Z9GetNetInfPcS_S_"));
    ASSERT_NE(getNetInf, nullptr);
    char a[8] = "one", b[8] = "two", c[8] = "three";
    getNetInf(a, b, c);
    EXPECT_STREQ(a, "one");
    EXPECT_STREQ(b, "two");
    EXPECT_STREQ(c, "three");
}

TEST_F(DellisorCups, ReturnsAtOnceWithoutQueueOrWithAnUnknownMode)
{
    MonitorThread none(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return none.done(); }, 20s));
    EXPECT_EQ(none.result(), 1);

    ASSERT_TRUE(cups.addQueue("q"));
    const uint32_t waiting = lp({"-H", "hold"});
    for (int mode : {2, -1}) {
        MonitorThread odd(mode);
        ASSERT_TRUE(kv::test::waitFor([&] { return odd.done(); }, 20s));
        EXPECT_EQ(odd.result(), 0) << mode;
    }
    // Nothing was touched: the queue does not hold by default, nobody was told.
    EXPECT_NE(holdDefault(), "indefinite");
    EXPECT_EQ(jobState(waiting), IPP_JSTATE_HELD);
    EXPECT_TRUE(seen().empty());
}

TEST_F(DellisorCups, HostWithoutGetJobGetsZeroAndNothingIsHeld)
{
    ASSERT_TRUE(cups.addQueue("q"));
    std::string out;
    kv::test::ChildProcess::Options opts;
    opts.env = cups.env();
    EXPECT_EQ(kv::test::runCommand({kv::test::binDir() + "/../tests/dellisor_no_callback_host",
                                    kv::test::binDir() + "/Dellisor.dll"},
                                   &out, opts, 10s),
              0)
        << out;
    EXPECT_EQ(out, "0\n");
    EXPECT_NE(holdDefault(), "indefinite");
}

TEST_F(DellisorCups, LpJobIsHeldReportedThenPrintingAndPrintedWhenReleased)
{
    ASSERT_TRUE(cups.addQueue("q"));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));

    const auto started = Clock::now();
    const uint32_t id = lp();
    const auto returned = Clock::now();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == id; }));
    const Seen added = seen().front();
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("[ measure ] submission to GetJob_: %.1f ms from starting lp, %.1f ms after lp "
                "returned\n", ms(added.at - started), ms(added.at - returned));
    EXPECT_EQ(added.code, 0);
    EXPECT_EQ(added.job, id);
    EXPECT_EQ(added.user, "root");
    EXPECT_EQ(added.document, "page.txt");
    EXPECT_EQ(added.status, "Spooling -");
    EXPECT_EQ(added.printer, "q");
    EXPECT_EQ(added.recordPrinter, "q");
    EXPECT_NE(added.handle, 0);
    EXPECT_EQ(jobState(id), IPP_JSTATE_HELD);

    ASSERT_EQ(cups.run({"lp", "-i", "q-" + std::to_string(id), "-H", "resume"}), 0);
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == id && s.code == 8; }));
    // Status changes in order (later field changes repeat the last status).
    std::vector<std::pair<int32_t, std::string>> statuses;
    for (const Seen& s : seen())
        if (s.job == id && s.code > 0 &&
            (statuses.empty() || statuses.back() != std::make_pair(s.code, s.status)))
            statuses.emplace_back(s.code, s.status);
    EXPECT_TRUE(statuses == (std::vector<std::pair<int32_t, std::string>>{
                                {5, " Printing -"}, {8, " Printed -"}}))
        << statuses.size();
    int added0 = 0;
    for (const Seen& s : seen())
        added0 += s.code == 0;
    EXPECT_EQ(added0, 1);
    EXPECT_EQ(monitor.finish(), 1);
}

TEST_F(DellisorCups, EveryQueueIsWatchedAndReportsUnderItsOwnNameAndHandle)
{
    ASSERT_TRUE(cups.addQueue("q"));
    ASSERT_TRUE(cups.addQueue("r"));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    const uint32_t onQ = lp();
    std::string out;
    ASSERT_EQ(cups.run({"lp", "-d", "r", file}, &out), 0) << out;
    ASSERT_TRUE(waitSeen([](const Seen& s) { return s.printer == "r" && s.code == 0; })) << out;
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == onQ && s.code == 0; }));
    std::map<std::string, intptr_t> handles;
    uint32_t onR = 0;
    for (const Seen& s : seen()) {
        EXPECT_EQ(s.printer, s.recordPrinter);
        handles[s.printer] = s.handle;
        if (s.printer == "r")
            onR = s.job;
    }
    EXPECT_NE(handles["q"], handles["r"]);

    // The host deletes the job it was told of.
    ASSERT_EQ(cups.run({"cancel", "r-" + std::to_string(onR)}), 0);
    EXPECT_TRUE(waitSeen([&](const Seen& s) {
        return s.job == onR && s.code == 9 && s.status == " Deleted -" && s.printer == "r";
    }));
}

TEST_F(DellisorCups, LprJobIsHeldBeforeItCanPrint)
{
    ASSERT_TRUE(cups.addQueue("q"));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    ASSERT_EQ(cups.run({"lpr", "-P", "q", file}), 0);
    ASSERT_TRUE(waitSeen([](const Seen& s) { return s.code == 0; }));
    const Seen added = seen().front();
    EXPECT_EQ(added.document, "page.txt");
    EXPECT_EQ(jobState(added.job), IPP_JSTATE_HELD);
}

TEST_F(DellisorCups, JobsWaitingAtStartAreHeldAndReportedAsNew)
{
    ASSERT_TRUE(cups.addQueue("q"));
    const uint32_t waiting = lp({"-H", "hold"});
    const uint32_t pending = lp({"-H", "23:59"});  // waits for a time, not for the host
    MonitorThread monitor(1);
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == pending; }));
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == waiting; }));
    for (const Seen& s : seen())
        EXPECT_EQ(s.code, 0) << s.job;
    EXPECT_EQ(seen().size(), 2u);
}

// A cupsd that writes its jobs to disk at once (as it does while watched).
class DellisorCupsWritingAtOnce : public DellisorCups {
protected:
    void configure() override { cups.addConfigLines("DirtyCleanInterval 0\n"); }
};

// cupsd killed after it wrote its job cache and before it wrote the control
// file of its newest job comes back listing every older job twice ("Files
// have gone away": it reads its spool folder on top of the jobs it had taken
// from the cache). Requests by id reach the first copy only: cancelling a
// job leaves its other copy listed as held, which nobody can reach and the
// gate refuses. The job under the id is the cancelled one: the host is not
// told of it, and each other job is one job to the host, also when the
// monitor reads the whole list again (cupsd restarted).
TEST_F(DellisorCupsWritingAtOnce, JobsCupsdListsTwiceAfterAKillAreReportedOnce)
{
    ASSERT_TRUE(cups.addQueue("q"));
    const std::vector<uint32_t> jobs{lp({"-H", "hold"}), lp({"-H", "hold"}), lp({"-H", "hold"})};
    char control[16];
    std::snprintf(control, sizeof control, "c%05u", jobs.back());
    const std::string newest = cups.dir() + "/spool/" + control;
    ASSERT_TRUE(kv::test::waitFor([&] { return exists(newest); }, 20s));
    ASSERT_EQ(::kill(cups.pid(), SIGKILL), 0);
    ASSERT_EQ(::unlink(newest.c_str()), 0);
    ASSERT_TRUE(cups.restart()) << cups.error();
    ASSERT_EQ(listedCopies("q"), 4u) << "cupsd no longer lists its jobs twice";
    ASSERT_EQ(cups.run({"cancel", "q-" + std::to_string(jobs[0])}), 0);

    MonitorThread monitor(1);
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == jobs[1]; }));
    ASSERT_TRUE(cups.restart()) << cups.error();
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    const uint32_t later = lp();
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == later; }));
    std::this_thread::sleep_for(300ms);  // a few more polls: late duplicates would show
    const auto added = addedCounts();
    EXPECT_EQ(added, (std::map<uint32_t, int>{{jobs[1], 1}, {later, 1}}));
}

TEST_F(DellisorCups, RestartOfCupsdDuringMonitoringLosesNoLaterJob)
{
    ASSERT_TRUE(cups.addQueue("q"));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    const uint32_t before = lp();
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == before; }));

    // Submitted just before the restart: its events may die with cupsd.
    const uint32_t racing = lp();
    ASSERT_TRUE(cups.restart()) << cups.error();
    const uint32_t after = lp();
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == after && s.code == 0; }));
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == racing && s.code == 0; }));
    EXPECT_EQ(jobState(after), IPP_JSTATE_HELD);
    EXPECT_EQ(jobState(racing), IPP_JSTATE_HELD);

    // Released after the restart, the first job's changes still arrive.
    ASSERT_EQ(cups.run({"lp", "-i", "q-" + std::to_string(before), "-H", "resume"}), 0);
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == before && s.code == 8; }));
    int added = 0;
    for (const Seen& s : seen())
        added += s.code == 0;
    EXPECT_EQ(added, 3);  // each job once
}

// 150 jobs at once: through the library at its own poll rate, and through the
// adapter polling so rarely that cupsd drops events in between (then the jobs
// are read with Get-Jobs).
TEST_F(DellisorCups, BurstOf150JobsEveryOneHeldAndReportedOnce)
{
    ASSERT_TRUE(cups.addQueue("q"));
    for (bool slowPoll : {false, true}) {
        SCOPED_TRACE(slowPoll ? "adapter polling every 3 s" : "library");
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_seen.clear();
        }
        std::unique_ptr<MonitorThread> viaLibrary;
        std::unique_ptr<dellisor::CupsMonitor> adapter;
        std::thread adapterThread;
        if (slowPoll) {
            dellisor::CupsMonitor::Options o;
            o.pollInterval = 3s;
            adapter = std::make_unique<dellisor::CupsMonitor>(
                o, [](int32_t code, intptr_t h, const char* n, PrintJobInfo& job) {
                    record(code, h, n, &job);
                });
            adapterThread = std::thread([&] { adapter->run(); });
        } else {
            viaLibrary = std::make_unique<MonitorThread>(1);
        }
        ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));

        // Five clients at once, each with its own connection to cupsd.
        std::set<uint32_t> submitted;
        std::mutex submittedMutex;
        const auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < 5; ++c)
            clients.emplace_back([&, c] {
                for (int i = c; i < 150; i += 5) {
                    uint32_t id = printFromHere(i);
                    std::lock_guard<std::mutex> lock(submittedMutex);
                    submitted.insert(id);
                }
            });
        for (std::thread& t : clients)
            t.join();
        std::printf("[ measure ] 150 jobs submitted in %.0f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ASSERT_EQ(submitted.size(), 150u);
        ASSERT_EQ(submitted.count(0), 0u) << cupsLastErrorString();

        auto addedIds = [] {
            std::multiset<uint32_t> ids;
            for (const Seen& s : seen())
                if (s.code == 0)
                    ids.insert(s.job);
            return ids;
        };
        EXPECT_TRUE(kv::test::waitFor([&] { return addedIds().size() >= 150; }, 60s));
        std::printf("[ measure ] all 150 reported after %.0f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Three more polls at the library's rate; then stop, so that every
        // report made is counted.
        if (!slowPoll)
            std::this_thread::sleep_for(300ms);
        if (adapter) {
            adapter->stop();
            adapterThread.join();
        } else {
            viaLibrary->finish();
        }
        auto ids = addedIds();
        EXPECT_EQ(ids.size(), 150u);
        EXPECT_TRUE(std::set<uint32_t>(ids.begin(), ids.end()) == submitted);
        for (uint32_t id : submitted)
            ASSERT_EQ(jobState(id), IPP_JSTATE_HELD) << id;

        // Clear the queue for the next round.
        ASSERT_EQ(cups.run({"cancel", "-a", "q"}), 0);
        ASSERT_TRUE(kv::test::waitFor([&] { return !watching(); }, 20s));
    }
}

TEST_F(DellisorCups, SubscriptionIsRenewedBeforeItsLeaseRunsOut)
{
    ASSERT_TRUE(cups.addQueue("q"));
    dellisor::CupsMonitor::Options o;
    o.leaseSeconds = 4;  // renewed every second
    dellisor::CupsMonitor adapter(o, [](int32_t code, intptr_t h, const char* n, PrintJobInfo& job) {
        record(code, h, n, &job);
    });
    std::thread runner([&] { adapter.run(); });
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    const int first = subscriptionId();
    std::this_thread::sleep_for(5500ms);  // longer than the lease
    EXPECT_EQ(subscriptionId(), first);  // the same subscription, still alive
    const uint32_t id = lp();
    EXPECT_TRUE(waitSeen([&](const Seen& s) { return s.job == id && s.code == 0; }));
    adapter.stop();
    runner.join();
    EXPECT_FALSE(watching());  // cancelled on stop
}

// Figures for the record, not checked: CPU of an idle poll loop and the
// time from a submission to the host's call.
TEST_F(DellisorCups, IdleCostAndLatency)
{
    ASSERT_TRUE(cups.addQueue("q"));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    std::this_thread::sleep_for(200ms);
    const double ownBefore = monitor.cpuSeconds();
    const double cupsdBefore = cpuSecondsOf(cups.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(3s);
    const double own = monitor.cpuSeconds() - ownBefore;
    const double cupsd = cpuSecondsOf(cups.pid()) - cupsdBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("[ measure ] idle poll loop: %.1f ms CPU over %.1f s (%.2f%% of a core); "
                "cupsd answering it: %.0f ms (%.2f%%)\n",
                own * 1000, wall, own / wall * 100, cupsd * 1000, cupsd / wall * 100);
    EXPECT_TRUE(seen().empty());

    // Submission (Print-Job answered) to GetJob_, one job at a time.
    std::vector<double> latencies;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(37 * i % 100));  // spread over the poll phase
        const uint32_t id = printFromHere(i);
        const auto submitted = Clock::now();
        ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == id; }));
        for (const Seen& s : seen())
            if (s.job == id)
                latencies.push_back(std::chrono::duration<double, std::milli>(s.at - submitted).count());
    }
    std::sort(latencies.begin(), latencies.end());
    double sum = 0;
    for (double l : latencies)
        sum += l;
    std::printf("[ measure ] submission to GetJob_ over %zu jobs: min %.1f ms, mean %.1f ms, "
                "max %.1f ms\n",
                latencies.size(), latencies.front(), sum / static_cast<double>(latencies.size()),
                latencies.back());
}

TEST_F(DellisorCups, StandInHostPrintsOneLinePerCall)
{
    ASSERT_TRUE(cups.addQueue("q"));
    kv::test::ChildProcess host;
    kv::test::ChildProcess::Options opts;
    opts.env = cups.env();
    opts.stdoutFile = temp.file("host.out");
    ASSERT_TRUE(host.start({kv::test::binDir() + "/dellisor-host", "--mode", "0"}, opts));
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    const uint32_t id = lp({"-t", "Quote \"this\""});
    auto output = [&] {
        std::ifstream in(temp.file("host.out"));
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    ASSERT_TRUE(kv::test::waitFor(
        [&] { return output().find("\"job\":" + std::to_string(id)) != std::string::npos; },
        20s))
        << output();
    const std::string line = output();
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_NE(line.find("{\"code\":0,\"handle\":1,\"printer\":\"q\",\"job\":" + std::to_string(id)),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\"document\":\"Quote \\\"this\\\"\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"status\":\"Spooling -\""), std::string::npos) << line;
    host.stop();
}

TEST_F(DellisorCups, ClassQueueHoldsNewJobsAndReportsTheirRunUnderItsName)
{
    ASSERT_TRUE(cups.addQueue("q"));
    std::string out;
    ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-p", "q", "-c", "c"}, &out), 0) << out;
    ASSERT_EQ(cups.run({"cupsenable", "c"}, &out), 0) << out;
    ASSERT_EQ(cups.run({"cupsaccept", "c"}, &out), 0) << out;
    const std::string classHold = holdDefault("/classes/c");
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    // The class itself is left as it is: its jobs are held at its members.
    EXPECT_EQ(holdDefault("/classes/c"), classHold);

    ASSERT_EQ(cups.run({"lpr", "-P", "c", file}, &out), 0) << out;
    ASSERT_TRUE(waitSeen([](const Seen& s) { return s.code == 0; }));
    const Seen added = seen().front();
    EXPECT_EQ(added.printer, "c");
    EXPECT_TRUE(kv::test::waitFor([&] { return jobState(added.job) == IPP_JSTATE_HELD; }, 20s));

    // Only administrators release jobs sent to the class too.
    EXPECT_EQ(printerAttribute("/classes/c", "printer-op-policy"), "dellisor-default");

    // Printed by the member q, reported under the class it was sent to.
    ASSERT_EQ(cups.run({"lp", "-i", "c-" + std::to_string(added.job), "-H", "resume"}), 0);
    EXPECT_TRUE(waitSeen([&](const Seen& s) {
        return s.job == added.job && s.code == 8 && s.printer == "c";
    }));
    EXPECT_EQ(monitor.finish(), 1);
    EXPECT_EQ(printerAttribute("/classes/c", "printer-op-policy"), "default");
}

// Each run of a job needs a release of its own: a job restarted after it
// printed is held and reported again, and prints again only when released.
TEST_F(DellisorCups, RestartedJobIsHeldAndReportedAgain)
{
    ASSERT_TRUE(cups.addQueue("q"));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    const uint32_t id = lp();
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == id; }));
    ASSERT_EQ(cups.run({"lp", "-i", "q-" + std::to_string(id), "-H", "resume"}), 0);
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == id && s.code == 8; }));
    ASSERT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_COMPLETED; }, 20s));
    ASSERT_TRUE(kv::test::waitFor([&] { return addedCounts()[id] == 1; }, 5s));

    ASSERT_EQ(cups.run({"lp", "-i", "q-" + std::to_string(id), "-H", "restart"}), 0);
    ASSERT_TRUE(kv::test::waitFor([&] { return addedCounts()[id] == 2; }, 20s));
    ASSERT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_HELD; }, 20s));
    clearSeen();
    ASSERT_EQ(cups.run({"lp", "-i", "q-" + std::to_string(id), "-H", "resume"}), 0);
    EXPECT_TRUE(waitSeen([&](const Seen& s) { return s.job == id && s.code == 8; }));
}

// Submitters that ask to print at once, through the command-line clients and
// through IPP: 200 jobs each time. None may reach the device before the host
// has released it; each is reported once; released jobs print.
TEST_F(DellisorCups, JobsAskingToPrintAtOnceReachTheDeviceOnlyAfterRelease)
{
    const std::string device = temp.file("device.out");
    ASSERT_TRUE(addFileQueue("q", device));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    uint32_t lastOfEarlierRounds = 0;
    for (bool viaIpp : {false, true}) {
        SCOPED_TRACE(viaIpp ? "IPP job-hold-until=no-hold" : "lp -H immediate, lpr -o job-hold-until=no-hold");
        clearSeen();
        const size_t gateRunsBefore = backendStarts();
        const auto start = Clock::now();
        std::vector<std::thread> clients;
        std::atomic<int> failed{0};
        for (int c = 0; c < 4; ++c)
            clients.emplace_back([&, c] {
                for (int i = c; i < 200; i += 4) {
                    if (viaIpp) {
                        failed += printFromHere(i, "q", true) == 0;
                    } else if (i % 2) {
                        failed += cups.run({"lp", "-d", "q", "-H", "immediate", file}) != 0;
                    } else {
                        failed += cups.run({"lpr", "-P", "q", "-o", "job-hold-until=no-hold", file}) != 0;
                    }
                }
            });
        for (std::thread& t : clients)
            t.join();
        ASSERT_EQ(failed, 0);

        auto round = [&] {
            std::map<uint32_t, int> jobs = jobsOf("q");
            jobs.erase(jobs.begin(), jobs.upper_bound(lastOfEarlierRounds));
            return jobs;
        };
        ASSERT_TRUE(kv::test::waitFor([&] { return addedCounts().size() >= 200; }, 90s))
            << addedCounts().size();
        // Every job comes to rest held: by the Hold-Job, or by the gate when
        // it reached the device stage first.
        ASSERT_TRUE(kv::test::waitFor(
            [&] {
                auto jobs = round();
                return jobs.size() == 200 &&
                       std::all_of(jobs.begin(), jobs.end(), [](const auto& j) {
                           return j.second != IPP_JSTATE_PENDING && j.second != IPP_JSTATE_PROCESSING;
                       });
            },
            90s));
        std::this_thread::sleep_for(300ms);  // a few more polls: late duplicates would show
        const std::map<uint32_t, int> jobs = round();
        int printed = 0, held = 0;
        for (const auto& [id, state] : jobs) {
            printed += state == IPP_JSTATE_COMPLETED;
            held += state == IPP_JSTATE_HELD;
        }
        const std::map<uint32_t, int> counts = addedCounts();
        int once = 0;
        for (const auto& [id, state] : jobs)
            once += counts.count(id) && counts.at(id) == 1;
        // Jobs that reached the device stage (the gate backend ran) before
        // their Hold-Job came: only the gate kept their bytes back.
        const size_t gateRuns = backendStarts() - gateRunsBefore;
        std::printf("[ measure ] %s: 200 jobs, printed before release %d, held %d (of them "
                    "stopped at the gate %zu), reported once %d, reports %zu, all at rest after "
                    "%.0f ms\n",
                    viaIpp ? "IPP no-hold" : "lp -H immediate + lpr no-hold", printed, held,
                    gateRuns, once, counts.size(),
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        EXPECT_EQ(printed, 0);
        EXPECT_EQ(held, 200);
        EXPECT_EQ(once, 200);
        EXPECT_EQ(counts.size(), 200u);
        EXPECT_FALSE(exists(device)) << "bytes reached the device before any release";

        // The host releases ten of them: those print, the others stay held.
        std::vector<uint32_t> released;
        for (auto it = jobs.begin(); released.size() < 10; ++it)
            released.push_back(it->first);
        for (uint32_t id : released)
            ASSERT_EQ(cups.run({"lp", "-i", "q-" + std::to_string(id), "-H", "resume"}), 0);
        EXPECT_TRUE(kv::test::waitFor(
            [&] {
                auto now = round();
                return std::all_of(released.begin(), released.end(),
                                   [&](uint32_t id) { return now[id] == IPP_JSTATE_COMPLETED; });
            },
            60s));
        int stillHeld = 0;
        for (const auto& [id, state] : round())
            stillHeld += state == IPP_JSTATE_HELD;
        EXPECT_EQ(stillHeld, 190);
        EXPECT_TRUE(exists(device));
        EXPECT_NE(readAll(device).find("hello printer"), std::string::npos);

        lastOfEarlierRounds = jobs.rbegin()->first;
        ASSERT_EQ(cups.run({"cancel", "-a", "q"}), 0);
        ::unlink(device.c_str());
    }
}

// A queue added while monitoring runs is gated, its jobs held and reported
// under its own name and handle; a queue removed meanwhile is let go.
TEST_F(DellisorCups, QueuesAddedOrRemovedWhileWatchingAreFollowed)
{
    ASSERT_TRUE(cups.addQueue("q"));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    const uint32_t onQ = lp();
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == onQ && s.code == 0; }));
    const intptr_t handleOfQ = seen().front().handle;

    ASSERT_TRUE(cups.addQueue("r"));  // with cupsd's defaults: the monitor may gate it at once
    const auto rBefore = std::make_pair(std::string("file:///dev/null"), std::string("no-hold"));
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));

    std::set<uint32_t> submitted;
    std::mutex submittedMutex;
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c)
        clients.emplace_back([&, c] {
            for (int i = c; i < 40; i += 2) {
                const uint32_t id = printFromHere(i, "r", i % 2 == 0);
                std::lock_guard<std::mutex> lock(submittedMutex);
                submitted.insert(id);
            }
        });
    for (std::thread& t : clients)
        t.join();
    ASSERT_EQ(submitted.size(), 40u);
    ASSERT_EQ(submitted.count(0), 0u);
    ASSERT_TRUE(kv::test::waitFor([&] { return addedCounts("r").size() >= 40; }, 60s));
    for (const Seen& s : seen())
        if (s.printer == "r") {
            EXPECT_EQ(s.recordPrinter, "r");
            EXPECT_NE(s.handle, handleOfQ);
            EXPECT_NE(s.handle, 0);
        }
    ASSERT_TRUE(kv::test::waitFor(
        [&] {
            auto jobs = jobsOf("r");
            return std::all_of(submitted.begin(), submitted.end(),
                               [&](uint32_t id) { return jobs[id] == IPP_JSTATE_HELD; });
        },
        60s));
    for (const auto& [id, count] : addedCounts("r"))
        EXPECT_EQ(count, 1) << id;

    // q goes; r is still watched.
    std::string out;
    ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-x", "q"}, &out), 0) << out;
    const uint32_t later = printFromHere(99, "r", true);
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == later && s.code == 0; }));
    ASSERT_TRUE(kv::test::waitFor([&] { return jobState(later) == IPP_JSTATE_HELD; }, 20s));

    EXPECT_EQ(monitor.finish(), 1);
    EXPECT_EQ(settings("r"), rBefore);
}

// Run by a user who may not change queues: nothing is claimed as held, the
// host's log says why, and Monitoring returns as it does without queues.
TEST_F(DellisorCups, HostWithoutAdministratorRightsHoldsNothingAndSaysWhy)
{
    ASSERT_TRUE(cups.addQueue("q"));
    const auto before = settings();
    const passwd* lpUser = ::getpwnam("lp");
    ASSERT_NE(lpUser, nullptr);
    kv::test::ChildProcess host;
    kv::test::ChildProcess::Options opts;
    opts.env = cups.env();
    opts.uid = lpUser->pw_uid;
    opts.gid = lpUser->pw_gid;
    opts.stdoutFile = temp.file("host.out");
    opts.stderrFile = temp.file("host.err");
    ASSERT_TRUE(host.start({kv::test::binDir() + "/dellisor-host", "--mode", "1"}, opts));
    ASSERT_TRUE(kv::test::waitFor([&] { return !host.running(); }, 30s))
        << readAll(temp.file("host.err"));
    EXPECT_EQ(readAll(temp.file("host.out")), "{\"monitoring\":1}\n");
    const std::string log = readAll(temp.file("host.err"));
    EXPECT_NE(log.find("queue \"q\" is not watched: it cannot be made to hold new jobs: Forbidden"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("no queue can be held"), std::string::npos) << log;
    EXPECT_EQ(settings(), before);
    EXPECT_FALSE(watching());
}

// While watched a printer's address runs the gate; stopping puts the address
// and hold default back exactly. A host killed outright leaves the queue
// gated, so its jobs wait instead of printing unseen; the next monitor takes
// it over and puts it back when it stops.
TEST_F(DellisorCups, StoppingPutsQueuesBackAlsoAfterTheHostWasKilled)
{
    ASSERT_TRUE(cups.addQueue("q"));
    std::string out;
    ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-p", "q", "-o", "job-hold-until-default=night"}, &out), 0)
        << out;
    const auto before = settings();
    ASSERT_EQ(before, std::make_pair(std::string("file:///dev/null"), std::string("night")));
    {
        MonitorThread monitor(1);
        ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
        const std::string gated = deviceUri();
        std::printf("[ measure ] watched queue: device-uri %s, job-hold-until-default %s\n",
                    gated.c_str(), holdDefault().c_str());
        EXPECT_EQ(gated.rfind("dellisor:/", 0), 0u) << gated;
        EXPECT_NE(gated.find("/night/file:///dev/null"), std::string::npos) << gated;
        EXPECT_EQ(holdDefault(), "indefinite");
        EXPECT_EQ(monitor.finish(), 1);
    }
    EXPECT_EQ(settings(), before);

    kv::test::ChildProcess::Options opts;
    opts.env = cups.env();
    opts.stdoutFile = temp.file("first.out");
    kv::test::ChildProcess first;
    ASSERT_TRUE(first.start({kv::test::binDir() + "/dellisor-host"}, opts));
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    first.stop(SIGKILL);
    EXPECT_NE(settings(), before);
    const uint32_t waiting = lp({"-H", "immediate"});
    ASSERT_TRUE(kv::test::waitFor([&] { return jobState(waiting) == IPP_JSTATE_HELD; }, 20s));

    opts.stdoutFile = temp.file("second.out");
    kv::test::ChildProcess second;
    ASSERT_TRUE(second.start({kv::test::binDir() + "/dellisor-host"}, opts));
    ASSERT_TRUE(kv::test::waitFor(
        [&] {
            return readAll(temp.file("second.out")).find("\"job\":" + std::to_string(waiting)) !=
                   std::string::npos;
        },
        20s));
    second.stop(SIGTERM, 20s);
    EXPECT_NE(readAll(temp.file("second.out")).find("{\"monitoring\":1}"), std::string::npos);
    EXPECT_EQ(settings(), before);
    EXPECT_EQ(printerAttribute("/printers/q", "printer-op-policy"), "default");
    EXPECT_EQ(jobState(waiting), IPP_JSTATE_HELD);  // still the host's to release
}

// A host may release a job while it is being told of it: the job prints.
TEST_F(DellisorCups, JobReleasedDuringItsReportPrints)
{
    const std::string device = temp.file("device.out");
    ASSERT_TRUE(addFileQueue("q", device));
    g_releaseInCallback = true;
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    const uint32_t normal = lp();
    const uint32_t atOnce = lp({"-H", "immediate"});
    for (uint32_t id : {normal, atOnce})
        EXPECT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_COMPLETED; }, 30s))
            << id << " state " << jobState(id);
    EXPECT_NE(readAll(device).find("hello printer"), std::string::npos);
}

// A client that makes its job first and sends the document later (Create-Job,
// then Send-Document, as lp does): the host hears of the job while cupsd has
// no document yet and releases it at once. cupsd starts a job without files
// and aborts it; the job still prints, once, when its document has come, and
// the host never hears of that abort.
TEST_F(DellisorCups, JobReleasedBeforeItsDocumentArrivesPrintsOnce)
{
    const std::string device = temp.file("device.out");
    ASSERT_TRUE(addFileQueue("q", device));
    std::atomic<uint32_t> released{0};
    g_onAdded = [&](uint32_t id) {
        releaseNow(id);
        released = id;
    };
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));

    LateClient client;
    const uint32_t id = client.create();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(kv::test::waitFor([&] { return released == id; }, 20s));
    EXPECT_TRUE(client.send("hello printer\n"));

    EXPECT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_COMPLETED; }, 30s))
        << "state " << jobState(id);
    EXPECT_EQ(occurrences(readAll(device), "hello printer"), 1u);
    EXPECT_TRUE(waitSeen([&](const Seen& s) { return s.job == id && s.code == 8; }));
    EXPECT_EQ(addedCounts()[id], 1);
    for (const Seen& s : seen())
        EXPECT_FALSE(s.job == id && s.status.find("Error") != std::string::npos) << s.status;
}

// The same, but the client dies before it sends the document: the monitor
// does not wait for it for ever, and the host then hears that cupsd aborted
// the job. A document that comes after that prints nothing.
TEST_F(DellisorCups, JobReleasedBeforeADocumentThatNeverComesIsGivenUp)
{
    const std::string device = temp.file("device.out");
    ASSERT_TRUE(addFileQueue("q", device));
    g_releaseInCallback = true;
    dellisor::CupsMonitor::Options o;
    o.documentWait = 2s;
    dellisor::CupsMonitor adapter(o, [](int32_t code, intptr_t h, const char* n, PrintJobInfo& job) {
        record(code, h, n, &job);
    });
    std::thread runner([&] { adapter.run(); });
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));

    LateClient client;
    const uint32_t id = client.create();
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(waitSeen([&](const Seen& s) { return s.job == id && s.code == 2; }, 60s));
    EXPECT_EQ(jobState(id), IPP_JSTATE_ABORTED);
    client.send("too late\n");
    std::this_thread::sleep_for(500ms);  // a few polls: a restart would show
    EXPECT_EQ(jobState(id), IPP_JSTATE_ABORTED);
    EXPECT_EQ(readAll(device), "");
    adapter.stop();
    runner.join();
}

// When the monitor holds a job that has just started, cupsd stops the run and
// its backend goes, but the backend's question may already wait at the gate.
// The host releases the job and the next run starts before the monitor comes
// to that question: the answer to the gone backend must not spend the
// release, and the next run prints, once.
TEST_F(DellisorCups, QuestionOfAGoneBackendDoesNotSpendTheRelease)
{
    const std::string device = temp.file("device.out");
    ASSERT_TRUE(addFileQueue("q", device));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    const std::string gated = deviceUri();
    const std::string name = dellisor::gateSocketName(gated.substr(10, gated.find('/', 10) - 10));

    std::atomic<int> stateWhenGone{0};
    g_onAdded = [&](uint32_t id) {
        // The backend of the stopped run asks, and its question has been
        // read by the gate...
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const std::string question = dellisor::gateRequest(id);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
            ::send(fd, question.data(), question.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(question.size()))
            kv::test::waitFor([&] {
                int unread = -1;
                return ::ioctl(fd, TIOCOUTQ, &unread) == 0 && unread == 0;
            }, 20s);
        // ...the host releases the job, the next run starts, and the old
        // backend is gone before the monitor answers it.
        releaseNow(id);
        kv::test::waitFor([&] { return jobState(id) >= IPP_JSTATE_PROCESSING; }, 20s);
        stateWhenGone = jobState(id);
        ::close(fd);
    };
    const uint32_t id = lp();
    EXPECT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_COMPLETED; }, 60s))
        << "state " << jobState(id);
    EXPECT_EQ(stateWhenGone, IPP_JSTATE_PROCESSING);
    EXPECT_EQ(occurrences(readAll(device), "hello printer"), 1u);
}

// After a host was killed its queue keeps naming the dead monitor's socket.
// A local user who is no CUPS administrator takes that name and answers
// "print" to every question: the gate does not believe it.
TEST_F(DellisorCups, GateBelievesOnlyAnAdministratorsMonitor)
{
    const std::string device = temp.file("device.out");
    ASSERT_TRUE(addFileQueue("q", device));
    kv::test::ChildProcess::Options opts;
    opts.env = cups.env();
    opts.stdoutFile = temp.file("host.out");
    kv::test::ChildProcess host;
    ASSERT_TRUE(host.start({kv::test::binDir() + "/dellisor-host"}, opts));
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    host.stop(SIGKILL);
    const std::string gated = deviceUri();
    const std::string token = gated.substr(10, gated.find('/', 10) - 10);
    ASSERT_EQ(token.size(), 32u) << gated;

    const passwd* lpUser = ::getpwnam("lp");
    ASSERT_NE(lpUser, nullptr);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        if (::setgid(lpUser->pw_gid) != 0 || ::setuid(lpUser->pw_uid) != 0)
            ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const std::string name = "dellisor-gate-" + token;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
            ::listen(fd, 16) != 0)
            ::_exit(2);
        (void)!::write(ready[1], "x", 1);
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            char buf[64];
            (void)!::read(c, buf, sizeof buf);
            (void)!::write(c, "print\n", 6);
            ::close(c);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ASSERT_TRUE(listening);

    const uint32_t id = lp({"-H", "immediate"});
    EXPECT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_HELD; }, 20s))
        << jobState(id);
    EXPECT_FALSE(exists(device));
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
}

// A printer reached through another backend (here a network printer on a
// local port): a released job goes through that backend, and the address,
// with its options, is put back as it was.
TEST_F(DellisorCups, ReleasedJobReachesANetworkPrinterThroughItsOwnBackend)
{
    LoopbackPrinter printer;
    ASSERT_NE(printer.port(), 0);
    const std::string address =
        "socket://127.0.0.1:" + std::to_string(printer.port());
    std::string out;
    ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-p", "q", "-E", "-v", address, "-m",
                        "drv:///cupsfilters.drv/textonly.ppd"},
                       &out),
              0)
        << out;
    const auto before = settings();

    printer.start();
    {
        MonitorThread monitor(1);
        ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
        const uint32_t id = lp({"-H", "immediate"});
        ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == id && s.code == 0; }));
        ASSERT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_HELD; }, 20s));
        ASSERT_EQ(cups.run({"lp", "-i", "q-" + std::to_string(id), "-H", "resume"}), 0);
        EXPECT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_COMPLETED; }, 30s))
            << jobState(id);
        EXPECT_EQ(monitor.finish(), 1);
    }
    const std::string& received = printer.received();
    EXPECT_NE(received.find("hello printer"), std::string::npos) << received;
    EXPECT_EQ(settings(), before);
}

// cupsd without the gate backend: no printer can be gated, so none is
// claimed as watched and nothing is changed.
TEST(DellisorCupsWithoutGate, NothingIsHeldWhenTheGateBackendIsMissing)
{
    kv::test::CupsServer cups;
    if (!cups.start())
        KV_SERVICE_UNAVAILABLE(cups.error());
    ASSERT_TRUE(cups.addQueue("q"));
    kv::test::TempDir temp{"dellisor"};
    kv::test::ChildProcess host;
    kv::test::ChildProcess::Options opts;
    opts.env = cups.env();
    opts.stdoutFile = temp.file("host.out");
    opts.stderrFile = temp.file("host.err");
    ASSERT_TRUE(host.start({kv::test::binDir() + "/dellisor-host"}, opts));
    ASSERT_TRUE(kv::test::waitFor([&] { return !host.running(); }, 30s));
    EXPECT_EQ(readAll(temp.file("host.out")), "{\"monitoring\":1}\n");
    const std::string log = readAll(temp.file("host.err"));
    std::printf("[ measure ] host log: %s", log.c_str());
    EXPECT_NE(log.find("queue \"q\" is not watched: it cannot be made to hold new jobs: "),
              std::string::npos)
        << log;
    std::string out;
    ASSERT_EQ(cups.run({"lpstat", "-v", "q"}, &out), 0);
    EXPECT_NE(out.find("/dev/null"), std::string::npos) << out;
    EXPECT_EQ(out.find("dellisor"), std::string::npos) << out;
}

// An administrator who points a watched printer elsewhere while it is
// watched: the new address is gated too, and it is the one put back.
TEST_F(DellisorCups, AddressChangedWhileWatchedIsGatedAgainAndPutBack)
{
    const std::string device = temp.file("device.out");
    ASSERT_TRUE(cups.addQueue("q"));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    std::string out;
    ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-p", "q", "-v", "file://" + device}, &out), 0) << out;
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 20s));
    EXPECT_NE(deviceUri().find("/file://" + device), std::string::npos) << deviceUri();
    const uint32_t id = lp({"-H", "immediate"});
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == id && s.code == 0; }));
    ASSERT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_HELD; }, 20s));
    EXPECT_FALSE(exists(device));
    EXPECT_EQ(monitor.finish(), 1);
    EXPECT_EQ(settings(), std::make_pair("file://" + device, std::string("no-hold")));
}
