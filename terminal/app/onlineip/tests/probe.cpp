// online-ip-probe: runs the network watcher with the system's resolver and
// prints, one line each, flushed:
//   host <start-ms> <addresses...>     a look-up of the host name began
//   interfaces <start-ms> <addresses...>  the interfaces were asked
//   ip <ms> <address>                  the watcher's address changed
//   on|off <ms> <address>              OnChanged: the online state flipped
// Times are CLOCK_MONOTONIC milliseconds, the clock of every process here.
//
// --etc DIR and --hostname NAME (root): first moves into mount and host-name
// namespaces of its own, puts DIR in place of /etc (DIR needs hosts,
// nsswitch.conf and host.conf) and takes NAME as the host name, so a test
// controls what the host name resolves to. --interval MS sets
// DispatchInterval (default 1000).

#include "kv/program_info.h"
#include "kiostar/online_ip.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::mutex g_out;

void line(const char* kind, long long ms, const QStringList& values)
{
    std::lock_guard lock(g_out);
    std::printf("%s %lld", kind, ms);
    for (const QString& v : values)
        std::printf(" %s", v.toLatin1().constData());
    std::printf("\n");
    std::fflush(stdout);
}

// The system's resolver, with every question printed.
class PrintingSource : public kiostar::AddressSource {
public:
    QStringList HostAddresses() override
    {
        const long long start = nowMs();
        QStringList a = system_->HostAddresses();
        line("host", start, a);
        return a;
    }
    QStringList InterfaceAddresses() override
    {
        const long long start = nowMs();
        QStringList a = system_->InterfaceAddresses();
        line("interfaces", start, a);
        return a;
    }

private:
    std::shared_ptr<kiostar::AddressSource> system_ = kiostar::SystemAddressSource();
};

bool isolate(const std::string& etc, const std::string& hostname)
{
    if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
        std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
        return false;
    }
    // Nothing mounted here may reach the other namespaces.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "mount --make-rprivate /: %s\n", std::strerror(errno));
        return false;
    }
    if (!etc.empty() && ::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "mount --bind %s /etc: %s\n", etc.c_str(), std::strerror(errno));
        return false;
    }
    if (!hostname.empty() && ::sethostname(hostname.data(), hostname.size()) != 0) {
        std::fprintf(stderr, "sethostname: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "online-ip-probe",
                                  "usage: online-ip-probe [--etc DIR] [--hostname NAME] [--interval MS]\n"
    "Runs the network watcher and prints its look-ups and changes, one line each.\n"))
        return 0;
    std::string etc, hostname;
    unsigned long interval = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--etc")
            etc = argv[i + 1];
        else if (option == "--hostname")
            hostname = argv[i + 1];
        else if (option == "--interval")
            interval = std::stoul(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    // Before any thread exists: a process with threads cannot leave its
    // mount namespace.
    if ((!etc.empty() || !hostname.empty()) && !isolate(etc, hostname))
        return 1;

    QCoreApplication app(argc, argv);
    kiostar::TOnlineIP watcher(nullptr, std::make_shared<PrintingSource>());
    watcher.OnChanged = [&](QObject*) { line(watcher.Online() ? "on" : "off", nowMs(), {watcher.IP()}); };
    QObject::connect(&watcher, &kiostar::TOnlineIP::addressChanged,
                     [](const QString& ip) { line("ip", nowMs(), {ip}); });
    watcher.SetDispatchInterval(static_cast<uint32_t>(interval));
    line("ready", nowMs(), {});
    return app.exec();
}
