// quorlen-host: a host program for the gateway engine, for tests. It loads
// Quorlen.dll by its file name with dlopen (from its own folder unless
// --library names another file), resolves the exported functions and runs
// commands, one per line, from a script file or standard input. Every
// command prints one line "ok <result...>" or "error <why>"; the engine's
// callbacks print "access ..." and "url ..." lines as they happen.
//
//   quorlen-host [--library PATH] [SCRIPT]
//
// Commands (addresses dotted, ports and rates decimal, MACs aa:bb:cc:dd:ee:ff,
// texts with \r \n \t \s (blank) and \\ escapes):
//   symbols                          number of exports resolved
//   open MAC GATEWAY                 OpenQuorlen
//   close                            CloseQuorlen
//   interface MAC ADDRESS            SetInterfaceAndIpAddress
//   interval N                       SetActivityInterval
//   restricted-body TEXT             SetRestrictedBody
//   smtp-roaming ADDRESS PORT ON     SetSmtpRoaming
//   blocked-redirect ADDRESS PORT    SetBlockedRedirect
//   mac ADDRESS                      GetMACAddress
//   proxy ON                         EnableProxy
//   proxy-host PORT                  GetProxyRemoteHostByPort
//   traffic ADDRESS                  GetClientTrafficInfo: "ok R TO FROM"
//   in-log-list ADDRESS PORT         IsInLogList
//   in-restricted ADDRESS PORT       IsInRestrictedArea
//   dialup                           GetDialUpList: "ok R COUNT NAME=ADDRESS..."
//   user ADDRESS RATE_TO RATE_FROM ADD   ChangeUserList
//   share EXISTING NEW               AddUserToUser
//   white-ip ADDRESS ADD / remote-white-ip ADDRESS ADD / white-mac MAC ADD
//   log-redirect FROM TO PORT ADD    ChangeLogRedirectList
//   port-rule FROM TO FIRST LAST ADD ChangePortRuleList
//   ext TEXT ADD / restricted TEXT ADD / custom-page PATTERN PAGE ADD
//   nat MAC DNS / nat-dialup NAME DNS / nat-off
//   allow ADDRESS / deny ADDRESS     what the access callback answers for a
//                                    client (default: deny)
//   sleep MS
//   quit

#include "kv/program_info.h"
#include "quorlen/quorlen.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Serialises output. say() is called both from the command loop and from the engine's callbacks,
// and the lock keeps each line whole if those run on different threads.
std::mutex gOut;

void say(const std::string& line)
{
    std::lock_guard lock(gOut);
    // std::endl flushes, so a process reading this output sees every line as soon as it is
    // printed.
    std::cout << line << std::endl;
}

// Every export the host calls, once: the table of pointers and the look-up
// below both come from this list.
#define QH_EXPORTS(X)                                                                   \
    X(OpenQuorlen) X(CloseQuorlen) X(SetInterfaceAndIpAddress)                          \
    X(SetActivityInterval) X(SetRestrictedBody) X(SetSmtpRoaming)                       \
    X(SetBlockedRedirect) X(GetMACAddress) X(EnableProxy)                               \
    X(GetClientTrafficInfo) X(IsInLogList) X(IsInRestrictedArea)                        \
    X(GetProxyRemoteHostByPort) X(GetDialUpList) X(ChangeUserList)                      \
    X(AddUserToUser) X(ChangeWhiteIpList) X(ChangeRemoteWhiteIpList)                    \
    X(ChangeWhiteMacList) X(ChangeLogRedirectList) X(ChangePortRuleList)                \
    X(ChangeExtList) X(ChangeCustomPageList) X(ChangeRestrictedList)                    \
    X(EnableNATOnInterface) X(DisableNAT)

// One function pointer per export, each typed with decltype from the declaration in quorlen.h, so
// every call through it is checked against the header's signature. resolved counts the names dlsym
// found.
struct Api {
#define QH_FN(name) decltype(&::name) name = nullptr;
    QH_EXPORTS(QH_FN)
#undef QH_FN
    int resolved = 0;

    // Looks up every name in QH_EXPORTS and succeeds only if none is missing. Either way, resolved
    // keeps the count for the "symbols" command and the error message.
    bool load(void* lib)
    {
        int missing = 0;
        const auto get = [&](auto& fn, const char* name) {
            // Casts dlsym's void* to the field's own pointer type.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            if (fn)
                ++resolved;
            else
                ++missing;
        };
// #name turns the field's name into the symbol string, so the field and the looked-up export share
// one spelling.
#define QH_GET(name) get(name, #name);
        QH_EXPORTS(QH_GET)
#undef QH_GET
#undef QH_EXPORTS
        return missing == 0;
    }
};

std::mutex gPolicy;
// Clients the access callback allows. It starts empty, so every client is denied until an "allow"
// command adds it.
std::set<uint32_t> gAllowed; // host order

int32_t onAccess(const uint8_t* mac, uint32_t clientH, uint32_t portH)
{
    bool allow;
    {
        std::lock_guard lock(gPolicy);
        allow = gAllowed.count(clientH) != 0;
    }
    char line[128];
    const uint32_t n = htonl(clientH);
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &n, addr, sizeof addr);
    std::snprintf(line, sizeof line, "access %02x:%02x:%02x:%02x:%02x:%02x %s %u -> %d", mac[0],
                  mac[1], mac[2], mac[3], mac[4], mac[5], addr, portH, allow ? 1 : 0);
    say(line);
    return allow ? 1 : 0;
}

// clientN is already in network order and goes straight to inet_ntop. The callback always answers
// 0.
int32_t onUrl(uint32_t clientN, const char* url, const char* host)
{
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &clientN, addr, sizeof addr);
    say(std::string("url ") + addr + " " + url + " " + host);
    return 0;
}

// Thrown by the parsers and the commands; run() turns it into an "error <why>" line.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

uint32_t addressN(const std::string& text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        throw Error("bad address " + text);
    return a.s_addr;
}

std::string addressText(uint32_t n)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &n, buf, sizeof buf);
    return buf;
}

// Decimal only, and every character must be consumed: "12x" consumes 2 of 3 characters and is
// rejected. An out-of-range value throws inside stoul, is caught, and is reported the same way.
unsigned long number(const std::string& text)
{
    size_t used = 0;
    unsigned long v = 0;
    try {
        v = std::stoul(text, &used, 10);
    } catch (...) {
        used = 0;
    }
    // The empty check is needed because an empty text makes stoul throw, so used stays 0, which
    // equals the size.
    if (used != text.size() || text.empty())
        throw Error("bad number " + text);
    return v;
}

// Requires six hexadecimal fields separated by colons, and keeps each field as a byte.
std::array<uint8_t, 6> mac(const std::string& text)
{
    std::array<uint8_t, 6> m{};
    unsigned b[6];
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5]) != 6)
        throw Error("bad MAC " + text);
    for (int i = 0; i < 6; ++i)
        m[size_t(i)] = uint8_t(b[i]);
    return m;
}

// Lines are split at whitespace, so a blank inside a text can only be written as \s. A backslash
// before any other character, including a second backslash, yields that character, and a lone
// backslash at the end is kept. Example: "a\sb\\c" becomes "a b\c".
std::string unescape(const std::string& t)
{
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\\' || i + 1 == t.size()) {
            out += t[i];
            continue;
        }
        switch (t[++i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 's': out += ' '; break;
        default: out += t[i]; break;
        }
    }
    return out;
}

// Holds at most one engine handle, from "open". The destructor closes it if it is still open at
// exit.
class Host {
public:
    explicit Host(Api& api) : api_(api) {}
    ~Host()
    {
        if (engine_)
            api_.CloseQuorlen(engine_);
    }

    /// Runs one command; false on quit.
    bool run(const std::string& line)
    {
        std::istringstream in(line);
        std::vector<std::string> a;
        // Splits the line at whitespace; words produced by >> are never empty, so a[0][0] exists.
        for (std::string w; in >> w;)
            a.push_back(w);
        // Blank lines and lines starting with '#' print nothing at all.
        if (a.empty() || a[0][0] == '#')
            return true;
        try {
            // Each command must get exactly n words after its name.
            const auto need = [&](size_t n) {
                if (a.size() != n + 1)
                    throw Error(a[0] + " takes " + std::to_string(n) + " arguments");
            };
            const std::string& c = a[0];
            if (c == "quit")
                return false;
            if (c == "symbols") {
                ok(api_.resolved);
            } else if (c == "open") {
                need(2);
                // The MAC is parsed before the already-open check, so a bad MAC is reported first.
                // The access and URL callbacks are registered here; "ok 1" means OpenQuorlen
                // returned a handle.
                auto m = mac(a[1]);
                if (engine_)
                    throw Error("already open");
                engine_ = api_.OpenQuorlen(m.data(), addressN(a[2]), &onAccess, &onUrl);
                ok(engine_ ? 1 : 0);
            } else if (c == "close") {
                api_.CloseQuorlen(engine_);
                // Clearing the handle keeps the destructor from closing it a second time and lets
                // a later "open" succeed.
                engine_ = nullptr;
                ok(1);
            } else if (c == "interface") {
                need(2);
                auto m = mac(a[1]);
                api_.SetInterfaceAndIpAddress(engine_, m.data(), addressN(a[2]));
                ok(1);
            } else if (c == "interval") {
                need(1);
                ok(api_.SetActivityInterval(engine_, int32_t(number(a[1]))));
            } else if (c == "restricted-body") {
                need(1);
                api_.SetRestrictedBody(engine_, unescape(a[1]).c_str());
                ok(1);
            } else if (c == "smtp-roaming") {
                need(3);
                // The exports differ in byte order. Here the address is converted to host order
                // and the port is passed as a plain number, while blocked-redirect, in-log-list,
                // in-restricted, port-rule and proxy-host take the port through htons.
                api_.SetSmtpRoaming(engine_, ntohl(addressN(a[1])), uint16_t(number(a[2])),
                                    int32_t(number(a[3])));
                ok(1);
            } else if (c == "blocked-redirect") {
                need(2);
                ok(api_.SetBlockedRedirect(engine_, addressN(a[1]), htons(uint16_t(number(a[2])))));
            } else if (c == "mac") {
                need(1);
                uint8_t m[6] = {};
                // The export fills m; its return value is printed before the MAC.
                const int32_t r = api_.GetMACAddress(engine_, addressN(a[1]), m);
                char buf[64];
                std::snprintf(buf, sizeof buf, "ok %d %02x:%02x:%02x:%02x:%02x:%02x", r, m[0],
                              m[1], m[2], m[3], m[4], m[5]);
                say(buf);
            } else if (c == "proxy") {
                need(1);
                // EnableProxy and GetProxyRemoteHostByPort take no engine handle.
                ok(api_.EnableProxy(int32_t(number(a[1]))));
            } else if (c == "proxy-host") {
                need(1);
                say("ok " + addressText(api_.GetProxyRemoteHostByPort(htons(uint16_t(number(a[1]))))));
            } else if (c == "traffic") {
                need(1);
                uint32_t to = 0, from = 0;
                // to and from start at 0, so they print as 0 if the export leaves them unset.
                const int32_t r = api_.GetClientTrafficInfo(engine_, addressN(a[1]), &to, &from);
                say("ok " + std::to_string(r) + " " + std::to_string(to) + " " + std::to_string(from));
            } else if (c == "in-log-list") {
                need(2);
                ok(api_.IsInLogList(engine_, addressN(a[1]), htons(uint16_t(number(a[2])))));
            } else if (c == "in-restricted") {
                need(2);
                ok(api_.IsInRestrictedArea(engine_, addressN(a[1]), htons(uint16_t(number(a[2])))));
            } else if (c == "dialup") {
                auto list = std::make_unique<DialUpList>();
                const int32_t r = api_.GetDialUpList(list.get());
                std::string out = "ok " + std::to_string(r) + " " + std::to_string(list->count);
                // Prints at most 32 entries even when count is larger. Each name is read up to its
                // first NUL or 256 bytes, whichever comes first. COUNT in the output is the
                // reported count, not the number of entries printed.
                for (int i = 0; i < list->count && i < 32; ++i)
                    out += std::string(" ") + std::string(list->names[i], strnlen(list->names[i], 256)) +
                           "=" + addressText(list->clientAddressN[i]);
                say(out);
            } else if (c == "user") {
                need(4);
                ok(api_.ChangeUserList(engine_, addressN(a[1]), uint32_t(number(a[2])),
                                       uint32_t(number(a[3])), int32_t(number(a[4]))));
            } else if (c == "share") {
                need(2);
                ok(api_.AddUserToUser(engine_, addressN(a[1]), addressN(a[2])));
            } else if (c == "white-ip") {
                need(2);
                ok(api_.ChangeWhiteIpList(engine_, addressN(a[1]), int32_t(number(a[2]))));
            } else if (c == "remote-white-ip") {
                need(2);
                ok(api_.ChangeRemoteWhiteIpList(engine_, addressN(a[1]), int32_t(number(a[2]))));
            } else if (c == "white-mac") {
                need(2);
                auto m = mac(a[1]);
                ok(api_.ChangeWhiteMacList(engine_, m.data(), int32_t(number(a[2]))));
            } else if (c == "log-redirect") {
                need(4);
                // Both addresses are passed in host order and the port as a plain number.
                ok(api_.ChangeLogRedirectList(engine_, ntohl(addressN(a[1])), ntohl(addressN(a[2])),
                                              uint16_t(number(a[3])), int32_t(number(a[4]))));
            } else if (c == "port-rule") {
                need(5);
                ok(api_.ChangePortRuleList(engine_, addressN(a[1]), addressN(a[2]),
                                           htons(uint16_t(number(a[3]))),
                                           htons(uint16_t(number(a[4]))), int32_t(number(a[5]))));
            } else if (c == "ext") {
                need(2);
                ok(api_.ChangeExtList(engine_, unescape(a[1]).c_str(), int32_t(number(a[2]))));
            } else if (c == "restricted") {
                need(2);
                ok(api_.ChangeRestrictedList(engine_, unescape(a[1]).c_str(), int32_t(number(a[2]))));
            } else if (c == "custom-page") {
                need(3);
                ok(api_.ChangeCustomPageList(engine_, unescape(a[1]).c_str(), unescape(a[2]).c_str(),
                                             int32_t(number(a[3]))));
            } else if (c == "nat") {
                need(2);
                auto m = mac(a[1]);
                // The same export takes either a MAC pointer with 0 or, in nat-dialup, a
                // connection name with 1.
                ok(api_.EnableNATOnInterface(engine_, m.data(), 0, addressN(a[2])));
            } else if (c == "nat-dialup") {
                need(2);
                const std::string name = unescape(a[1]);
                ok(api_.EnableNATOnInterface(engine_, name.c_str(), 1, addressN(a[2])));
            } else if (c == "nat-off") {
                api_.DisableNAT(engine_);
                ok(1);
            } else if (c == "allow" || c == "deny") {
                need(1);
                // Does not touch the engine; it only edits the set onAccess reads. The address is
                // stored in host order to match clientH, and under gPolicy because a callback may
                // read the set at the same time.
                std::lock_guard lock(gPolicy);
                if (c == "allow")
                    gAllowed.insert(ntohl(addressN(a[1])));
                else
                    gAllowed.erase(ntohl(addressN(a[1])));
                ok(1);
            } else if (c == "sleep") {
                need(1);
                // Gives the engine time to print callback lines before the next command runs.
                std::this_thread::sleep_for(std::chrono::milliseconds(number(a[1])));
                ok(1);
            } else {
                throw Error("unknown command " + c);
            }
        } catch (const std::exception& e) {
            // Any exception from a command becomes one "error" line, and the loop goes on to the
            // next line.
            say(std::string("error ") + e.what());
        }
        return true;
    }

private:
    void ok(long v) { say("ok " + std::to_string(v)); }

    Api& api_;
    GatewayEngine* engine_ = nullptr;
};

// readlink does not add a terminating NUL, so the string is built from the returned length. On
// failure the folder is ".", and the result never ends in '/'.
std::string ownFolder()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, size_t(n));
    return p.substr(0, p.rfind('/'));
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "quorlen-host",
                                  "usage: quorlen-host [--library PATH] [SCRIPT]\n"))
        return 0;
    std::string library = ownFolder() + "/Quorlen.dll";
    std::string script;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--library" && i + 1 < argc)
            library = argv[++i];
        else if (arg == "--help") {
            std::cout << "usage: quorlen-host [--library PATH] [SCRIPT]\n";
            return 0;
        } else
            script = arg;
    }
    // RTLD_NOW binds all of the library's undefined symbols here, so a missing dependency fails at
    // load rather than at the first call. RTLD_LOCAL keeps the library's symbols out of the global
    // scope.
    void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::cerr << "quorlen-host: cannot load " << library << ": " << dlerror() << "\n";
        // Exit code 2 means the library or the script could not be opened; 3 means exports are
        // missing.
        return 2;
    }
    Api api;
    if (!api.load(lib)) {
        std::cerr << "quorlen-host: " << library << " lacks exports (" << api.resolved
                  << " found)\n";
        return 3;
    }
    int rc = 0;
    {
        Host host(api);
        std::ifstream file;
        if (!script.empty()) {
            file.open(script);
            if (!file) {
                std::cerr << "quorlen-host: cannot read " << script << "\n";
                return 2;
            }
        }
        std::istream& in = script.empty() ? std::cin : file;
        // Runs one command per line until "quit" or end of input.
        for (std::string line; std::getline(in, line);)
            if (!host.run(line))
                break;
    }
    dlclose(lib);
    return rc;
}
