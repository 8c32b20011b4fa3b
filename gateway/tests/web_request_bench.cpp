// Cost of one authorised client's HTTP GET through the decision (request checks
// included) with restricted lists of different sizes.
//
//   quorlen_web_request_bench                 Google Benchmark run
//
// BM_Get/N: N restricted texts, none of which occurs in the requests (every
// text has to be ruled out); BM_GetRestricted/N: the request holds the last
// text added; BM_GetSelfOverlappingText: the worst case of a matcher that
// starts again at every position. Ten extensions and ten custom pages are
// listed throughout.

#include "kv/program_info.h"
#include "engine.h"
#include "frames.h"
#include "memory_layer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>

using namespace quorlen;

namespace {

const uint32_t kClient = qt::ip("10.1.0.50");

std::string word(std::mt19937& rng, size_t minLength, size_t maxLength)
{
    std::uniform_int_distribution<size_t> length(minLength, maxLength);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string w(length(rng), 'a');
    for (char& c : w)
        c = char(letter(rng));
    return w;
}

std::vector<uint8_t> getFrame(const std::string& url, const std::string& host)
{
    qt::FrameFields s;
    s.src = kClient;
    s.dst = qt::ip("93.184.216.34");
    s.dstPort = 80;
    s.payloadText = "GET " + url + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
                    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                    "Accept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n"
                    "Connection: keep-alive\r\n\r\n";
    return qt::buildFrame(s);
}

struct Bench {
    MemoryPacketLayer layer;
    Engine* engine = nullptr;
    std::vector<std::vector<uint8_t>> requests;
    PacketBuffer buffer;
    std::string lastText;
    /// Heap taken by the restricted list and its matcher (with the request
    /// frames, a few kB).
    double restrictedHeapKb = 0;

    explicit Bench(int restrictedTexts)
    {
        EngineOptions o;
        o.layer = &layer;
        o.housekeepingPeriod = std::chrono::milliseconds(0);
        engine = openEngine(qt::kGatewayMac.data(), qt::ip("10.1.0.1"),
                            [](const uint8_t*, uint32_t, uint32_t) { return int32_t(0); },
                            [](uint32_t, const char*, const char*) { return int32_t(0); }, o);
        changeUserList(*engine, kClient, 0, 0, true);
        setRestrictedBody(*engine, "HTTP/1.0 403 Forbidden\r\nContent-Length: 9\r\n\r\nno access");
        for (const char* e : {".html", ".htm", ".php", ".asp", ".aspx", ".jsp", ".cgi", ".pl", ".shtml", ".cfm"})
            changeExtList(*engine, e, true);
        std::mt19937 rng(7);
        for (int i = 0; i < 10; ++i)
            changeCustomPageList(*engine, ("promo-" + word(rng, 6, 12)).c_str(),
                                 "HTTP/1.0 200 OK\r\n\r\npromotion", true);
        // Domain names and parts of addresses as an operator lists them: a
        // word with a dash or a top-level domain, 5 to 24 characters.
        const size_t heapBefore = mallinfo2().uordblks;
        for (int i = 0; i < restrictedTexts; ++i) {
            std::string t = word(rng, 4, 14);
            switch (i % 3) {
            case 0: t += ".com"; break;
            case 1: t += "-" + word(rng, 3, 8); break;
            default: t = word(rng, 2, 6) + "." + t; break;
            }
            changeRestrictedList(*engine, t.c_str(), true);
            lastText = t;
        }
        const char* urls[] = {"/", "/index.html", "/news/world/2026/12/14/story-of-the-day.html",
                              "/search?q=weather+tomorrow&hl=en", "/static/js/app.8f3a2c.js",
                              "/images/photos/summer/beach-0042.jpg?size=large", "/api/v2/items/1234567/comments",
                              "/wiki/Main_Page"};
        const char* hosts[] = {"www.wikipedia.org", "news.example.co.uk", "cdn.static-assets.net",
                               "www.weather-service.example"};
        for (size_t i = 0; i < 16; ++i)
            requests.push_back(getFrame(urls[i % 8], hosts[(i / 2) % 4]));
        // After one request: what a matcher builds at its first search counts.
        run(requests[0]);
        restrictedHeapKb = double(mallinfo2().uordblks - heapBefore) / 1024.0;
    }
    ~Bench() { closeEngine(engine); }

    bool run(const std::vector<uint8_t>& f)
    {
        std::memcpy(buffer.frame, f.data(), f.size());
        buffer.length = uint32_t(f.size());
        buffer.direction = kFromWire;
        return filterPacket(*engine, buffer);
    }
};

void BM_Get(benchmark::State& state)
{
    Bench b(int(state.range(0)));
    size_t i = 0, answered = 0;
    for (auto _ : state) {
        b.run(b.requests[i++ % b.requests.size()]);
        answered += b.buffer.direction == kToAdapter;
    }
    state.SetItemsProcessed(int64_t(i));
    state.counters["answered"] = double(answered);
    state.counters["list_heap_kb"] = b.restrictedHeapKb;
}
BENCHMARK(BM_Get)->Arg(0)->Arg(10)->Arg(1000)->Arg(10000);

void BM_GetRestricted(benchmark::State& state)
{
    Bench b(int(state.range(0)));
    const auto request = getFrame("/go/" + b.lastText + "/index.html", "www.example.com");
    size_t i = 0, answered = 0;
    for (auto _ : state) {
        b.run(request);
        ++i;
        answered += b.buffer.direction == kToAdapter;
    }
    state.SetItemsProcessed(int64_t(i));
    state.counters["answered_pct"] = 100.0 * double(answered) / double(i ? i : 1);
}
BENCHMARK(BM_GetRestricted)->Arg(10)->Arg(1000)->Arg(10000);

/// A text that repeats its own beginning and a URL made of that beginning:
/// a matcher that starts again at every position of the URL reads the text's
/// length at each of them.
void BM_GetSelfOverlappingText(benchmark::State& state)
{
    Bench b(int(state.range(0)));
    changeRestrictedList(*b.engine, (std::string(kListTextMax - 1, 'a') + "b").c_str(), true);
    const auto request = getFrame("/" + std::string(1100, 'a'), "www.example.com");
    size_t i = 0, answered = 0;
    for (auto _ : state) {
        b.run(request);
        ++i;
        answered += b.buffer.direction == kToAdapter;
    }
    state.SetItemsProcessed(int64_t(i));
    state.counters["answered"] = double(answered);
}
BENCHMARK(BM_GetSelfOverlappingText)->Arg(10);

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "quorlen_web_request_bench",
                                  "usage: quorlen_web_request_bench [benchmark options]\n"
    "Cost of an authorised client's HTTP GET through the decision (Google Benchmark).\n"))
        return 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
