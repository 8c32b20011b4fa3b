// Writing a large payload item: throughput, and the anonymous memory the
// write adds (the item is written from the mapped program file, so this
// stays far below the item's size).

#include "kv/program_info.h"
#include "installer/payload.h"
#include "installer/resource_export.h"

#include "kv/atomic_file.h"

#include <benchmark/benchmark.h>

#include <QFile>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

using namespace installer;

namespace {

// Reads the process's anonymous resident memory, in kB, from the RssAnon line; 0 when the line is
// absent.
long anonKb()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "RssAnon:") {
            status >> value;
            return value;
        }
        // Skips the rest of a line whose key did not match, so the next read starts at the next
        // key.
        status.ignore(4096, '\n');
    }
    return 0;
}

void BM_ExecuteLargeItem(benchmark::State& state)
{
    // mkdtemp replaces the trailing Xs in place, giving each run its own folder.
    char tmpl[] = "/tmp/kv-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    // The argument is in MiB: Arg(32) gives 32 << 20 = 33554432 bytes.
    const size_t size = size_t(state.range(0)) << 20;
    {
        std::string bytes(size, '\0');
        // A fixed seed writes the same bytes on every run; a tail shorter than 8 bytes would stay
        // zero.
        std::mt19937_64 rng(1);
        for (size_t i = 0; i + 8 <= size; i += 8) {
            const uint64_t v = rng();
            std::memcpy(&bytes[i], &v, 8);
        }
        kv::writeFileAtomic(dir + "/item", bytes);
        std::string program;
        // Any small executable serves as the program the payload is packed into.
        kv::readFile("/bin/true", program);
        kv::writeFileAtomic(dir + "/prog", program, 0755);
    }
    const QString packed = packPayload(QString::fromStdString(dir + "/prog"),
                                       {{"EXECUTABLE", "FILE1", 1033, QString::fromStdString(dir + "/item")}});
    ::unlink((dir + "/item").c_str());
    // packPayload returns an error text, empty on success.
    if (!packed.isEmpty()) {
        state.SkipWithError(qPrintable(packed));
        return;
    }

    // The item's own file is already deleted, so every byte written comes from the packed program.
    TResourceExport res(nullptr, Payload::open(QString::fromStdString(dir + "/prog")));
    res.setResourceCategory("EXECUTABLE");
    res.setResourceName("FILE1");
    res.setExportFileName(QString::fromStdString(dir + "/out"));
    res.setOverwrite(true);
    long growth = 0;
    for (auto _ : state) {
        const long before = anonKb();
        if (res.Execute() != 0)
            state.SkipWithError("Execute failed");
        // Keeps the largest growth of any single iteration, not a sum.
        growth = std::max(growth, anonKb() - before);
    }
    // Throughput counts the item's full size for each iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["anon_growth_kb"] = double(growth);
    ::unlink((dir + "/out").c_str());
    ::unlink((dir + "/prog").c_str());
    ::rmdir(dir.c_str());
}

} // namespace

BENCHMARK(BM_ExecuteLargeItem)->Arg(32)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "installer_bench",
                                  "usage: installer_bench [benchmark options]\n"
    "Writing a large payload item: throughput and added memory (Google Benchmark).\n"))
        return 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
