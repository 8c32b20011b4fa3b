// The library's exports: Monitoring, GetNetInf and StopMonitoring.

#include "cups_monitor.h"
#include "dellisor/print_job_info.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <set>

#define DELLISOR_EXPORT __attribute__((visibility("default")))

namespace {

std::atomic<GetJobFunction> g_getJob{nullptr};

std::mutex g_runningMutex;
std::set<dellisor::CupsMonitor*> g_running;

// The host's callback, looked up once in the program that loaded us.
GetJobFunction hostCallback()
{
    GetJobFunction f = g_getJob.load();
    if (f)
        return f;
    void* self = dlopen(nullptr, RTLD_NOW);
    if (!self)
        return nullptr;
    f = reinterpret_cast<GetJobFunction>(dlsym(self, "GetJob_"));
    dlclose(self);
    if (f)
        g_getJob.store(f);
    return f;
}

} // namespace

DELLISOR_EXPORT int Monitoring(int mode)
{
    try {
        // An unknown mode or a host without GetJob_ ends here, before any job
        // is held: held jobs would wait for a host that never hears of them.
        if (mode != 0 && mode != 1)
            return 0;
        GetJobFunction callback = hostCallback();
        if (!callback)
            return 0;

        dellisor::CupsMonitor::Options options;
        options.mode = mode;
        dellisor::CupsMonitor monitor(options,
                                      [callback](int32_t code, intptr_t printer,
                                                 const char* name, PrintJobInfo& job) {
                                          callback(code, printer, name, &job);
                                      });
        {
            std::lock_guard<std::mutex> lock(g_runningMutex);
            g_running.insert(&monitor);
        }
        int result = 0;
        try {
            result = monitor.run();
        } catch (...) {
            result = 0;
        }
        std::lock_guard<std::mutex> lock(g_runningMutex);
        g_running.erase(&monitor);
        return result;
    } catch (...) {
        return 0;
    }
}

DELLISOR_EXPORT void GetNetInf(char*, char*, char*)
{
}

DELLISOR_EXPORT int StopMonitoring()
{
    std::lock_guard<std::mutex> lock(g_runningMutex);
    for (dellisor::CupsMonitor* m : g_running)
        m->stop();
    return static_cast<int>(g_running.size());
}
