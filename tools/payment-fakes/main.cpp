// fake-payment-peer: one scripted payment service on 127.0.0.1 for trying the
// terminal by hand. Prints its port, then one line per request (method, path
// and the names of the fields sent; values are never printed).
//
//   fake-payment-peer --cert FILE --key FILE [--client-ca FILE] [--port N]
//                     --answer approve|decline|xml-approve|xml-decline|hang|paypal
//                     [--user U --password P]   (paypal)

#include "kv/fakes/https_peer.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string cert, key, clientCa, answer, user, password;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const std::string value = argv[i + 1];
        if (opt == "--cert") cert = value;
        else if (opt == "--key") key = value;
        else if (opt == "--client-ca") clientCa = value;
        else if (opt == "--port") port = std::atoi(value.c_str());
        else if (opt == "--answer") answer = value;
        else if (opt == "--user") user = value;
        else if (opt == "--password") password = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (cert.empty() || key.empty() || answer.empty()) {
        std::fprintf(stderr, "usage: fake-payment-peer --cert FILE --key FILE [--client-ca FILE] [--port N] "
                             "--answer approve|decline|xml-approve|xml-decline|hang|paypal [--user U --password P]\n");
        return 2;
    }
    kv::fakes::HttpsPeer peer;
    kv::fakes::PayPalScript paypal(user, password);
    peer.setHandler([&](const kv::fakes::RecordedRequest& r) -> kv::fakes::Behaviour {
        if (answer == "approve") return kv::fakes::nvpGatewayAnswer('1', "This transaction has been approved.");
        if (answer == "decline") return kv::fakes::nvpGatewayAnswer('2', "This transaction has been declined.");
        if (answer == "xml-approve") return kv::fakes::xmlGatewayAnswer("Approved");
        if (answer == "xml-decline") return kv::fakes::xmlGatewayAnswer("Not Approved");
        if (answer == "hang") return kv::fakes::Behaviour::hang();
        return paypal(r);
    });
    peer.onRequest = [](const kv::fakes::RecordedRequest& r) {
        std::string names;
        for (const auto& [n, v] : r.form())
            names += (names.empty() ? "" : ",") + n;
        std::printf("%s %s fields=%s\n", r.method.c_str(), r.path.c_str(), names.c_str());
        std::fflush(stdout);
    };
    if (!peer.start(cert, key, clientCa, port)) {
        std::fprintf(stderr, "fake-payment-peer: %s\n", peer.error().c_str());
        return 1;
    }
    std::printf("listening on %s\n", peer.url("/").c_str());
    std::fflush(stdout);
    return app.exec();
}
