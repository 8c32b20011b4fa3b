// gateway-records: writes the terminal's gateway records (primary and
// backup) through the terminal's own gateway store, so that a backup record,
// which the "Credit Cards" page does not offer, can be set up. The terminal
// reads the file again on RELOADGATEWAYS| or at its next start.
//
//   gateway-records --file FILE list
//   gateway-records --file FILE set --number 1|2 --id N [--user U] [--currency C]
//                   [--paypal-mode 1|2|3] [--certificate PATH] [--special NAME=VALUE]
//                   [--config NAME=VALUE] [--change-url https://...] [--disabled]
//                   [--secrets-stdin]
//   gateway-records --file FILE enable 1|2 yes|no
//
// Secrets never come on the command line (other accounts can read it):
// with --secrets-stdin the first line of standard input is the password and
// the second, when present, the certificate password. Without it a record
// being replaced keeps its secrets.

#include "kv/program_info.h"
#include "kiostar/gateways/gateways.h"

#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using kiostar::GatewayRecord;
using kiostar::GatewayStore;

// Returns 2 so that callers can write return usage() for any bad argument.
int usage()
{
    std::fputs("usage: gateway-records --file FILE list\n"
               "       gateway-records --file FILE set --number 1|2 --id N [--user U] [--currency C]\n"
               "                       [--paypal-mode 1|2|3] [--certificate PATH] [--special NAME=VALUE]\n"
               "                       [--config NAME=VALUE] [--change-url https://...] [--disabled]\n"
               "                       [--secrets-stdin]\n"
               "       gateway-records --file FILE enable 1|2 yes|no\n",
               stderr);
    return 2;
}

// Accepts text only when stoi uses all of it: "12x" uses 2 of 3 characters and fails. Non-numbers
// and values out of int range make stoi throw, and the catch turns that into false.
bool toInt(const std::string& text, int& out)
{
    try {
        size_t used = 0;
        out = std::stoi(text, &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

int list(const GatewayStore& store)
{
    // Prints one tab-separated line per record: number, id, role, enabled state, user and gateway
    // name. Secrets are never printed.
    for (const GatewayRecord& r : store.table().records()) {
        std::printf("%d\t%d\t%s\t%s\t%s\t%s\n", r.GatewayNumber, r.GatewayID,
                    r.GatewayNumber == 1 ? "primary" : r.GatewayNumber == 2 ? "backup" : "other",
                    r.GatewayEnabled ? "enabled" : "disabled", r.Username.toUtf8().constData(),
                    kiostar::GatewayChoices().value(r.GatewayID).toUtf8().constData());
    }
    return 0;
}

int set(GatewayStore& store, const std::vector<std::string>& args)
{
    // Options are collected first and checked afterwards. A repeated option keeps its last value.
    std::map<std::string, std::string> opt;
    bool disabled = false, secretsStdin = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--disabled")
            disabled = true;
        else if (args[i] == "--secrets-stdin")
            secretsStdin = true;
        else if (args[i].rfind("--", 0) == 0 && i + 1 < args.size())
            opt[args[i].substr(2)] = args[i + 1], ++i;
        else
            return usage();
    }
    // A name not in this list exits with 2 before anything is read or written. --password is
    // refused this way.
    static const char* const known[] = {"number", "id", "user", "currency", "paypal-mode", "certificate",
                                        "special", "config", "change-url"};
    for (const auto& [name, value] : opt) {
        bool ok = false;
        for (const char* k : known)
            ok = ok || name == k;
        if (!ok) {
            std::fprintf(stderr, "gateway-records: unknown option --%s\n", name.c_str());
            return 2;
        }
    }
    GatewayRecord r;
    // Without a numeric --number and --id the command fails with usage and exit code 2.
    if (!opt.count("number") || !toInt(opt["number"], r.GatewayNumber) || !opt.count("id") ||
        !toInt(opt["id"], r.GatewayID))
        return usage();
    // Replacing a record carries over its password and certificate password. --secrets-stdin below
    // can overwrite them.
    if (const GatewayRecord* old = store.table().byNumber(r.GatewayNumber)) {
        r.Password = old->Password;
        r.CertificatePass = old->CertificatePass;
    }
    r.GatewayName = kiostar::GatewayChoices().value(r.GatewayID);
    r.CurrencyCode = QString::fromStdString(opt.count("currency") ? opt["currency"] : "USD");
    // opt[] adds an empty entry for an absent option, so a missing user, certificate, special,
    // config or change-url becomes an empty string.
    r.Username = QString::fromStdString(opt["user"]);
    // PayPalMode defaults to 3. A value given explicitly must be a whole number from 1 to 3.
    r.PayPalMode = 3;
    if (opt.count("paypal-mode") && (!toInt(opt["paypal-mode"], r.PayPalMode) || r.PayPalMode < 1 || r.PayPalMode > 3))
        return usage();
    r.PayPalPort = QStringLiteral("83");
    r.Certificate = QString::fromStdString(opt["certificate"]);
    // Each Add…/ChangeGateway flag is true exactly when its option was given.
    r.AddSpecialField = opt.count("special") != 0;
    r.SpecialField = QString::fromStdString(opt["special"]);
    r.AddConfigField = opt.count("config") != 0;
    r.ConfigField = QString::fromStdString(opt["config"]);
    r.ChangeGateway = opt.count("change-url") != 0;
    r.ChangeGatewayURL = QString::fromStdString(opt["change-url"]);
    r.GatewayEnabled = !disabled;
    if (secretsStdin) {
        std::string password, certificatePass;
        std::getline(std::cin, password);
        // If stdin has only one line, this getline fails and leaves certificatePass empty, and the
        // empty value then replaces the old certificate password.
        std::getline(std::cin, certificatePass);
        r.Password = QString::fromStdString(password);
        r.CertificatePass = QString::fromStdString(certificatePass);
    }
    // saveRecord reports a refusal as non-empty text, and the command then exits with 1.
    if (const QString error = store.saveRecord(r); !error.isEmpty()) {
        std::fprintf(stderr, "gateway-records: not written: %s\n", error.toUtf8().constData());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "gateway-records",
                                  "usage: gateway-records --file FILE list | ...\n"
    "Reads and writes the terminal's gateway records file.\n"))
        return 0;
    // The help check runs before the Qt application exists. The application is then created before
    // any QString work.
    QCoreApplication app(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    // Arguments must begin with --file FILE followed by a command, so at least three are required.
    if (args.size() < 3 || args[0] != "--file")
        return usage();
    GatewayStore store(QString::fromStdString(args[1]));
    try {
        // A file that cannot be loaded stops every command with exit code 1 before anything is
        // written.
        store.load();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gateway-records: %s\n", e.what());
        return 1;
    }
    const std::string command = args[2];
    const std::vector<std::string> rest(args.begin() + 3, args.end());
    // list accepts no extra arguments. Anything after it falls through to usage.
    if (command == "list" && rest.empty())
        return list(store);
    if (command == "set")
        return set(store, rest);
    if (command == "enable" && rest.size() == 2) {
        int number = 0;
        if (!toInt(rest[0], number) || (rest[1] != "yes" && rest[1] != "no"))
            return usage();
        // enable changes only a record that already exists. A missing number exits with 1.
        if (!store.table().byNumber(number)) {
            std::fprintf(stderr, "gateway-records: there is no record %d\n", number);
            return 1;
        }
        if (const QString error = store.setEnabled(number, rest[1] == "yes"); !error.isEmpty()) {
            std::fprintf(stderr, "gateway-records: not written: %s\n", error.toUtf8().constData());
            return 1;
        }
        return 0;
    }
    return usage();
}
