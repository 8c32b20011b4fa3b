// Starting the database server for the install and waiting until it takes
// connections, or until it has stopped.
#include "installer/flows.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace installer {

qint64 startDetachedWithOutput(const QString& program, const QString& folder, const QString& outputFile)
{
    QProcess process;
    process.setProgram(program);
    process.setWorkingDirectory(folder);
    process.setStandardOutputFile(outputFile, QIODevice::Append);
    process.setStandardErrorFile(outputFile, QIODevice::Append);
    qint64 pid = 0;
    return process.startDetached(&pid) ? pid : qint64(0);
}

bool waitForPort(int port, int ms, qint64 pid, bool* ended)
{
    // A pidfd turns readable when its process ends; taken right after the
    // start, so the id cannot have been given to another process yet.
    int pidfd = pid > 0 ? int(::syscall(SYS_pidfd_open, pid_t(pid), 0)) : -1;
    const bool gone = pid > 0 && pidfd < 0 && errno == ESRCH;
    auto hasEnded = [&] {
        if (gone)
            return true;
        if (pidfd < 0)
            return false;
        pollfd p{pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    struct Closer {
        int& fd;
        ~Closer()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{pidfd};
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (hasEnded()) {
            if (ended)
                *ended = true;
            return false;
        }
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (socket.waitForConnected(500))
            return true;
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return false;
}

QString lastLineOf(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
        if (!it->trimmed().isEmpty())
            return QStringLiteral(": ") + it->trimmed();
    return {};
}

} // namespace installer
