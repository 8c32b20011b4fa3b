// winmsg-peer: registers a window name and writes one line per message it
// receives. Plays the companion programs (the lockdown-terminal program, the
// café programs) in tests and by hand.

#include "kv/program_info.h"
#include "escape.h"

#include "kv/winmsg.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Written only by onSignal and read by the main loop before each wait; being volatile sig_atomic_t
// lets the handler's store be seen by the loop.
volatile sig_atomic_t g_stop = 0;

// Installed for SIGTERM and SIGINT; it only raises the flag, and the loop ends at its next check.
void onSignal(int)
{
    g_stop = 1;
}

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: winmsg-peer [options] NAME\n"
                 "Registers the window NAME and writes one line per received message:\n"
                 "  <sender> TAB <number> TAB <data with \\r \\n \\0 \\xHH escapes>\n"
                 "Runs until SIGTERM or SIGINT.\n"
                 "  --dir FOLDER    runtime folder of the endpoints (default: $KV_WINMSG_DIR,\n"
                 "                  then $XDG_RUNTIME_DIR/kv-winmsg)\n"
                 "  --log FILE      append the lines to FILE instead of standard output\n"
                 "  --count N       end after N messages\n"
                 "  --no-accept     listen but never take a message (a hung program)\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "winmsg-peer",
                                  "usage: winmsg-peer [options] NAME\n"))
        return 0;
    std::string name, logFile;
    // A negative count means no limit. `--count 0`, or a value strtol cannot read (which gives 0),
    // ends the loop before the first message.
    long count = -1;
    bool noAccept = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the argument after an option and advances i past it, so it is not read again as
        // the window name; a missing value prints usage and exits with status 1.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(stderr);
                std::exit(1);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--dir") {
            kv::winmsg::setRuntimeFolder(value());
        } else if (arg == "--log") {
            logFile = value();
        } else if (arg == "--count") {
            count = std::strtol(value().c_str(), nullptr, 10);
        } else if (arg == "--no-accept") {
            noAccept = true;
        } else if (!arg.empty() && arg[0] == '-') {
            usage(stderr);
            return 1;
        } else {
            // Each bare argument replaces the previous one, so the last one given names the
            // window.
            name = arg;
        }
    }
    if (name.empty()) {
        usage(stderr);
        return 1;
    }

    // Zeroed first, so no flags are set and no extra signals are masked while the handler runs.
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    FILE* out = stdout;
    if (!logFile.empty()) {
        // Append mode keeps lines from earlier runs in the same file.
        out = std::fopen(logFile.c_str(), "a");
        if (!out) {
            std::fprintf(stderr, "winmsg-peer: cannot open %s: %s\n", logFile.c_str(), std::strerror(errno));
            return 1;
        }
    }

    kv::winmsg::Endpoint endpoint;
    if (!endpoint.open(name)) {
        std::fprintf(stderr, "winmsg-peer: %s\n", endpoint.error().c_str());
        return 1;
    }
    long received = 0;
    // Received stays 0 under `--no-accept`, so only a signal ends that mode unless the count is 0.
    while (!g_stop && (count < 0 || received < count)) {
        if (noAccept) {
            // Sleeps until a caught signal sets g_stop; the endpoint stays open but nothing is
            // ever taken from it.
            pause();
            continue;
        }
        endpoint.waitAndDispatch(std::chrono::milliseconds(500), [&](const kv::winmsg::Message& m) {
            // Sender and data are both escaped, so tabs, line breaks or NULs inside them cannot
            // split the tab-separated line.
            std::fprintf(out, "%s\t%llu\t%s\n", winmsgtool::escape(m.sender).c_str(),
                         static_cast<unsigned long long>(m.number), winmsgtool::escape(m.data).c_str());
            // Flushed after every message, so a reader polling the log file sees each line as soon
            // as it is handled.
            std::fflush(out);
            ++received;
        });
    }
    endpoint.close();
    if (out != stdout)
        std::fclose(out);
    return 0;
}
