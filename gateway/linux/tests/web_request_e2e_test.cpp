// HTTP request checks and name-query answers on a real network: quorlen-host runs
// the engine in the gateway namespace of a venue; clients ask names on port
// 137 and browse with curl.

#include "venue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace quorlen::test {
namespace {

using kv::test::waitFor;

const std::string kUplinkBody = "uplink page\n" + std::string(2000, 'u');


std::string encodedName(const std::string& text, char suffix)
{
    std::string n = text;
    n.resize(15, ' ');
    n += suffix;
    std::string out;
    for (unsigned char c : n) {
        out += char('A' + (c >> 4));
        out += char('A' + (c & 15));
    }
    return out;
}

struct NameAnswer {
    bool received = false;
    std::string from;       ///< address:port it came from
    std::string datagram;   ///< the name-service message
};

/// Sends a name query from port 137 of @p source to @p destination port 137
/// (again every half second) until an answer comes, at most @p seconds.
NameAnswer askName(const kv::test::NetNamespace& ns, const std::string& source, const std::string& destination,
                   const std::string& name, int seconds)
{
    NameAnswer answer;
    inNamespace(ns, [&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(137);
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(137);
        inet_pton(AF_INET, destination.c_str(), &to.sin_addr);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            if (s >= 0)
                ::close(s);
            return;
        }
        const std::string query = std::string("\x4a\x11\x01\x10\x00\x01\x00\x00\x00\x00\x00\x00\x20", 13) +
                                  encodedName(name, 0x20) + std::string("\x00\x00\x20\x00\x01", 5);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!answer.received && std::chrono::steady_clock::now() < end) {
            ::sendto(s, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0)
                continue;
            char buf[1500];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0)
                continue;
            char a[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
            answer.received = true;
            answer.from = std::string(a) + ":" + std::to_string(ntohs(from.sin_port));
            answer.datagram.assign(buf, size_t(n));
        }
        ::close(s);
    });
    return answer;
}

/// A listener that never accepts: connections complete in its backlog and
/// never read, as a server that is never reached by the request would.
class SilentListener {
public:
    SilentListener(const kv::test::NetNamespace& ns, const std::string& address, int port)
    {
        inNamespace(ns, [&] { fd_ = listenTcp(address, port, 64); });
    }
    ~SilentListener()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class WebRequestsOnALan : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!venue.build(&why))
            KV_SERVICE_UNAVAILABLE("no venue: " + why);
        // A second uplink address whose port 80 takes connections and never
        // answers: requests the engine answers itself go there, so no test
        // server waits for a request that never comes.
        ASSERT_EQ(Venue::sh(venue.uplink, "ip addr add 10.88.0.3/24 dev eth0"), 0);
        web = std::make_unique<WebServer>(venue.uplink, "10.88.0.2", 80, kUplinkBody);
        silent = std::make_unique<SilentListener>(venue.uplink, "10.88.0.3", 80);
        ASSERT_TRUE(web->ok() && silent->ok());
    }

    void openEngine()
    {
        std::string why;
        ASSERT_TRUE(quorlen::test::openEngine(venue, host, folder.path(), &why)) << why;
    }

    /// curl from client 1 with an optional Host line; the body, or
    /// "(failed: ...)" with curl's exit code and output.
    std::string get(const std::string& url, const std::string& hostLine = {})
    {
        std::string out;
        std::string command = "curl -sS -m 10 ";
        if (!hostLine.empty())
            command += "-H 'Host: " + hostLine + "' ";
        const int rc = venue.client1.exec({"sh", "-c", command + "http://" + url}, &out, std::chrono::seconds(20));
        return rc == 0 ? out : "(failed: curl " + std::to_string(rc) + ") " + out;
    }

    kv::test::TempDir folder;
    Venue venue;
    std::unique_ptr<WebServer> web;
    std::unique_ptr<SilentListener> silent;
    HostProgram host;
};

TEST_F(WebRequestsOnALan, NameQueriesOnPort137AreAnsweredWithTheGatewaysAddress)
{
    openEngine();
    // Client 2 is not authorised: the answer does not depend on it. Once as
    // a broadcast, once to the gateway's own address.
    for (const auto& [destination, name] : {std::pair{"10.77.0.255", "LOGMEOUT"},
                                            std::pair{"10.77.0.1", "SHOWMEINFO"}}) {
        SCOPED_TRACE(destination);
        const NameAnswer a = askName(venue.client2, "10.77.0.12", destination, name, 15);
        ASSERT_TRUE(a.received) << host.output();
        EXPECT_EQ(a.from, "10.77.0.1:137");
        ASSERT_EQ(a.datagram.size(), 62u);
        EXPECT_EQ(a.datagram.substr(0, 4), std::string("\x4a\x11\x85\x00", 4)) << "transaction id and flags";
        EXPECT_EQ(a.datagram.substr(13, 32), encodedName(name, 0x20));
        EXPECT_EQ(a.datagram.substr(58, 4), std::string("\x0a\x4d\x00\x01", 4)) << "the gateway's address";
    }
    ASSERT_EQ(host.command("close"), "ok 1");
}

TEST_F(WebRequestsOnALan, RestrictedAndCustomPagesComeFromTheHostsTexts)
{
    openEngine();
    ASSERT_EQ(host.command("user 10.77.0.11 0 0 1"), "ok 1");
    ASSERT_EQ(host.command("restricted-body HTTP/1.0\\s403\\sForbidden\\r\\nContent-Length:\\s17\\r\\n\\r\\n"
                           "restricted\\saccess"),
              "ok 1");
    ASSERT_EQ(host.command("restricted casino 1"), "ok 1");
    ASSERT_EQ(host.command("custom-page promo HTTP/1.0\\s200\\sOK\\r\\nContent-Length:\\s10\\r\\n\\r\\n"
                           "promo\\spage 1"),
              "ok 1");

    EXPECT_EQ(get("10.88.0.2/"), kUplinkBody) << "an address on no list reaches the web";
    EXPECT_EQ(get("10.88.0.3/Casino/tables"), "restricted access");
    EXPECT_EQ(get("10.88.0.3/", "www.casino.example"), "restricted access") << "restricted by the host only";
    EXPECT_EQ(get("10.88.0.3/promo.png"), "promo page");
    EXPECT_EQ(get("10.88.0.3/promo-casino"), "restricted access") << "restricted comes before custom pages";
    ASSERT_EQ(host.command("close"), "ok 1");
}

TEST_F(WebRequestsOnALan, TheUrlLogSeesThePagesAnAuthorisedClientOpens)
{
    openEngine();
    ASSERT_EQ(host.command("user 10.77.0.11 0 0 1"), "ok 1");
    ASSERT_EQ(host.command("ext .php 1"), "ok 1");
    EXPECT_EQ(get("10.88.0.2/"), kUplinkBody);
    EXPECT_EQ(get("10.88.0.2/pictures/logo.png"), kUplinkBody);
    EXPECT_EQ(get("10.88.0.2/shop.php?item=7", "Shop.Example"), kUplinkBody);
    EXPECT_EQ(get("10.88.0.2/News/Today"), kUplinkBody);
    // Requests are decided in order on the engine's thread: once the last
    // one is logged, everything before it has been.
    ASSERT_TRUE(waitFor([&] { return host.output().find("url 10.77.0.11 /News/Today 10.88.0.2\n") != std::string::npos; },
                        std::chrono::seconds(10)))
        << host.output();
    const std::string out = host.output();
    EXPECT_NE(out.find("url 10.77.0.11 / 10.88.0.2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("url 10.77.0.11 /shop.php?item=7 Shop.Example\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("logo.png"), std::string::npos) << out;

    ASSERT_EQ(host.command("close"), "ok 1");
}

/// Clients whose cards hand over long frames (TSO and GSO on), as a client
/// machine's card does by default; the gateway's card merges what it gets
/// (GRO, as quorlen-setup leaves it).
class WebRequestsFromClientsWithOffloads : public WebRequestsOnALan {
protected:
    void SetUp() override
    {
        venue.clientOffloads = true;
        WebRequestsOnALan::SetUp();
    }
};

/// From client 1, one send of a POST of exactly @p postSegments full
/// segments followed by @p request, to a server that never answers; what
/// came back (up to @p want bytes) within 10 s, or "(failed: ...)".
std::string postThenRequest(const kv::test::NetNamespace& client, const std::string& server, int postSegments,
                            const std::string& request, size_t want)
{
    std::string got = "(failed: no namespace)";
    inNamespace(client, [&] {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        inet_pton(AF_INET, server.c_str(), &to.sin_addr);
        // A connect that a loaded machine delays is tried again by the kernel.
        const timeval wait{10, 0};
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            got = "(failed: connect)";
            if (s >= 0)
                ::close(s);
            return;
        }
        int mss = 0;
        socklen_t length = sizeof mss;
        ::getsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &mss, &length);
        const std::string head = "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: ";
        const size_t total = size_t(postSegments) * size_t(mss);
        std::string post = head + std::to_string(total) + "\r\n\r\n";
        post += std::string(total - post.size(), 'p');
        const std::string all = post + request;
        if (::send(s, all.data(), all.size(), 0) != ssize_t(all.size())) {
            got = "(failed: send)";
            ::close(s);
            return;
        }
        got.clear();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buf[2048];
            const ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        ::close(s);
    });
    return got;
}

TEST_F(WebRequestsFromClientsWithOffloads, ARequestInALaterSegmentOfAMergedFrameIsAnswered)
{
    openEngine();
    ASSERT_EQ(host.command("user 10.77.0.11 0 0 1"), "ok 1");
    ASSERT_EQ(host.command("restricted-body HTTP/1.0\\s403\\sForbidden\\r\\nConnection:\\sclose\\r\\n"
                           "Content-Length:\\s17\\r\\n\\r\\nrestricted\\saccess"),
              "ok 1");
    ASSERT_EQ(host.command("restricted badsite 1"), "ok 1");
    // The client's one send leaves its card as one long frame: the POST's
    // segments, then the GET as the first bytes of segment 2, 3 or 4.
    const std::string answer = "HTTP/1.0 403 Forbidden\r\nConnection: close\r\nContent-Length: 17\r\n\r\n"
                               "restricted access";
    for (int postSegments : {1, 2, 3}) {
        SCOPED_TRACE(postSegments);
        EXPECT_EQ(postThenRequest(venue.client1, "10.88.0.3", postSegments,
                                  "GET /badsite/page HTTP/1.1\r\nHost: www.example\r\n\r\n", answer.size()),
                  answer)
            << host.output();
    }
    // Each of them was reported to the URL log too (a GET the client sent
    // again before the answer came is reported again, as on the wire).
    const std::string logged = "url 10.77.0.11 /badsite/page www.example\n";
    EXPECT_TRUE(waitFor([&] {
        const std::string out = host.output();
        size_t n = 0;
        for (size_t at = out.find(logged); at != std::string::npos; at = out.find(logged, at + 1))
            ++n;
        return n >= 3;
    }, std::chrono::seconds(10)))
        << host.output();
    ASSERT_EQ(host.command("close"), "ok 1");
}

} // namespace
} // namespace quorlen::test
