// quorlen-shaper-measure: the shaper on the real clock with its own thread.
// For each rate, senders offer 1514-byte frames at 1.25 times the rate for a
// while; the program prints how far the bytes delivered (passed at once or
// released by the shaper thread) are from the rate, and how regular the
// shaper thread's ticks were (intervals between the bursts it releases).
//
//   quorlen-shaper-measure [SECONDS] [SHAPERS]     (defaults: 10 s, 4 shapers)

#include "kv/program_info.h"
#include "frames.h"
#include "shaper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorlen;
using Clock = std::chrono::steady_clock;

namespace {

PacketBuffer fullFrame(uint32_t dst)
{
    qt::FrameFields s;
    s.src = qt::ip("192.168.1.50");
    s.dst = dst;
    s.payload = kMaxFrame - 54;
    return qt::packet(qt::buildFrame(s), kFromWire);
}

struct Result {
    double rateError;       ///< delivered / expected - 1, worst shaper
    double meanError;       ///< over the shapers
    std::vector<double> ticks; ///< ms between released bursts
};

Result run(uint32_t rate, int seconds, int shaperCount)
{
    ShaperSystem shapers;
    std::mutex timesLock;
    std::vector<Clock::time_point> releaseTimes;
    std::vector<std::atomic<uint64_t>> delivered(static_cast<size_t>(shaperCount));
    shapers.setRelease([&](PacketBuffer& p) {
        const auto now = Clock::now();
        // The destination's last byte says which shaper released it.
        delivered[p.frame[kEthHeader + 19] % shaperCount] += p.length;
        std::lock_guard lock(timesLock);
        releaseTimes.push_back(now);
    });
    shapers.start();
    std::vector<Shaper*> list;
    std::vector<PacketBuffer> frames;
    for (int i = 0; i < shaperCount; ++i) {
        auto [a, b] = shapers.createPair(rate, rate);
        shapers.release(b);
        list.push_back(a);
        frames.push_back(fullFrame(htonl(0x0A000000u + uint32_t(i))));
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    const double perSecond = 1.25 * rate / kMaxFrame;
    uint64_t offered = 0;
    for (auto now = start; now < end; now = Clock::now()) {
        const double elapsed = std::chrono::duration<double>(now - start).count();
        while (double(offered) < elapsed * perSecond) {
            for (int i = 0; i < shaperCount; ++i)
                if (shapers.submit(list[size_t(i)], frames[size_t(i)]) == ShaperSystem::Submit::PassNow)
                    delivered[size_t(i)] += kMaxFrame;
            ++offered;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Counted to the end of the window: what is still waiting is not.
    std::vector<uint64_t> got;
    for (auto& d : delivered)
        got.push_back(d.load());
    const double duration = std::chrono::duration<double>(Clock::now() - start).count();
    for (Shaper* s : list)
        shapers.release(s);
    shapers.shutdown();

    Result r{0, 0, {}};
    for (uint64_t g : got) {
        const double e = double(g) / (double(rate) * duration) - 1;
        if (std::fabs(e) > std::fabs(r.rateError))
            r.rateError = e;
        r.meanError += e / double(got.size());
    }
    // Releases of one tick come within microseconds; ticks 5 ms apart.
    Clock::time_point burst{};
    for (auto t : releaseTimes) {
        if (burst != Clock::time_point{} && t - burst < std::chrono::milliseconds(1))
            continue;
        if (burst != Clock::time_point{})
            r.ticks.push_back(std::chrono::duration<double, std::milli>(t - burst).count());
        burst = t;
    }
    return r;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "quorlen-shaper-measure",
                                  "usage: quorlen-shaper-measure [SECONDS] [SHAPERS]   (defaults: 10 s per rate, 4 shapers)\n"))
        return 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool number = !a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (a == "--help" || a == "-h" || !number) {
            std::printf("usage: quorlen-shaper-measure [SECONDS] [SHAPERS]   (defaults: 10 s per rate, 4 shapers)\n"
                        "Offers 1514-byte frames at 1.25 times each rate (64 KB/s to 100 MB/s) to saturated\n"
                        "shapers on the real clock; prints the rate error and the shaper thread's tick jitter.\n");
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int shaperCount = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    std::printf("%d s per rate, %d saturated shapers, offered 1.25 x rate\n", seconds, shaperCount);
    std::printf("%12s %11s %11s | burst interval ms: %6s %6s %6s %6s | off the 5 ms grid ms: %6s %6s %6s\n",
                "rate B/s", "worst err", "mean err", "mean", "p50", "p99", "max", "p50", "p99", "max");
    for (uint32_t rate : {64000u, 1000000u, 10000000u, 100000000u}) {
        const Result r = run(rate, seconds, shaperCount);
        double sum = 0;
        std::vector<double> off;
        for (double t : r.ticks) {
            sum += t;
            // A burst interval with no release in between spans several
            // ticks: its distance from the nearest whole tick is the jitter.
            off.push_back(std::fabs(t - 5.0 * std::max(1.0, std::round(t / 5.0))));
        }
        const double mean = r.ticks.empty() ? 0 : sum / double(r.ticks.size());
        std::printf("%12u %+10.3f%% %+10.3f%% | %25.3f %6.3f %6.3f %6.3f | %28.3f %6.3f %6.3f   (%zu bursts)\n",
                    rate, r.rateError * 100, r.meanError * 100, mean, percentile(r.ticks, 0.5),
                    percentile(r.ticks, 0.99), percentile(r.ticks, 1.0), percentile(off, 0.5),
                    percentile(off, 0.99), percentile(off, 1.0), r.ticks.size());
    }
    return 0;
}
