// The print monitor against a job's owner and a killed cupsd: no run of a
// job reaches the device without the host's release of that run.

#include "cupsd_fixture.h"

using namespace dellisor_test;
using namespace std::chrono_literals;

// A job's owner tries to print without the host: restart, resume, "print at
// once" and cancel-then-restart, on a job the host refused (cancelled), on
// one it released once, on one it has not been told of yet and on their own
// cancelled job. cupsd refuses each; only the released run reaches the
// device, once. The queue's policy is put back when monitoring stops.
TEST_F(DellisorCups, OwnerCannotPrintWithoutAReleaseOfTheHostForThatRun)
{
    OrdinaryAccount owner;
    ASSERT_TRUE(owner.ok()) << "cannot make the account " << OrdinaryAccount::kName;
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const std::string device = temp.file("device.out");
    ASSERT_TRUE(addFileQueue("q", device));
    const std::string policyBefore = printerAttribute("/printers/q", "printer-op-policy");
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor(
        [&] {
            return ready() && printerAttribute("/printers/q", "printer-op-policy") == "dellisor-default";
        },
        60s));

    auto submit = [&](const std::vector<std::string>& extra = {}) -> uint32_t {
        std::vector<std::string> argv{"lp", "-d", "q"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(file);
        std::string out;
        EXPECT_EQ(owner.run(cups, argv, &out), 0) << out;
        const size_t at = out.find("request id is q-");
        return at == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(out.c_str() + at + 16, nullptr, 10));
    };
    auto reported = [&](uint32_t id) {
        return waitSeen([&](const Seen& s) { return s.job == id && s.code == 0; });
    };
    int tried = 0, refusals = 0;
    // Every attempt of the owner to get @p id printed; each must be refused.
    auto attempts = [&](uint32_t id, const char* which) {
        const std::string job = "q-" + std::to_string(id);
        const std::vector<std::vector<std::string>> tries{
            {"lp", "-i", job, "-H", "restart"},
            {"lp", "-i", job, "-H", "resume"},
            {"lp", "-i", job, "-H", "immediate"},
            {"lpmove", job, "q"},
        };
        for (const auto& argv : tries) {
            std::string out;
            const bool refusedNow = owner.run(cups, argv, &out) != 0;
            EXPECT_TRUE(refusedNow) << which << ": " << argv[0] << " " << argv.back()
                                    << " was allowed: " << out;
            ++tried;
            refusals += refusedNow;
        }
    };

    // Refused: the host cancels it.
    const uint32_t refused = submit();
    ASSERT_TRUE(reported(refused));
    ASSERT_EQ(cups.run({"cancel", "q-" + std::to_string(refused)}), 0);
    ASSERT_TRUE(kv::test::waitFor([&] { return jobState(refused) == IPP_JSTATE_CANCELED; }, 20s));
    attempts(refused, "refused job");

    // Released once: it prints; a second run needs another release.
    const uint32_t released = submit();
    ASSERT_TRUE(reported(released));
    ASSERT_EQ(cups.run({"lp", "-i", "q-" + std::to_string(released), "-H", "resume"}), 0);
    ASSERT_TRUE(kv::test::waitFor([&] { return jobState(released) == IPP_JSTATE_COMPLETED; }, 30s));
    attempts(released, "released job");

    // Not yet reported: held by its submitter and tried at once.
    const uint32_t unreported = submit({"-H", "indefinite"});
    attempts(unreported, "unreported job");

    // The owner's own cancelled job, then restarted.
    const uint32_t own = submit();
    ASSERT_EQ(owner.run(cups, {"cancel", "q-" + std::to_string(own)}), 0);
    ASSERT_TRUE(kv::test::waitFor([&] { return jobState(own) == IPP_JSTATE_CANCELED; }, 20s));
    attempts(own, "own cancelled job");

    ASSERT_TRUE(reported(unreported));
    ASSERT_TRUE(kv::test::waitFor([&] { return jobState(unreported) == IPP_JSTATE_HELD; }, 20s));
    EXPECT_EQ(jobState(refused), IPP_JSTATE_CANCELED);
    EXPECT_EQ(jobState(released), IPP_JSTATE_COMPLETED);
    EXPECT_EQ(jobState(own), IPP_JSTATE_CANCELED);
    for (const auto& [id, count] : addedCounts())
        EXPECT_EQ(count, 1) << "job " << id;
    const size_t printedRuns = occurrences(readAll(device), "hello printer");
    std::printf("[ measure ] owner tries (restart, resume, print at once, move) on a refused, a "
                "released, an unreported and an own cancelled job: %d of %d refused, runs "
                "printed %zu (1 released by the host)\n",
                refusals, tried, printedRuns);
    EXPECT_EQ(printedRuns, 1u) << "printed runs";

    EXPECT_EQ(monitor.finish(), 1);
    EXPECT_EQ(printerAttribute("/printers/q", "printer-op-policy"), policyBefore);
    // Unwatched, the owner's own rights are cupsd's again.
    std::string out;
    EXPECT_EQ(owner.run(cups, {"lp", "-i", "q-" + std::to_string(unreported), "-H", "resume"}, &out), 0)
        << out;
}

// cupsd killed outright in the middle of a burst of jobs that ask to print at
// once, and started again. It writes its jobs at once while watched, so it
// hands out no id again, though a job under a reused id would be a new job.
// Every job it has afterwards is held and reported once, and none reaches
// the device before the host releases it.
TEST_F(DellisorCups, CupsdKilledMidBurstEveryJobIsStillHeldAndReportedOnce)
{
    const std::string device = temp.file("device.out");
    ASSERT_TRUE(addFileQueue("q", device));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 60s));
    // The gated address is on disk, so cupsd comes back with it.
    EXPECT_NE(readAll(cups.dir() + "/printers.conf").find("DeviceURI dellisor:"), std::string::npos);

    // Half the burst, then the kill while the other half is being sent (a
    // submission cut off by it is made again).
    constexpr int kJobs = 100;
    std::atomic<int> submitted{0}, retried{0};
    auto sendUpTo = [&](int last) {
        auto next = std::make_shared<std::atomic<int>>(submitted.load());
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c)
            clients.emplace_back([&, next, last] {
                for (int i; (i = (*next)++) < last;) {
                    while (printFromHere(i, "q", true) == 0) {
                        ++retried;
                        std::this_thread::sleep_for(20ms);
                    }
                    ++submitted;
                }
            });
        return clients;
    };
    for (std::thread& t : sendUpTo(kJobs / 2))
        t.join();
    ASSERT_TRUE(kv::test::waitFor([&] { return addedCounts().size() >= kJobs / 2; }, 90s));
    const auto beforeKill = jobsWithUuid("q");
    const Clock::time_point killedAt = Clock::now();
    ASSERT_EQ(::kill(cups.pid(), SIGKILL), 0);
    std::vector<std::thread> clients = sendUpTo(kJobs);
    ASSERT_TRUE(cups.restart()) << cups.error();
    for (std::thread& t : clients)
        t.join();
    ASSERT_EQ(submitted.load(), kJobs);

    // Reports after the kill, by job id.
    auto reportsAfter = [&] {
        std::map<uint32_t, int> counts;
        for (const Seen& s : seen())
            if (s.code == 0 && s.at >= killedAt)
                ++counts[s.job];
        return counts;
    };
    auto atRest = [&] {
        auto jobs = jobsWithUuid("q");
        auto after = reportsAfter();
        for (const auto& [id, job] : jobs) {
            if (job.second == IPP_JSTATE_PENDING || job.second == IPP_JSTATE_PROCESSING)
                return false;
            auto old = beforeKill.find(id);
            const bool survivor = old != beforeKill.end() && old->second.first == job.first;
            if (!survivor && after[id] == 0)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(kv::test::waitFor(atRest, 120s));
    std::this_thread::sleep_for(300ms);  // a few more polls: late duplicates would show

    const auto jobs = jobsWithUuid("q");
    std::map<uint32_t, int> before, after = reportsAfter();
    for (const Seen& s : seen())
        if (s.code == 0 && s.at < killedAt)
            ++before[s.job];
    int held = 0, printed = 0, reusedIds = 0, once = 0;
    for (const auto& [id, job] : jobs) {
        held += job.second == IPP_JSTATE_HELD;
        printed += job.second == IPP_JSTATE_COMPLETED;
        auto old = beforeKill.find(id);
        const bool survivor = old != beforeKill.end() && old->second.first == job.first;
        reusedIds += old != beforeKill.end() && !survivor;
        const bool ok = survivor ? (before[id] == 1 && after[id] == 0) : after[id] == 1;
        once += ok;
        if (!ok)
            std::printf("job %u (%s, state %d, %s): reported %d times before the kill, %d after\n", id,
                        job.first.c_str(), job.second, survivor ? "from before the kill" : "new",
                        before[id], after[id]);
    }
    std::printf("[ measure ] cupsd SIGKILL mid-burst: %d jobs submitted (%d submissions made "
                "again), %zu jobs before the kill, %zu after the restart (%d under reused ids), "
                "held %d, reported once %d, printed unseen %d\n",
                kJobs, retried.load(), beforeKill.size(), jobs.size(), reusedIds, held, once, printed);
    EXPECT_EQ(held, static_cast<int>(jobs.size()));
    EXPECT_EQ(once, static_cast<int>(jobs.size()));
    EXPECT_EQ(printed, 0);
    EXPECT_FALSE(exists(device)) << "bytes reached the device before any release";

    // Released, a job sent after the kill (under a reused id if any) prints.
    uint32_t pick = 0;
    for (const auto& [id, job] : jobs)
        if (!beforeKill.count(id) || beforeKill.at(id).first != job.first)
            pick = pick && beforeKill.count(pick) ? pick : id;
    ASSERT_NE(pick, 0u);
    ASSERT_EQ(cups.run({"lp", "-i", "q-" + std::to_string(pick), "-H", "resume"}), 0);
    EXPECT_TRUE(kv::test::waitFor([&] { return jobState(pick) == IPP_JSTATE_COMPLETED; }, 60s));
    EXPECT_EQ(occurrences(readAll(device), "hello printer"), 1u);
}

// A device address with a user name and password: cupsd never shows them,
// its printer file has them. While watched they stay hidden and a released
// job still reaches the printer through them; afterwards cupsd's printer file
// holds the same address as before, credentials included.
TEST_F(DellisorCups, AddressWithCredentialsIsKeptWholeAndHidden)
{
    LoopbackPrinter printer;
    ASSERT_NE(printer.port(), 0);
    const std::string address =
        "socket://venue:s3cret@127.0.0.1:" + std::to_string(printer.port());
    std::string out;
    ASSERT_EQ(cups.run({"/usr/sbin/lpadmin", "-p", "q", "-E", "-v", address, "-m",
                        "drv:///cupsfilters.drv/textonly.ppd"},
                       &out),
              0)
        << out;
    ASSERT_EQ(deviceUri(), "socket://127.0.0.1:" + std::to_string(printer.port()));
    const std::string printersConf = cups.dir() + "/printers.conf";

    printer.start();
    {
        MonitorThread monitor(1);
        ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 60s));
        EXPECT_EQ(deviceUri().find("s3cret"), std::string::npos) << deviceUri();
        EXPECT_EQ(deviceUri().find("venue"), std::string::npos) << deviceUri();
        const uint32_t id = lp();
        ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == id && s.code == 0; }));
        ASSERT_EQ(cups.run({"lp", "-i", "q-" + std::to_string(id), "-H", "resume"}), 0);
        EXPECT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_COMPLETED; }, 30s))
            << jobState(id);
        EXPECT_EQ(monitor.finish(), 1);
    }
    const std::string& received = printer.received();
    EXPECT_NE(received.find("hello printer"), std::string::npos) << received;
    cups.stop();  // cupsd writes its printer file when it ends
    const std::string conf = readAll(printersConf);
    EXPECT_NE(conf.find("\nDeviceURI " + address + "\n"), std::string::npos) << conf;
}

// cupsd's default FileDevice No still allows file:///dev/null, and so does
// the gate: a released job on such a queue completes.
TEST_F(DellisorCups, NullDeviceQueuePrintsWithFileDevicesOff)
{
    const std::string filesConf = cups.dir() + "/cups-files.conf";
    std::string text = readAll(filesConf);
    const size_t at = text.find("FileDevice Yes");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 14, "FileDevice No");
    std::ofstream(filesConf, std::ios::trunc) << text;
    ASSERT_TRUE(cups.restart()) << cups.error();
    ASSERT_TRUE(cups.addQueue("q"));
    MonitorThread monitor(1);
    ASSERT_TRUE(kv::test::waitFor([&] { return ready(); }, 60s));
    const uint32_t id = lp();
    ASSERT_TRUE(waitSeen([&](const Seen& s) { return s.job == id && s.code == 0; }));
    ASSERT_EQ(cups.run({"lp", "-i", "q-" + std::to_string(id), "-H", "resume"}), 0);
    EXPECT_TRUE(kv::test::waitFor([&] { return jobState(id) == IPP_JSTATE_COMPLETED; }, 30s))
        << "state " << jobState(id);
}
