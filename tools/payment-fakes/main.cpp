// fake-payment-peer: one scripted payment service on 127.0.0.1 for trying the
// terminal by hand. Prints its port, then one line per request: method, path,
// the body's size and, for form bodies, the names of the fields sent. No
// value is ever printed (names that are not plain identifiers are not
// either: a body that only looks like a form could carry a password there).
//
//   fake-payment-peer --cert FILE --key FILE [--client-ca FILE] [--port N]
//                     --answer MODE [--delay-ms N] [--user U --password P]
//                     [--web-port N]
// MODE: approve, decline, error, held (list entry 2), xml-approve,
// xml-decline (entry 73), paypal (PayPal's NVP API, checking U and P),
// http500, garbled, close (closes after reading the request), hang.
// With paypal, --web-port also serves PayPal's web payment page over plain
// HTTP on 127.0.0.1:N, which sends the customer of a checkout straight back
// to its return address with the token and a PayerID (one line per request:
// "WEB", the path and whether it redirected).

#include "kv/program_info.h"
#include "kv/fakes/https_peer.h"

#include <QCoreApplication>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "fake-payment-peer",
                                  "usage: fake-payment-peer --cert FILE --key FILE [--client-ca FILE] [--port N] ...\n"
    "An HTTPS stand-in for the payment services in tests.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    std::string cert, key, clientCa, answer, user, password;
    int port = 0;
    int delayMs = 0;
    int webPort = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const std::string value = argv[i + 1];
        if (opt == "--cert") cert = value;
        else if (opt == "--key") key = value;
        else if (opt == "--client-ca") clientCa = value;
        else if (opt == "--port") port = std::atoi(value.c_str());
        else if (opt == "--answer") answer = value;
        else if (opt == "--delay-ms") delayMs = std::atoi(value.c_str());
        else if (opt == "--user") user = value;
        else if (opt == "--password") password = value;
        else if (opt == "--web-port") webPort = std::atoi(value.c_str());
        else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    using kv::fakes::Behaviour;
    const std::map<std::string, std::function<Behaviour()>> modes = {
        {"approve", [] { return kv::fakes::nvpGatewayAnswer('1', "This transaction has been approved."); }},
        {"decline", [] { return kv::fakes::nvpGatewayAnswer('2', "This transaction has been declined."); }},
        {"error", [] { return kv::fakes::nvpGatewayAnswer('3', "The merchant login ID or password is invalid."); }},
        {"held", [] { return kv::fakes::nvpGatewayAnswer('4', "The transaction is held for review."); }},
        {"xml-approve", [] { return kv::fakes::xmlGatewayAnswer("Approved"); }},
        {"xml-decline", [] { return kv::fakes::xmlGatewayAnswer("Not Approved"); }},
        {"http500", [] { return Behaviour::reply("Internal Server Error", 500); }},
        {"garbled", [] { return Behaviour::garbage(); }},
        {"close", [] { return Behaviour::closeAfterRequest(); }},
        {"hang", [] { return Behaviour::hang(); }},
        {"paypal", [] { return Behaviour(); }},
    };
    if (cert.empty() || key.empty() || !modes.count(answer)) {
        std::fprintf(stderr, "usage: fake-payment-peer --cert FILE --key FILE [--client-ca FILE] [--port N] "
                             "--answer approve|decline|error|held|xml-approve|xml-decline|paypal|http500|garbled|"
                             "close|hang [--delay-ms N] [--user U --password P] [--web-port N]\n");
        return 2;
    }
    kv::fakes::HttpsPeer peer;
    kv::fakes::PayPalScript paypal(user, password);
    peer.setHandler([&](const kv::fakes::RecordedRequest& r) -> Behaviour {
        Behaviour b = answer == "paypal" ? paypal(r) : modes.at(answer)();
        return delayMs > 0 ? b.delayed(delayMs) : b;
    });
    peer.onRequest = [](const kv::fakes::RecordedRequest& r) {
        const auto type = r.headers.find("content-type");
        const bool form = type != r.headers.end() && type->second.rfind("application/x-www-form-urlencoded", 0) == 0;
        std::string names;
        if (form) {
            for (const auto& [n, v] : r.form()) {
                const bool plain = !n.empty() && n.size() <= 40 && std::all_of(n.begin(), n.end(), [](unsigned char c) {
                    return std::isalnum(c) || c == '_';
                });
                names += (names.empty() ? "" : ",") + (plain ? n : std::string("?"));
            }
        }
        std::printf("%s %s bytes=%zu fields=%s\n", r.method.c_str(), r.path.c_str(), r.body.size(),
                    form ? names.c_str() : "-");
        std::fflush(stdout);
    };
    if (!peer.start(cert, key, clientCa, port)) {
        std::fprintf(stderr, "fake-payment-peer: %s\n", peer.error().c_str());
        return 1;
    }
    kv::fakes::PayPalWebPage web(paypal);
    if (webPort >= 0) {
        if (answer != "paypal" || !web.start(webPort)) {
            std::fprintf(stderr, "fake-payment-peer: %s\n",
                         answer != "paypal" ? "--web-port goes with --answer paypal" : "the web page's port is taken");
            return answer != "paypal" ? 2 : 1;
        }
        web.onRequest = [](const std::string& path, bool redirected) {
            std::printf("WEB GET %s %s\n", path.c_str(), redirected ? "redirected" : "not-known");
            std::fflush(stdout);
        };
        std::printf("web page on %s\n", web.url().c_str());
    }
    std::printf("listening on %s\n", peer.url("/").c_str());
    std::fflush(stdout);
    return app.exec();
}
