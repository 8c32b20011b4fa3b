// Measures the customer pages on loopback with their real parts: a private
// PostgreSQL, a private cupsd with a PDF queue, the web server on this
// thread's event loop.
//   1. /cashin latency (one plan query and a page fill) under a bounded
//      load: C client threads, each with one keep-alive connection, sending
//      requests back to back (closed loop), N requests in all.
//   2. The time from a /ppbuy request to the receipt and to the job the
//      spooler reports completed.
// Usage: kiostar_customer_bench [clients=4] [requests=4000] [sales=30]

#include "kv/program_info.h"
#include "backend.h"
#include "memory_store.h"

#include "kiostar/customer/customer_pages.h"
#include "kiostar/customer/web_server.h"
#include "kiostar/db/session.h"
#include "kiostar/settings.h"
#include "kiostar/tickets/ticket_printing.h"
#include "kiostar/tickets/ticket_template.h"
#include "kiostar/xml_config.h"

#include "kv/test/cupsd.h"
#include "kv/test/procscan.h"
#include "kv/test/support.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSqlQuery>
#include <QTimer>

#include <cups/cups.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// One blocking TCP connection to the loopback port, kept open for all of a client's requests.
// TCP_NODELAY sends each small request at once instead of holding it back. A failed connect leaves
// fd_ at -1, and every get then returns -1.
class Connection {
public:
    explicit Connection(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    /// Sends a GET and reads the whole answer; the status, or -1.
    int get(const std::string& target, std::string* body = nullptr)
    {
        if (fd_ < 0)
            return -1;
        // Sent as the kiosk browser sends a navigation from the terminal's own page.
        const std::string req =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n\r\n";
        // MSG_NOSIGNAL makes a peer that has closed give an error return instead of a SIGPIPE that
        // would end the process. A short send counts as failure.
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size()))
            return -1;
        std::string data;
        char buf[65536];
        std::size_t headerEnd = std::string::npos;
        std::size_t length = 0;
        // Reads until the blank line ending the header, then until the Content-Length bytes of
        // body are in. A close or error before that gives -1. Without Content-Length the body is
        // taken as empty.
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return -1;
            data.append(buf, std::size_t(n));
            if (headerEnd == std::string::npos) {
                headerEnd = data.find("\r\n\r\n");
                if (headerEnd == std::string::npos)
                    continue;
                const auto cl = data.find("Content-Length:");
                // 15 is the length of "Content-Length:", and stoul skips the blank after it. The
                // header name is matched only in this exact case.
                length = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 15));
            }
            if (data.size() >= headerEnd + 4 + length)
                break;
        }
        if (body)
            *body = data.substr(headerEnd + 4, length);
        // In "HTTP/1.1 200 OK" the three characters from offset 9 are the status code.
        return std::stoi(data.substr(9, 3));
    }

private:
    int fd_ = -1;
};

// Nearest-rank percentile on a sorted copy: index floor(p/100 × n), capped at n−1. With 10
// samples, p50 picks index 5, p90 index 9, and p100 the maximum. No samples gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, std::size_t(p / 100.0 * double(v.size())));
    return v[i];
}

// The web server runs on this thread's Qt event loop. While worker threads wait on it, the loop is
// turned in slices of about 1 ms; blocking in join instead would leave every request unanswered.
void runEventsWhile(const std::function<bool()>& busy)
{
    while (busy()) {
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

int completedJobs(const char* queue)
{
    cups_job_t* jobs = nullptr;
    // Asks the spooler this process uses for the queue's finished jobs and counts only those in
    // the completed state.
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue, 0, CUPS_WHICHJOBS_COMPLETED);
    int completed = 0;
    for (int i = 0; i < n; ++i)
        if (jobs[i].state == IPP_JSTATE_COMPLETED)
            ++completed;
    cupsFreeJobs(n, jobs);
    return completed;
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "kiostar_customer_bench",
                                  "usage: kiostar_customer_bench [clients=4] [requests=4000] [sales=30]\n"
    "Measures the customer pages on loopback with a private PostgreSQL and cupsd,\n"
    "which it stops again when it ends or is interrupted.\n"))
        return 0;
    if (kv::test::isSupervisor())
        return kv::test::superviseRun(argv);
    // The offscreen platform lets QGuiApplication start without a display. A platform already set
    // in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // clients is at least 1 and requests at least clients, so every thread sends one or more
    // requests; sales is at least 1. A non-numeric argument gives 0 from atoi and so falls to the
    // minimum.
    const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    const int requests = argc > 2 ? std::max(clients, std::atoi(argv[2])) : 4000;
    const int sales = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;

    using namespace kiostar;
    QString error;
    if (!db::test::testBackend().start(&error) || !db::test::testBackend().reset(&error)) {
        std::fprintf(stderr, "PostgreSQL: %s\n", qPrintable(error));
        return 1;
    }
    kv::test::CupsServer cups;
    if (!cups.start()) {
        std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
        return 1;
    }
    cups.applyToThisProcess();
    std::string log;
    // Creates and enables the queue "ticketq" with the generic PDF driver, writing every job to
    // out.pdf in the cupsd folder.
    if (cups.run({"/usr/sbin/lpadmin", "-p", "ticketq", "-E", "-v", "file://" + cups.dir() + "/out.pdf", "-m",
                  "lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd"}, &log) != 0) {
        std::fprintf(stderr, "lpadmin: %s\n", log.c_str());
        return 1;
    }

    db::test::MemoryStore store;
    db::test::TestCodec codec;
    db::test::testBackend().configure(store);
    db::InstallDefaults defaults;
    defaults.userName = defaults.password = QStringLiteral("unused");
    defaults.valid = true;
    db::DbSession session(store, codec, defaults);
    if (!session.LoadDBSettings() || !session.ConnectDB()) {
        std::fprintf(stderr, "session: %s\n", qPrintable(session.lastError()));
        return 1;
    }
    const char* plans[][2] = {{"One hour", "1.5"}, {"Three hours", "4"}, {"Day pass", "8"}, {"Week", "20"}};
    qint64 planId = 0;
    for (const auto& p : plans) {
        QSqlQuery q(session.database());
        // RETURNING ID hands back the new row's id through q.next().
        q.prepare("INSERT INTO PricePlans (Description, Price, Time, ExpireIn) VALUES (?, ?, 3600, 7) RETURNING ID");
        q.addBindValue(QString::fromLatin1(p[0]));
        q.addBindValue(QString::fromLatin1(p[1]).toDouble());
        if (!q.exec() || !q.next())
            return 1;
        // Only the first plan's id is kept ("One hour" at 1.50), and that is the plan bought in
        // part 2.
        if (!planId)
            planId = q.value(0).toLongLong();
    }

    kv::test::TempDir folder("kiostar-bench");
    namespace fs = std::filesystem;
    fs::copy(KIOSTAR_WWW_DIR, folder.path() + "/www", fs::copy_options::recursive);
    fs::create_directories(folder.path() + "/Templates");
    fs::create_directories(folder.path() + "/XML");
    fs::copy_file(std::string(KIOSTAR_TEMPLATES_DIR) + "/Accounts - Tickets - Default.fr3",
                  folder.path() + "/" + tickets::kTicketTemplateFile);
    const QString programFolder = QString::fromStdString(folder.path()) + u'/';
    const std::string configPath = folder.path() + "/XML/Kiostar_cfg.xml";
    WriteDefaultConfigIfMissing(configPath);
    TXMLConfig config(configPath, kDefaultConfigText);
    // The currency "$" is what the page checks below look for. The printer name points the tickets
    // at the queue just created. Save puts these on disk before SettingsModel reads the config.
    config.WriteString("global", "currency", "$");
    config.WriteBool("ticket", "auto-print", true);
    config.WriteString("printer", "name", "ticketq");
    config.Save();
    SettingsModel settings(config, programFolder, QLocale::c());
    settings.LoadSettings();
    auto printers = tickets::makeCupsPrinters();
    tickets::TicketPrinting printing(*printers);
    printing.setTemplatePath(programFolder + QString::fromLatin1(tickets::kTicketTemplateFile));
    printing.LoadPrinters(QStringLiteral("ticketq"));

    int64_t cash = 0;
    int32_t selected = -1;
    bool standAlone = true;
    QString appName = QStringLiteral("VNT");
    int32_t appId = 1;
    customer::CardCharge card;
    // The environment holds pointers to these locals. All of them live until main returns, so they
    // outlive the pages and the server.
    customer::CustomerPages::Environment env;
    env.config = &config;
    env.settings = &settings;
    env.session = &session;
    env.printing = &printing;
    env.card = &card;
    env.programFolder = programFolder;
    env.cashTotal = &cash;
    env.selectedPlan = &selected;
    env.standAlone = &standAlone;
    env.appName = &appName;
    env.appId = &appId;
    env.locale = QLocale::c();
    customer::CustomerPages pages(std::move(env));
    customer::CustomerWebServer server(pages);
    // Port 0 lets the system pick a free port; server.port() reports the one bound.
    if (!server.start(0, &error)) {
        std::fprintf(stderr, "server: %s\n", qPrintable(error));
        return 1;
    }
    const int port = server.port();
    // 12345 cents, which every /cashin page must show as "$123.45".
    cash = 12345;

    // 1. /cashin under a bounded load.
    std::vector<std::vector<double>> perClient(static_cast<std::size_t>(clients));
    std::atomic<int> failures{0};
    std::atomic<int> running{clients};
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Connection conn(port);
            // Integer division drops the remainder: 4000 requests over 3 clients sends 3999. The
            // printed count comes from the samples, not from requests.
            const int mine = requests / clients;
            for (int i = 0; i < mine; ++i) {
                const auto t0 = Clock::now();
                std::string body;
                // Every answer must be the whole plan list with the cash total.
                if (conn.get("/cashin", &body) != 200 || body.find("Week ($20.00)") == std::string::npos ||
                    body.find("$123.45") == std::string::npos)
                    ++failures;
                perClient[std::size_t(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            // The last thread to finish brings running to zero, which ends the event loop below.
            --running;
        });
    }
    // Serves on this thread until every client is done; only then can join return without waiting
    // on the server.
    runEventsWhile([&] { return running.load() > 0; });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (const auto& v : perClient)
        all.insert(all.end(), v.begin(), v.end());
    std::printf("/cashin: %zu requests, %d clients (closed loop, keep-alive), %d failed, %.0f requests/s\n",
                all.size(), clients, failures.load(), double(all.size()) / seconds);
    std::printf("/cashin latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(all, 50),
                percentile(all, 90), percentile(all, 99), percentile(all, 100));

    // 2. Buy to receipt and to the completed print job, one sale at a time.
    std::vector<double> toReceipt, toJob;
    // Jobs already completed on the queue are counted first, so sale s waits for completedBefore +
    // s + 1.
    const int completedBefore = completedJobs("ticketq");
    for (int s = 0; s < sales; ++s) {
        // Each round starts with 10.00 of credit, above the 1.50 plan, because a cash sale spends
        // the whole credit.
        cash = 1000;
        std::atomic<bool> done{false};
        double receiptMs = 0, jobMs = 0;
        // The request goes from another thread because the server answers on this one, and a
        // blocking get here could never be served.
        std::thread buyer([&] {
            Connection conn(port);
            std::string body;
            const auto t0 = Clock::now();
            const int status = conn.get("/ppbuy?selected=" + std::to_string(planId), &body);
            receiptMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (status != 200 || body.find("Your ticket") == std::string::npos)
                ++failures;
            // Polls every 2 ms until the spooler reports this sale's job completed. After 60 s
            // from the request it gives up and counts a failure.
            while (completedJobs("ticketq") < completedBefore + s + 1) {
                if (Clock::now() - t0 > std::chrono::seconds(60)) {
                    ++failures;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // jobMs is measured from the same start as receiptMs, so it includes the time to the
            // receipt.
            jobMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            done = true;
        });
        runEventsWhile([&] { return !done.load(); });
        buyer.join();
        toReceipt.push_back(receiptMs);
        toJob.push_back(jobMs);
    }
    std::printf("buy -> receipt ms (account, invoice, PDF, spooled): p50 %.1f  max %.1f  (%d sales)\n",
                percentile(toReceipt, 50), percentile(toReceipt, 100), sales);
    std::printf("buy -> job completed by cupsd ms: p50 %.1f  max %.1f\n", percentile(toJob, 50),
                percentile(toJob, 100));
    std::printf("failures: %d\n", failures.load());
    // Exit status 2 means a check failed, 1 means setup failed, and 0 means every request and sale
    // succeeded.
    return failures.load() == 0 ? 0 : 2;
}
