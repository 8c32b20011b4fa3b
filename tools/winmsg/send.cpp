// winmsg-send: sends one window message and says what became of it.

#include "kv/program_info.h"
#include "escape.h"

#include "kv/winmsg.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: winmsg-send [options] NAME TEXT\n"
                 "       winmsg-send [options] --exists NAME\n"
                 "Sends TEXT to the window NAME and prints the result. Exit status:\n"
                 "  0 Delivered, 2 NoWindow, 3 Busy, 4 Timeout, 5 PeerRejected, 1 otherwise.\n"
                 "With --exists: 0 when the window exists, 2 when not.\n"
                 "  --dir FOLDER      runtime folder of the endpoints\n"
                 "  --from NAME       our own window name (default: winmsg-send)\n"
                 "  --number N        number carried along (default 0)\n"
                 "  --escapes         TEXT holds \\r \\n \\t \\\\ \\0 \\xHH escapes\n"
                 "  --nul             append a NUL byte, as Windows programs do\n"
                 "  --timeout-ms N    wait for the receipt (default 100)\n");
}

// Turns the result into the exit status listed in usage.
int exitCode(kv::winmsg::SendResult result)
{
    using kv::winmsg::SendResult;
    switch (result) {
    case SendResult::Delivered: return 0;
    case SendResult::NoWindow: return 2;
    case SendResult::Busy: return 3;
    case SendResult::Timeout: return 4;
    case SendResult::PeerRejected: return 5;
    case SendResult::Failed: return 1;
    }
    // Reached only for a value that matches none of the cases above.
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "winmsg-send",
                                  "usage: winmsg-send [options] NAME TEXT\n"))
        return 0;
    kv::winmsg::SendOptions options;
    // Set before parsing, so `--from` overrides it.
    options.sender = "winmsg-send";
    bool escapes = false, nul = false, exists = false;
    std::string positional[2];
    int positionals = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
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
        } else if (arg == "--from") {
            options.sender = value();
        } else if (arg == "--number") {
            // No error check: text strtoull cannot read gives number 0.
            options.number = std::strtoull(value().c_str(), nullptr, 10);
        } else if (arg == "--escapes") {
            escapes = true;
        } else if (arg == "--nul") {
            nul = true;
        } else if (arg == "--exists") {
            exists = true;
        } else if (arg == "--timeout-ms") {
            options.timeout = std::chrono::milliseconds(std::strtol(value().c_str(), nullptr, 10));
        } else if (positionals < 2) {
            positional[positionals++] = arg;
        } else {
            usage(stderr);
            return 1;
        }
    }
    // With `--exists` exactly one positional (the name) is allowed; no message is sent, and the
    // status is 0 or 2.
    if (exists) {
        if (positionals != 1) {
            usage(stderr);
            return 1;
        }
        bool there = kv::winmsg::windowExists(positional[0]);
        std::printf("%s\n", there ? "exists" : "absent");
        return there ? 0 : 2;
    }
    if (positionals != 2) {
        usage(stderr);
        return 1;
    }
    // With `--escapes` the argument `A\r\nB`, written with literal backslashes, becomes the four
    // bytes A, CR, LF, B; without it the backslashes are sent as typed.
    std::string text = escapes ? winmsgtool::unescape(positional[1]) : positional[1];
    // Appended after any unescaping, so `--nul` adds the byte whether or not `--escapes` is given.
    if (nul)
        text.push_back('\0');
    kv::winmsg::SendResult result = kv::winmsg::send(positional[0], text, options);
    // Prints the result's name, for example "Delivered", and then exits with the matching status.
    std::printf("%s\n", kv::winmsg::toString(result));
    return exitCode(result);
}
