// cctalk-sim: a ccTalk coin acceptor and bill validator on a pseudo-terminal,
// driven by commands on standard input or a Unix control socket.

#include "kv/program_info.h"
#include "ccsim/pty_sim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Printed by --help and returned by the help command. handleLines appends one more newline to it,
// as to every answer.
const char kUsage[] = R"(Usage: cctalk-sim [options]

Simulates a ccTalk coin acceptor (simple checksum, address 2, euro coins
0.05 to 2.00 on channels 1-6) and a bill validator (CRC-16, address 40, euro
notes 5 to 50 on channels 1-4, escrow) on one pseudo-terminal. On start it
prints the line "pty: <path>"; open that path as the terminal's serial port.
It runs until "quit", end of input with no control socket, or SIGTERM.

Options:
  --echo              the line echoes every byte the host sends
  --echo-chunk N      send the echo in pieces of N bytes
  --coin-address N    address of the coin acceptor (default 2)
  --bill-address N    address of the bill validator (default 40)
  --no-coin           no coin acceptor on the line
  --no-bill           no bill validator on the line
  --control PATH      also take commands on a Unix stream socket at PATH
  --link PATH         make PATH a symbolic link to the pty
  --log FILE          write the timestamped frame log to FILE ("-": stderr)
  --help              show this text

Commands (one per line, on standard input or the control socket; each is
answered with "ok" or "error: ..."):
  coin N              insert a coin into channel N (1-16)
  bill N              insert a note into channel N; it waits in escrow until
                      the host stacks (or returns) it
  bill-direct N       insert a note that is stacked at once
  coin-error B        buffer coin acceptor error code B (event 0,B)
  bill-status B       buffer bill validator status code B (event 0,B)
  event coin|bill A B buffer a raw event pair
  reset coin|bill     event counter back to 0 (as after a device reset)
  counter coin|bill N set the event counter to N
  echo on|off [N]     switch the line echo (in pieces of N bytes)
  fault KIND [COUNT [coin|bill [PARAM]]]
                      spoil the next COUNT replies (-1: all): bad-check,
                      garble, drop, split, late, garbage, wrong-source, nak,
                      silence, stray (a valid frame for another address
                      before the reply); PARAM: ms for split and late
  clear-faults        remove every fault
  hangup              hang the line up (the host's port fails)
  status              show masks, master inhibit, counters, escrow, rate
  quit                end the simulator

Example:
  cctalk-sim --link /tmp/cctalk0 --control /tmp/cctalk0.ctl &
  echo "coin 6" | socat - UNIX-CONNECT:/tmp/cctalk0.ctl     # a 2.00 coin
  echo "bill 1" | socat - UNIX-CONNECT:/tmp/cctalk0.ctl     # a 5.00 note
)";

// Set by onSignal on SIGTERM or SIGINT. The main loop checks it at least every 200 ms (the poll
// timeout), then shuts down and removes the link and socket files.
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// gLogMutex serialises writes to gLog. gLog stays null when --log is not given, so the log
// callback then writes nothing.
std::mutex gLogMutex;
FILE* gLog = nullptr;

// Formats bytes as decimal values separated by commas: {2, 0, 1, 254} gives "2,0,1,254". An empty
// input gives an empty string.
std::string hex(const ccsim::Bytes& bytes)
{
    std::string s;
    char b[8];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%s%u", s.empty() ? "" : ",", v);
        s += b;
    }
    return s;
}

// Accepts only a whole base-10 number in lo..hi inclusive, and leaves out unchanged on failure.
// Trailing characters, an empty string and overflow (errno set by strtol) all fail, so "12x" and
// "" are refused. " 12" passes, because strtol skips leading blanks.
bool parseInt(const std::string& s, long lo, long hi, long& out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || errno || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Runs one command line against the shared PtySim and returns the answer text. The main loop reads
// quit after each poll round to end the program.
struct Session {
    ccsim::PtySim& sim;
    bool quit = false;

    // Splits the line on whitespace. A command whose arguments fail their checks falls through to
    // the final unknown-command error, so "coin 17" answers "error: unknown command". A blank line
    // returns an empty string, and handleLines sends nothing for it.
    std::string run(const std::string& line)
    {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string t; in >> t;)
            w.push_back(t);
        if (w.empty())
            return "";
        const std::string& cmd = w[0];
        long a = 0, b = 0;
        // Maps "coin" or "bill" to the matching device inside the locked Simulator. A null result
        // lets each command answer "error: coin or bill".
        auto device = [&](const std::string& name, ccsim::Simulator& s) -> ccsim::Device* {
            if (name == "coin")
                return &s.coin();
            if (name == "bill")
                return &s.bill();
            return nullptr;
        };
        // insertCoin and insertBill report whether the device took the item. A refusal other than
        // a busy escrow still buffers a reject or inhibit event, so "ok refused" is not an error.
        // Only "bill" uses escrow.
        if ((cmd == "coin" || cmd == "bill" || cmd == "bill-direct") && w.size() == 2 && parseInt(w[1], 1, 16, a)) {
            const bool accepted = sim.with([&](ccsim::Simulator& s) {
                return cmd == "coin" ? s.insertCoin(static_cast<int>(a)) : s.insertBill(static_cast<int>(a), cmd == "bill");
            });
            return accepted ? "ok accepted" : "ok refused";
        }
        // Buffers the pair (0, B). The host receives it in its next buffered-credit or
        // buffered-event poll.
        if ((cmd == "coin-error" || cmd == "bill-status") && w.size() == 2 && parseInt(w[1], 0, 255, b)) {
            sim.with([&](ccsim::Simulator& s) {
                ccsim::Simulator::pushEvent(cmd == "coin-error" ? s.coin() : s.bill(), 0, static_cast<uint8_t>(b));
            });
            return "ok";
        }
        if (cmd == "event" && w.size() == 4 && parseInt(w[2], 0, 255, a) && parseInt(w[3], 0, 255, b)) {
            return sim.with([&](ccsim::Simulator& s) -> std::string {
                ccsim::Device* d = device(w[1], s);
                if (!d)
                    return "error: coin or bill";
                ccsim::Simulator::pushEvent(*d, static_cast<uint8_t>(a), static_cast<uint8_t>(b));
                return "ok";
            });
        }
        if (cmd == "reset" && w.size() == 2) {
            return sim.with([&](ccsim::Simulator& s) -> std::string {
                ccsim::Device* d = device(w[1], s);
                if (!d)
                    return "error: coin or bill";
                ccsim::Simulator::resetCounter(*d);
                return "ok";
            });
        }
        // Writes the counter directly and leaves the buffered events alone, unlike reset.
        if (cmd == "counter" && w.size() == 3 && parseInt(w[2], 0, 255, a)) {
            return sim.with([&](ccsim::Simulator& s) -> std::string {
                ccsim::Device* d = device(w[1], s);
                if (!d)
                    return "error: coin or bill";
                d->counter = static_cast<uint8_t>(a);
                return "ok";
            });
        }
        // With no N, a stays 0, and fromHost treats chunk 0 as echoing each read in one piece.
        if (cmd == "echo" && (w.size() == 2 || w.size() == 3) && (w[1] == "on" || w[1] == "off")) {
            if (w.size() == 3 && !parseInt(w[2], 0, 255, a))
                return "error: chunk size";
            sim.with([&](ccsim::Simulator& s) { s.setEcho(w[1] == "on", static_cast<std::size_t>(a)); });
            return "ok";
        }
        // COUNT defaults to 1. With -1 the fault is never used up, because takeFault counts down
        // only positive values. A count of 0 is dropped by injectFault. PARAM is read only when
        // the device word is also given.
        if (cmd == "fault" && w.size() >= 2 && w.size() <= 5) {
            ccsim::Fault f;
            if (!ccsim::parseFault(w[1], f))
                return "error: unknown fault";
            long count = 1, param = 0;
            if (w.size() >= 3 && !parseInt(w[2], -1, 1000000, count))
                return "error: count";
            if (w.size() == 5 && !parseInt(w[4], 0, 1000000, param))
                return "error: param";
            return sim.with([&](ccsim::Simulator& s) -> std::string {
                // -1 means the fault applies to whichever device replies first. Otherwise it is
                // tied to the chosen device's current address.
                int address = -1;
                if (w.size() >= 4) {
                    ccsim::Device* d = device(w[3], s);
                    if (!d)
                        return "error: coin or bill";
                    address = d->address;
                }
                s.injectFault(f, static_cast<int>(count), address, static_cast<int>(param));
                return "ok";
            });
        }
        if (cmd == "clear-faults") {
            sim.with([](ccsim::Simulator& s) { s.clearFaults(); });
            return "ok";
        }
        // hangUp returns once the carrier thread has closed the pty master, so "ok" is sent after
        // the line is already down.
        if (cmd == "hangup") {
            sim.hangUp();
            return "ok";
        }
        if (cmd == "status") {
            // The line rate is read before taking the simulator lock and printed as the in/out
            // pair.
            const auto [in, out] = sim.lineRate();
            return sim.with([&](ccsim::Simulator& s) {
                char buf[512];
                std::snprintf(buf, sizeof buf,
                              "ok coin: address %u mask 0x%04x master %s counter %u; "
                              "bill: address %u mask 0x%04x master %s counter %u escrow %d; echo %s; rate %d/%d",
                              s.coin().address, s.coin().inhibitMask, s.coin().masterEnabled ? "on" : "off",
                              s.coin().counter, s.bill().address, s.bill().inhibitMask,
                              s.bill().masterEnabled ? "on" : "off", s.bill().counter, s.bill().escrowChannel,
                              s.echo() ? "on" : "off", in, out);
                return std::string(buf);
            });
        }
        if (cmd == "quit") {
            quit = true;
            return "ok";
        }
        // kUsage already ends in a newline, so this answer ends with an empty line once
        // handleLines appends its own.
        if (cmd == "help")
            return kUsage;
        return "error: unknown command (try help)";
    }
};

} // namespace

// Parses options, configures the simulator and publishes the pty path. It then serves commands
// from standard input and control clients until quit, a signal, or no input source remains.
int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "cctalk-sim",
                                  kUsage))
        return 0;
    bool echo = false, noCoin = false, noBill = false;
    long echoChunk = 0, coinAddress = 2, billAddress = 40;
    std::string control, link, logFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // value takes the next argument, advancing i so the loop skips it. It exits with status 2
        // if the option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "cctalk-sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            out = argv[++i];
        };
        auto number = [&](long lo, long hi, long& out) {
            std::string v;
            value(v);
            if (!parseInt(v, lo, hi, out)) {
                std::fprintf(stderr, "cctalk-sim: bad value for %s\n", a.c_str());
                std::exit(2);
            }
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--echo") {
            echo = true;
        } else if (a == "--echo-chunk") {
            number(1, 255, echoChunk);
        } else if (a == "--coin-address") {
            // Addresses 0 and 1 are refused: handleFrame treats destination 0 as a broadcast, and
            // replies go to address 1, the host.
            number(2, 255, coinAddress);
        } else if (a == "--bill-address") {
            number(2, 255, billAddress);
        } else if (a == "--no-coin") {
            noCoin = true;
        } else if (a == "--no-bill") {
            noBill = true;
        } else if (a == "--control") {
            value(control);
        } else if (a == "--link") {
            value(link);
        } else if (a == "--log") {
            value(logFile);
        } else {
            std::fprintf(stderr, "cctalk-sim: unknown option %s (try --help)\n", a.c_str());
            return 2;
        }
    }
    // A shared address would make both devices answer the same frames. The check is skipped when
    // either device is absent.
    if (!noCoin && !noBill && coinAddress == billAddress) {
        std::fprintf(stderr, "cctalk-sim: the two devices need different addresses\n");
        return 2;
    }

    // "-" sends the log to stderr. A file is opened for appending, so logs from earlier runs are
    // kept.
    if (logFile == "-")
        gLog = stderr;
    else if (!logFile.empty() && !(gLog = std::fopen(logFile.c_str(), "a"))) {
        std::fprintf(stderr, "cctalk-sim: cannot open %s: %s\n", logFile.c_str(), std::strerror(errno));
        return 1;
    }

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // With SIGPIPE ignored, a write to a control client that has disconnected fails with an error,
    // which handleLines ignores, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        // Prints each frame as milliseconds since the simulator started, a direction tag and the
        // bytes; e.us 1234567 prints as 1234.567. Each line is flushed at once so the log can be
        // followed live.
        ccsim::PtySim sim([](const ccsim::Simulator::LogEntry& e) {
            std::lock_guard<std::mutex> lock(gLogMutex);
            if (gLog) {
                std::fprintf(gLog, "%12.3f %s %s\n", static_cast<double>(e.us) / 1000.0,
                             e.fromHost ? "host>" : "<dev ", hex(e.bytes).c_str());
                std::fflush(gLog);
            }
        });
        // Applied before the pty path is printed, so a host that opens the line after seeing that
        // path finds the configured addresses and echo.
        sim.with([&](ccsim::Simulator& s) {
            s.setEcho(echo, static_cast<std::size_t>(echoChunk));
            s.coin().address = static_cast<uint8_t>(coinAddress);
            s.bill().address = static_cast<uint8_t>(billAddress);
            s.coin().present = !noCoin;
            s.bill().present = !noBill;
        });

        // Any existing file at PATH is removed first, since symlink fails when the name already
        // exists.
        if (!link.empty()) {
            ::unlink(link.c_str());
            if (::symlink(sim.path().c_str(), link.c_str()) != 0) {
                std::fprintf(stderr, "cctalk-sim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
                return 1;
            }
        }
        int listenFd = -1;
        if (!control.empty()) {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // sun_path needs room for the terminating NUL that strcpy copies, so a path of exactly
            // sizeof sun_path characters is refused too.
            if (control.size() >= sizeof addr.sun_path) {
                std::fprintf(stderr, "cctalk-sim: control path too long\n");
                return 1;
            }
            // The stale socket file from an earlier run is removed next, since bind fails on an
            // existing name.
            std::strcpy(addr.sun_path, control.c_str());
            ::unlink(control.c_str());
            listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const mode_t old = ::umask(077); // the socket is for this user only
            const bool ok = listenFd >= 0 && ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
                && ::listen(listenFd, 4) == 0;
            ::umask(old);
            if (!ok) {
                std::fprintf(stderr, "cctalk-sim: cannot listen on %s: %s\n", control.c_str(), std::strerror(errno));
                return 1;
            }
        }
        // Printed and flushed only after the link and control socket exist, so a script that waits
        // for this line can use both at once.
        std::printf("pty: %s\n", sim.path().c_str());
        std::fflush(stdout);

        Session session{sim};
        // Each control connection keeps its own partial-line buffer, so a command split across
        // reads is joined before it runs.
        struct Client {
            int fd;
            std::string buf;
        };
        std::vector<Client> clients;
        std::string stdinBuf;
        bool stdinOpen = true;
        // Runs every complete line in buf and leaves an unterminated tail for the next read. A
        // trailing CR is dropped so CRLF clients work. Answers go to outFd, which is stdout for
        // stdin commands and the client socket otherwise; a failed write is ignored.
        auto handleLines = [&](std::string& buf, int outFd) {
            std::size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::string answer = session.run(line);
                if (answer.empty())
                    continue;
                answer += '\n';
                if (::write(outFd, answer.data(), answer.size()) < 0) {
                    // the asker went away; nothing to tell
                }
            }
        };
        // If quit arrives mid-buffer, the lines after it in that same buffer still run before the
        // loop ends.
        while (!gStop && !session.quit) {
            // Without a control socket, end of standard input ends the program. With one, the
            // program keeps serving clients.
            if (!stdinOpen && listenFd < 0)
                break;
            // The pollfd array is rebuilt each round in a fixed order: stdin if open, the listener
            // if any, then clients in vector order. k walks it in the same order below.
            std::vector<pollfd> fds;
            if (stdinOpen)
                fds.push_back({0, POLLIN, 0});
            if (listenFd >= 0)
                fds.push_back({listenFd, POLLIN, 0});
            for (const auto& c : clients)
                fds.push_back({c.fd, POLLIN, 0});
            // A timeout, or a poll interrupted by SIGINT or SIGTERM, just loops back to check
            // gStop and quit.
            if (::poll(fds.data(), fds.size(), 200) <= 0)
                continue;
            std::size_t k = 0;
            char buf[1024];
            if (stdinOpen) {
                // Any revents on stdin, POLLHUP included, leads to a read. A result of 0 or an
                // error marks stdin closed, and an unterminated last line is not run.
                if (fds[k].revents) {
                    const ssize_t n = ::read(0, buf, sizeof buf);
                    if (n <= 0)
                        stdinOpen = false;
                    else {
                        stdinBuf.append(buf, static_cast<std::size_t>(n));
                        handleLines(stdinBuf, 1);
                    }
                }
                ++k;
            }
            if (listenFd >= 0) {
                if (fds[k].revents & POLLIN) {
                    // A client accepted here is appended after the fds entries were built. So the
                    // client loop below reaches only clients that existed at poll time, and i
                    // stays aligned with k.
                    const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0)
                        clients.push_back({c, {}});
                }
                ++k;
            }
            for (std::size_t i = 0; k < fds.size(); ++k, ++i) {
                if (!fds[k].revents)
                    continue;
                const ssize_t n = ::read(clients[i].fd, buf, sizeof buf);
                // A closed client is marked with fd -1 rather than removed, so clients[i] still
                // matches fds[k] for the rest of the loop. erase_if drops the marked clients
                // afterwards.
                if (n <= 0) {
                    ::close(clients[i].fd);
                    clients[i].fd = -1;
                } else {
                    clients[i].buf.append(buf, static_cast<std::size_t>(n));
                    handleLines(clients[i].buf, clients[i].fd);
                }
            }
            std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
        }
        for (const auto& c : clients)
            ::close(c.fd);
        // The control socket file and the link are removed on every normal exit from the loop.
        if (listenFd >= 0) {
            ::close(listenFd);
            ::unlink(control.c_str());
        }
        if (!link.empty())
            ::unlink(link.c_str());
    } catch (const std::exception& e) {
        // Reports exceptions such as the PtySim constructor failing to open the pseudo-terminal,
        // and exits with status 1.
        std::fprintf(stderr, "cctalk-sim: %s\n", e.what());
        return 1;
    }
    if (gLog && gLog != stderr)
        std::fclose(gLog);
    return 0;
}
