#include "venue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quorlen::test {

using kv::test::NetNamespace;

int Venue::sh(NetNamespace& ns, const std::string& command, std::string* output)
{
    return ns.exec({"sh", "-c", command}, output, std::chrono::seconds(30));
}

std::string Venue::get(NetNamespace& client, const std::string& url, int port, int seconds)
{
    std::string out;
    const int rc = sh(client, "curl -s -m " + std::to_string(seconds) + " --local-port " + std::to_string(port) +
                                  " http://" + url, &out);
    return rc == 0 ? out : "(failed)";
}

bool Venue::build(std::string* why)
{
    for (NetNamespace* ns : {&sw, &gateway, &uplink, &client1, &client2})
        if (!ns->create()) {
            *why = ns->error();
            return false;
        }
    std::string out;
    auto step = [&](NetNamespace& ns, const std::string& command) {
        if (sh(ns, command, &out) == 0)
            return true;
        *why = command + ": " + out;
        return false;
    };
    if (!step(sw, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip link add br0 type bridge && ip link set br0 up"))
        return false;
    if (!kv::test::makeVethPair({&gateway, "card0", "10.77.0.1/24"}, {&sw, "p0", ""}, why) ||
        !kv::test::makeVethPair({&client1, "eth0", "10.77.0.11/24"}, {&sw, "p1", ""}, why) ||
        !kv::test::makeVethPair({&client2, "eth0", "10.77.0.12/24"}, {&sw, "p2", ""}, why) ||
        !kv::test::makeVethPair({&gateway, "uplink0", "10.88.0.1/24"}, {&uplink, "eth0", "10.88.0.2/24"}, why))
        return false;
    if (!step(sw, "for p in p0 p1 p2; do ip link set $p master br0 || exit 1; done"))
        return false;
    // Clients keep checksum offload (their frames arrive unfinished) but not
    // segmentation: a wire carries no frame over the MTU.
    for (auto [ns, mac] : {std::pair{&client1, kClient1Mac}, std::pair{&client2, kClient2Mac}})
        if (!step(*ns, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip link set eth0 address " +
                           std::string(mac) + " && ethtool -K eth0 tx on tso off gso off >/dev/null && "
                           "ip route add default via 10.77.0.1"))
            return false;
    // No IPv6 on the gateway either: its multicast chatter would reach the
    // clients and blur the byte counts that the tests compare.
    if (!step(gateway, "ip link set card0 address " + std::string(kCardMac) +
                           " && sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.disable_ipv6=1"
                           " net.ipv6.conf.default.disable_ipv6=1") ||
        !step(uplink, "ip route add 10.77.0.0/24 via 10.88.0.1"))
        return false;
    std::vector<std::string> setup = {kv::test::binDir() + "/quorlen-setup", "prepare", "card0"};
    if (gateway.exec(setup, &out) != 0) {
        *why = "quorlen-setup prepare card0: " + out;
        return false;
    }
    return true;
}

std::string Venue::twin()
{
    std::string out;
    gateway.exec({kv::test::binDir() + "/quorlen-setup", "status"}, &out);
    const auto at = out.find(" twin ");
    if (at == std::string::npos)
        return {};
    return out.substr(at + 6, out.find_first_of(" \n", at + 6) - at - 6);
}

std::pair<std::string, std::string> Venue::programIds()
{
    auto idOn = [&](const std::string& dev, const char* hook) {
        std::string out;
        if (dev.empty() || sh(gateway, "tc filter show dev " + dev + " " + hook, &out) != 0)
            return std::string("-");
        const auto at = out.find(" id ");
        return at == std::string::npos ? std::string("-") : out.substr(at + 4, out.find(' ', at + 4) - at - 4);
    };
    return {idOn("card0", "ingress"), idOn(twin(), "egress")};
}

WebServer::WebServer(const NetNamespace& ns, const std::string& address, int port, std::string body)
    : body_(std::move(body))
{
    // The listening socket is made inside the namespace by a thread that
    // enters it; the socket stays there whatever thread serves it.
    std::thread maker([&] {
        const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        ::close(fd);
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 16) == 0)
            listener_ = s;
        else
            ::close(s);
    });
    maker.join();
    if (listener_ < 0)
        return;
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

WebServer::~WebServer()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
    }
    if (listener_ >= 0)
        ::close(listener_);
    if (stop_ >= 0)
        ::close(stop_);
}

void WebServer::run()
{
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents)
            return;
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        std::string request;
        char buf[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 2000) <= 0)
                break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, size_t(n));
        }
        size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        ::close(c);
    }
}

bool HostProgram::start(NetNamespace& ns, const std::string& folder)
{
    outFile_ = folder + "/host.out";
    kv::test::ChildProcess::Options options;
    options.pipeStdin = true;
    options.stdoutFile = outFile_;
    options.stderrFile = folder + "/host.err";
    // The host keeps only what the engine needs of root's powers.
    const std::string caps = "-all,+net_raw,+net_admin,+bpf";
    return process_.start(ns.wrap({"setpriv", "--bounding-set", caps, "--inh-caps", caps,
                                   kv::test::binDir() + "/quorlen-host"}),
                          options);
}

std::string HostProgram::output() const
{
    std::ifstream in(outFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string HostProgram::command(const std::string& line)
{
    if (!process_.writeStdin(line + "\n"))
        return {};
    std::string answer;
    const size_t wanted = answered_ + 1;
    kv::test::waitFor([&] {
        // Only whole lines: the host may be writing the last one.
        std::string text = output();
        text.erase(text.rfind('\n') + 1);
        std::istringstream in(text);
        size_t n = 0;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("ok", 0) == 0 || l.rfind("error", 0) == 0)
                if (++n == wanted) {
                    answer = l;
                    return true;
                }
        return false;
    }, std::chrono::seconds(10));
    if (!answer.empty())
        answered_ = wanted;
    return answer;
}

} // namespace quorlen::test
