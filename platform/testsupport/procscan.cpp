#include "kv/test/procscan.h"

#include "kv/test/support.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace kv::test {

namespace {

bool inside(const std::string& path, const std::string& folder)
{
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0
                              && path[folder.size()] == '/');
}

} // namespace

bool readTextFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::vector<pid_t> processesUnder(const std::string& folder)
{
    std::vector<pid_t> found;
    if (folder.empty() || folder == "/")
        return found;
    std::error_code ec;
    std::string canonical = std::filesystem::weakly_canonical(folder, ec).string();
    if (ec || canonical.empty())
        canonical = folder;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self || !processAlive(pid))
            continue;
        std::error_code linkEc;
        std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", linkEc).string();
        bool match = !linkEc && (inside(cwd, canonical) || inside(cwd, folder));
        if (!match) {
            std::string cmdline;
            if (readTextFile(entry.path().string() + "/cmdline", cmdline)) {
                for (char& c : cmdline)
                    if (c == '\0')
                        c = ' ';
                match = cmdline.find(folder) != std::string::npos
                        || cmdline.find(canonical) != std::string::npos;
            }
        }
        if (match)
            found.push_back(pid);
    }
    return found;
}

bool killProcessesUnder(const std::string& folder, std::chrono::milliseconds timeout)
{
    std::vector<pid_t> pids = processesUnder(folder);
    for (pid_t pid : pids)
        ::kill(pid, SIGKILL);
    return waitFor([&] {
        for (pid_t pid : pids)
            if (processAlive(pid))
                return false;
        return true;
    }, timeout) && processesUnder(folder).empty();
}

std::string randomToken(size_t length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    if (!urandom)
        throw std::runtime_error("cannot read /dev/urandom");
    std::string out;
    while (out.size() < length) {
        unsigned char byte = 0;
        urandom.read(reinterpret_cast<char*>(&byte), 1);
        if (!urandom)
            throw std::runtime_error("cannot read /dev/urandom");
        if (byte < 248) // 248 = 4 * 62: keeps every character equally likely
            out.push_back(alphabet[byte % 62]);
    }
    return out;
}

} // namespace kv::test
