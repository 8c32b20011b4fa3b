// Stand-in for an outside program (BRWServer.exe, KDBServer.exe,
// snetcfg.exe, ...). Tests copy this program under the outside program's
// name, so the process shows that name in /proc/<pid>/exe.
//
// Every run appends one JSON line to the file named by KV_STANDIN_LOG:
//   {"name":"KDBServer.exe","argv":[...],"cwd":"/...","uid":0,"pid":123}
//
// What the run then does comes from the file "<program>.standin" beside the
// copy, or else from KV_STANDIN; space-separated words, applied in order:
//   ignore-term   ignore SIGTERM
//   listen=PORT   listen on 127.0.0.1:PORT
//   ready=PATH    create PATH once set up (tests wait for it)
//   sleep=MS      sleep that long
//   stay          stay until a signal ends the process
//   exit=N        exit with code N (default 0)

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

std::string ownPath()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string path(buf, size_t(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::string readAll(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

void logRun(const std::string& name, int argc, char** argv)
{
    const char* log = std::getenv("KV_STANDIN_LOG");
    if (!log || !*log)
        return;
    char cwd[4096] = "";
    if (!::getcwd(cwd, sizeof cwd))
        cwd[0] = '\0';
    std::string line = "{\"name\":" + jsonString(name) + ",\"argv\":[";
    for (int i = 0; i < argc; ++i)
        line += (i ? "," : "") + jsonString(argv[i]);
    line += "],\"cwd\":" + jsonString(cwd) + ",\"uid\":" + std::to_string(::getuid()) +
            ",\"pid\":" + std::to_string(::getpid()) + "}\n";
    // One write with O_APPEND keeps lines of concurrent runs whole.
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = ::write(fd, line.data(), line.size());
    (void)w;
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string path = ownPath();
    const std::string name = path.substr(path.rfind('/') + 1);
    logRun(name, argc, argv);

    std::string behaviour = readAll(path + ".standin");
    if (behaviour.empty() && std::getenv("KV_STANDIN"))
        behaviour = std::getenv("KV_STANDIN");

    int code = 0;
    int listener = -1;
    std::istringstream words(behaviour);
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        const std::string key = word.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        if (key == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (key == "listen") {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(std::atoi(value.c_str())));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0) {
                std::fprintf(stderr, "%s: cannot listen on %s: %s\n", name.c_str(), value.c_str(), std::strerror(errno));
                return 3;
            }
        } else if (key == "ready") {
            int fd = ::open(value.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        } else if (key == "sleep") {
            const long ms = std::atol(value.c_str());
            timespec ts{ms / 1000, (ms % 1000) * 1000000};
            while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        } else if (key == "stay") {
            for (;;)
                ::pause();
        } else if (key == "exit") {
            code = std::atoi(value.c_str());
        }
    }
    if (listener >= 0)
        ::close(listener);
    return code;
}
