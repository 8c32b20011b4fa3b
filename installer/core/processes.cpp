/*
 * Finds processes by program name through /proc and ends them. processes builds a snapshot of
 * every other process with its executable path and first command-line argument, and
 * IsProcessRunning, ListProcesses and KillTask all read that snapshot. KillTask holds each match
 * by a pidfd and sends SIGTERM, then waitEnded waits out the grace time. Processes still running
 * then get SIGKILL and up to five more seconds.
 */
#include "installer/system.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace installer {
namespace {

struct ProcessEntry {
    pid_t pid = 0;
    QString exe;   ///< /proc/<pid>/exe, without " (deleted)"
    QString argv0;
};

// Returns empty when the link cannot be read, as for a kernel thread or another user's process.
// The kernel appends " (deleted)" when the executable has been removed; those 10 characters are
// cut off so the name still matches.
QString readExe(pid_t pid)
{
    char buf[4096];
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    ssize_t n = ::readlink(link.constData(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    QString path = QFile::decodeName(QByteArray(buf, int(n)));
    if (path.endsWith(QLatin1String(" (deleted)")))
        path.chop(10);
    return path;
}

QString readArgv0(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Only the first NUL-terminated field is kept, read from at most 4096 bytes.
    const QByteArray all = f.read(4096);
    return QFile::decodeName(all.left(all.indexOf('\0') < 0 ? all.size() : all.indexOf('\0')));
}

// Every process but this one; kernel threads (no executable, no command
// line) are left out. No cap on the number of processes.
std::vector<ProcessEntry> processes()
{
    std::vector<ProcessEntry> out;
    const pid_t self = ::getpid();
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& n : names) {
        bool ok = false;
        const pid_t pid = pid_t(n.toInt(&ok));
        if (!ok || pid <= 0 || pid == self)
            continue;
        ProcessEntry e{pid, readExe(pid), readArgv0(pid)};
        if (e.exe.isEmpty() && e.argv0.isEmpty())
            continue;
        out.push_back(std::move(e));
    }
    return out;
}

QString fileNamePart(const QString& path)
{
    const int slash = int(path.lastIndexOf(u'/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

// Checks the executable path and then argv[0]. Example: /opt/app/bin/tool matches "tool" in any
// case, and it matches "/opt/app/bin/tool" only with @p wholePathToo.
bool sameName(const ProcessEntry& e, const QString& name, bool wholePathToo)
{
    for (const QString& s : {e.exe, e.argv0}) {
        if (s.isEmpty())
            continue;
        if (fileNamePart(s).compare(name, Qt::CaseInsensitive) == 0)
            return true;
        if (wholePathToo && s.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Returns -1 on failure, for example when the process has already ended.
int pidfdOpen(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

bool pidfdSignal(int fd, int sig)
{
    return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
}

// Waits until every process of @p fds has ended (its descriptor turns
// readable) or @p timeoutMs passed; ended ones are closed and removed.
void waitEnded(std::vector<int>& fds, int timeoutMs)
{
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (!fds.empty()) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Milliseconds since start: from 2.3 s to 3.1 s gives 1000 - 200 = 800.
        const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= timeoutMs)
            return;
        std::vector<pollfd> p;
        for (int fd : fds)
            p.push_back({fd, POLLIN, 0});
        // A pidfd turns readable when its process ends. An interrupted poll loops to recompute the
        // remaining time; any other poll error returns with the descriptors still open for the
        // caller.
        int n = ::poll(p.data(), p.size(), int(timeoutMs - elapsed));
        if (n < 0 && errno != EINTR)
            return;
        std::vector<int> left;
        for (const pollfd& q : p) {
            // Any reported event counts as the process having ended.
            if (q.revents)
                ::close(q.fd);
            else
                left.push_back(q.fd);
        }
        fds = std::move(left);
    }
}

} // namespace

// Appends to @p list without clearing it. The executable path is used, and argv[0] only when that
// path is empty.
void ListProcesses(QStringList& list)
{
    for (const ProcessEntry& e : processes())
        list << (e.exe.isEmpty() ? e.argv0 : e.exe);
}

bool IsProcessRunning(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (const ProcessEntry& e : processes())
        if (sameName(e, name, false))
            return true;
    return false;
}

// Returns how many processes matched, including ones that could not be signalled; graceMs is the
// wait between SIGTERM and SIGKILL.
int KillTask(const QString& name, int graceMs)
{
    if (name.isEmpty())
        return 0;
    // Hold each match by a pidfd, checked again after opening it, so that a
    // reused process id is never signalled.
    std::vector<int> fds;
    for (const ProcessEntry& e : processes()) {
        if (!sameName(e, name, true))
            continue;
        int fd = pidfdOpen(e.pid);
        if (fd < 0)
            continue;
        // Reading the names again after the pidfd is open ties the match to the process that the
        // pidfd holds.
        ProcessEntry again{e.pid, readExe(e.pid), readArgv0(e.pid)};
        if (!sameName(again, name, true)) {
            ::close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    const int matched = int(fds.size());
    // A process we may not signal is not waited for.
    std::vector<int> signalled;
    for (int fd : fds) {
        if (pidfdSignal(fd, SIGTERM))
            signalled.push_back(fd);
        else
            ::close(fd);
    }
    fds = std::move(signalled);
    waitEnded(fds, graceMs);
    for (int fd : fds)
        pidfdSignal(fd, SIGKILL);
    // Descriptors of processes still running after SIGKILL and a further 5000 ms are just closed.
    waitEnded(fds, 5000);
    for (int fd : fds)
        ::close(fd);
    return matched;
}

} // namespace installer
