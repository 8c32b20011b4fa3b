// The "dellisor" CUPS backend: the device gate of queues watched by
// Dellisor.dll. Installed as <ServerBin>/backend/dellisor, owned by root,
// mode 0700 (cupsd runs such backends as root).
//
// cupsd runs it as  dellisor job-id user title copies options [file]  with
// DEVICE_URI = dellisor:/<token>/<hold default>/<original address>. It asks
// the monitor named by the token whether the job may print. Only a clear yes
// hands the job to the original address (its own backend, or the file of a
// file: address); anything else holds the job (exit code 3), without a byte
// sent anywhere. The monitor says yes only for a run of the job that it held
// and reported to its host and that was released since, so a job printed
// before that is impossible whatever hold the submitter asked for.

#include "kv/program_info.h"
#include "device_gate.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Backend exit codes understood by cupsd.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kHold = 3;

std::string env(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// The directives of cupsd's cups-files.conf that matter here.
struct FilesConf {
    std::string user = "lp", group = "lp";
    std::vector<std::string> systemGroups{"lpadmin", "sys", "root"};
    bool fileDevice = false;
};

FilesConf readFilesConf()
{
    FilesConf conf;
    std::ifstream in(env("CUPS_SERVERROOT", "/etc/cups") + "/cups-files.conf");
    std::string line;
    bool systemGroupSeen = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || key[0] == '#')
            continue;
        std::string value;
        if (key == "User" && words >> value)
            conf.user = value;
        else if (key == "Group" && words >> value)
            conf.group = value;
        else if (key == "FileDevice" && words >> value)
            conf.fileDevice = value == "Yes" || value == "yes" || value == "On" ||
                              value == "on" || value == "True" || value == "true";
        else if (key == "SystemGroup") {
            if (!systemGroupSeen)
                conf.systemGroups.clear();
            systemGroupSeen = true;
            while (words >> value)
                conf.systemGroups.push_back(value);
        }
    }
    return conf;
}

// The monitor may run as root or as a CUPS administrator (a member of a
// SystemGroup): the same people who could change the queue's address.
bool isAdministrator(uid_t uid, const FilesConf& conf)
{
    if (uid == 0)
        return true;
    const passwd* pw = ::getpwuid(uid);
    if (!pw)
        return false;
    const std::string name = pw->pw_name;
    const gid_t primary = pw->pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(name.c_str(), primary, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(static_cast<size_t>(count));
    for (const std::string& g : conf.systemGroups) {
        const group* gr = ::getgrnam(g.c_str());
        if (!gr)
            continue;
        for (gid_t id : groups)
            if (id == gr->gr_gid)
                return true;
    }
    return false;
}

// Asks the monitor. True only for its clear yes.
bool monitorApproves(const std::string& token, uint32_t jobId, const FilesConf& conf)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const std::string name = dellisor::gateSocketName(token);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    bool yes = false;
    ucred peer{};
    socklen_t peerLen = sizeof peer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) == 0 &&
        isAdministrator(peer.uid, conf)) {
        const std::string request = dellisor::gateRequest(jobId);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char reply[16];
            size_t used = 0;
            while (used < sizeof reply) {
                ssize_t n = ::recv(fd, reply + used, sizeof reply - used, 0);
                if (n <= 0)
                    break;
                used += static_cast<size_t>(n);
            }
            yes = std::string(reply, used) == dellisor::kGateYes;
        }
    }
    ::close(fd);
    return yes;
}

// Reads what cupsd gave us to nothing, so the filters feeding us end
// normally and the job's outcome is the hold.
void drain(int fd)
{
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

int hold(const char* why)
{
    std::fprintf(stderr, "INFO: Held until the print monitor releases the job (%s)\n", why);
    drain(STDIN_FILENO);
    return kHold;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string percentDecoded(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A file: address: what cupsd does itself for such queues, done here.
int printToFile(const std::string& uri, int argc, char** argv)
{
    std::string path = uri.substr(5);
    if (path.compare(0, 2, "//") == 0)
        path = path.substr(2);
    path = percentDecoded(path);
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
        std::fprintf(stderr, "ERROR: Bad file address\n");
        return kFailed;
    }
    const bool device = path.compare(0, 5, "/dev/") == 0;
    const int out = device ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC)
                           : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        std::fprintf(stderr, "ERROR: Unable to open the output file: %s\n", std::strerror(errno));
        return kFailed;
    }
    int copies = 1;
    int in = STDIN_FILENO;
    if (argc == 7) {
        copies = std::max(1, std::atoi(argv[4]));
        in = ::open(argv[6], O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            ::close(out);
            std::fprintf(stderr, "ERROR: Unable to open the print file\n");
            return kFailed;
        }
    }
    char buf[65536];
    bool ok = true;
    for (int c = 0; c < copies && ok; ++c) {
        if (c > 0 && ::lseek(in, 0, SEEK_SET) < 0)
            break;
        ssize_t n;
        while (ok && (n = ::read(in, buf, sizeof buf)) > 0)
            ok = writeAll(out, buf, static_cast<size_t>(n));
    }
    if (in != STDIN_FILENO)
        ::close(in);
    ok = (::close(out) == 0) && ok;
    return ok ? kOk : kFailed;
}

// Runs the original address's backend in our place, with the rights cupsd
// would have given it: root when only its owner may use it (no group write,
// nothing for others), else cupsd's user and group.
int runBackend(const std::string& uri, const std::string& scheme, int argc, char** argv,
               const FilesConf& conf)
{
    const std::string program = env("CUPS_SERVERBIN", "/usr/lib/cups") + "/backend/" + scheme;
    struct stat st{};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "ERROR: No backend for \"%s\"\n", scheme.c_str());
        return kFailed;
    }
    if (st.st_mode & (S_IWGRP | S_IRWXO)) {
        const passwd* pw = ::getpwnam(conf.user.c_str());
        const group* gr = ::getgrnam(conf.group.c_str());
        if (!pw || !gr) {
            std::fprintf(stderr, "ERROR: Unknown user or group for the backend\n");
            return kFailed;
        }
        const uid_t uid = pw->pw_uid;
        const gid_t gid = gr->gr_gid;
        if (::geteuid() == 0 &&
            (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            std::fprintf(stderr, "ERROR: Unable to drop rights for the backend\n");
            return kFailed;
        }
    }
    ::setenv("DEVICE_URI", uri.c_str(), 1);
    // cupsd shows addresses in process lists without their user part.
    const std::string shown = dellisor::withoutCredentials(uri);
    std::vector<char*> args;
    args.push_back(const_cast<char*>(shown.c_str()));
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    std::fprintf(stderr, "ERROR: Unable to run the backend \"%s\": %s\n", scheme.c_str(),
                 std::strerror(errno));
    return kFailed;
}

bool validScheme(const std::string& s)
{
    if (s.empty() || s.size() > 64 || s == dellisor::kGateScheme)
        return false;
    for (char c : s)
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
              c == '+' || c == '-' || c == '.'))
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "dellisor-backend",
                                  "usage: dellisor job-id user title copies options [file]\n"
    "The CUPS backend of the watched queues: holds each job at its device until\n"
    "the host releases it.\n"))
        return 0;
    if (argc == 1)
        return kOk;  // device discovery: the gate offers no device of its own
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "Usage: dellisor job-id user title copies options [file]\n");
        return kFailed;
    }
    dellisor::GatedAddress address;
    if (!dellisor::parseGatedUri(env("DEVICE_URI", ""), address))
        return hold("the device address is not a gated one");
    char* end = nullptr;
    errno = 0;
    const unsigned long jobId = std::strtoul(argv[1], &end, 10);
    if (errno || !end || *end || jobId == 0 || jobId > UINT32_MAX)
        return hold("bad job id");
    const std::string scheme = address.original.substr(0, address.original.find(':'));
    if (!validScheme(scheme))
        return hold("bad original device address");

    const FilesConf conf = readFilesConf();
    if (!monitorApproves(address.token, static_cast<uint32_t>(jobId), conf))
        return hold("not released");

    // cupsd checks FileDevice only for addresses that start with file:, not
    // for ours: the same rule is kept here (cupsd allows /dev/null always).
    if (scheme == "file" && !dellisor::fileAddressAllowed(address.original, conf.fileDevice)) {
        std::fprintf(stderr, "ERROR: File device addresses are not allowed (FileDevice)\n");
        return kFailed;
    }
    if (scheme == "file")
        return printToFile(address.original, argc, argv);
    return runBackend(address.original, scheme, argc, argv, conf);
}
