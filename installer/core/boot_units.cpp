// The machine's boot-time units written by the installs, and the network
// cards the gateway can work on.

#include "installer/flows.h"

#include <algorithm>

#include "installer/system.h"

#include "kv/atomic_file.h"
#include "kv/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace installer {

namespace {

std::string s(const QString& text) { return text.toStdString(); }
std::string path8(const QString& path) { return QFile::encodeName(path).toStdString(); }

} // namespace

QStringList networkCards()
{
    QStringList cards;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return cards;
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; ++i) {
            ifreq ifr {};
            std::strncpy(ifr.ifr_name, i->if_name, IFNAMSIZ - 1);
            if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags & IFF_LOOPBACK))
                continue;
            if (::ioctl(fd, SIOCGIFHWADDR, &ifr) != 0 || ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER)
                continue;
            // TUN/TAP devices (the gateway's own twins among them) and
            // bridges carry no frames of a card of their own.
            ethtool_drvinfo info {};
            info.cmd = ETHTOOL_GDRVINFO;
            ifr.ifr_data = reinterpret_cast<char*>(&info);
            if (::ioctl(fd, SIOCETHTOOL, &ifr) == 0 &&
                (!std::strcmp(info.driver, "tun") || !std::strcmp(info.driver, "bridge")))
                continue;
            cards << QString::fromLocal8Bit(i->if_name);
        }
        ::if_freenameindex(list);
    }
    ::close(fd);
    return cards;
}

// ---- boot-time units ----

namespace {

const QString kUnitMark = QStringLiteral("# Written by the Brimwell installer.");

QString unitFolder() { return QDir(rootPaths().root).filePath(QStringLiteral("etc/systemd/system")); }
QString unitPath(const char* name) { return unitFolder() + u'/' + QLatin1String(name); }
QString unitLink(const char* name)
{
    return unitFolder() + QStringLiteral("/multi-user.target.wants/") + QLatin1String(name);
}

bool ourUnit(const QString& path)
{
    std::string text;
    return kv::readFile(path8(path), text) && QString::fromStdString(text).startsWith(kUnitMark + u'\n');
}

} // namespace

QString gatewayUnitPath() { return unitPath(gatewayUnitName); }

QString gatewayUnitLink() { return unitLink(gatewayUnitName); }

QString systemdArgument(const QString& argument, bool program)
{
    QString out;
    bool quote = argument.isEmpty();
    for (QChar c : argument) {
        if (c == u'%' || (c == u'$' && !program)) {
            // Specifiers (and, past the program, variables): doubled, they
            // stand for themselves.
            out += c;
            out += c;
        } else if (c == u'\\' || c == u'"') {
            out += u'\\';
            out += c;
            quote = true;
        } else {
            quote = quote || c.isSpace() || c == u'\'' || c == u';';
            out += c;
        }
    }
    return quote ? u'"' + out + u'"' : out;
}

QString gatewayUnitText(const QString& tool, const QStringList& cards)
{
    QString text = kUnitMark + QStringLiteral(
        "\n# Prepares the gateway's network cards again at every start: their twins\n"
        "# and pass programs do not survive a restart. Logons wait for it, since\n"
        "# the gateway's host starts in the user's session.\n"
        "[Unit]\n"
        "Description=Korvellin Brimwell gateway cards\n"
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        "Before=systemd-user-sessions.service\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "RemainAfterExit=yes\n");
    for (const QString& card : cards)
        text += QStringLiteral("ExecStart=") + systemdArgument(tool, true) + QStringLiteral(" prepare ") +
                systemdArgument(card) + u'\n';
    text += QStringLiteral("\n[Install]\nWantedBy=multi-user.target\n");
    return text;
}

namespace {

/// systemctl with @p arguments, when systemd runs the machine this root is;
/// true when it did what was asked (or there is no systemd to ask).
bool systemctl(const QStringList& arguments)
{
    if (!systemdRuns())
        return true;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
    QString said;
    const ExecResult r = program.isEmpty() ? ExecResult{} : ExecAndWait(program, arguments, false, {}, &said);
    if (r.started && !r.crashed && r.exitCode == 0)
        return true;
    kv::log::warning(s(QStringLiteral("systemctl ") + arguments.join(u' ') + QStringLiteral(": ") +
                       (program.isEmpty() ? QStringLiteral("no systemctl") : said.trimmed())));
    return false;
}

/// A running systemd reads the changed unit folder again. Nothing to tell
/// when no systemd runs, or when the installer works below another root.
void reloadSystemd()
{
    systemctl({QStringLiteral("daemon-reload")});
}

/// Writes the unit @p name with @p text and enables it with a link in
/// multi-user.target.wants, as "systemctl enable" makes it. False when
/// systemd's unit folder does not exist; throws when @p program (the unit's
/// program) holds a quote or a backslash, or the unit cannot be written.
bool installUnit(const char* name, const QString& program, const QString& text)
{
    if (!QFileInfo(unitFolder()).isDir())
        return false;
    // systemd runs no program whose path holds a quote or a backslash.
    for (QChar c : program)
        if (c == u'"' || c == u'\'' || c == u'\\')
            throw std::runtime_error(s(QStringLiteral("systemd cannot start ") + program +
                                       QStringLiteral(" when the machine starts: its path holds a quote or a backslash")));
    const kv::WriteResult w = kv::writeFileAtomic(path8(unitPath(name)), s(text), 0644);
    if (!w)
        throw std::runtime_error(w.message);
    const QString link = unitLink(name);
    const QString wants = QFileInfo(link).absolutePath();
    if (!QFileInfo(wants).isDir() && !QDir().mkdir(wants))
        throw std::runtime_error(s(wants + QStringLiteral(" cannot be created")));
    // A relative link, so that it holds below any root.
    const std::string target = std::string("../") + name;
    char old[256] = {};
    const ssize_t n = ::readlink(path8(link).c_str(), old, sizeof old - 1);
    if (n < 0 || std::string(old, size_t(n)) != target) {
        QFile::remove(link);
        if (::symlink(target.c_str(), path8(link).c_str()) != 0)
            throw std::runtime_error(s(link + QStringLiteral(" cannot be made: ")) + std::strerror(errno));
    }
    reloadSystemd();
    return true;
}

/// Disables the unit @p name and moves it to the Trash when it is one the
/// installer wrote; true when no unit of ours is left.
bool removeUnit(const char* name, bool stop)
{
    const QString unit = unitPath(name);
    const bool ours = ourUnit(unit);
    if (!ours && QFileInfo::exists(unit))
        return true; // another unit of that name: not ours to remove
    if (ours && stop)
        systemctl({QStringLiteral("stop"), QLatin1String(name)});
    // The enabling link goes, also one left pointing nowhere.
    struct stat st {};
    if (::lstat(path8(unitLink(name)).c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !QFile::remove(unitLink(name)))
        return false;
    if (!ours)
        return true;
    const bool moved = MoveToTrash(unit);
    reloadSystemd();
    return moved;
}

} // namespace

bool installGatewayUnit(const QString& tool, const QStringList& cards)
{
    if (!installUnit(gatewayUnitName, tool, gatewayUnitText(tool, cards))) {
        kv::log::warning(s(unitFolder() + QStringLiteral(" does not exist (no systemd): the gateway's cards are not "
                                                         "prepared again when the machine starts")));
        return false;
    }
    return true;
}

bool removeGatewayUnit()
{
    return removeUnit(gatewayUnitName, false);
}

// ---- the database server's unit ----

QString databaseUnitPath() { return unitPath(databaseUnitName); }

QString databaseUnitText(const QString& server, const QString& folder, const QString& terminalUser)
{
    QString work = folder;
    work.replace(u'%', QStringLiteral("%%"));
    // What the launcher says goes to KDBServer.log beside it, as when the
    // install starts it itself, so that the install can say why a server
    // that does not come up stopped. A folder systemd could not take as a
    // plain path leaves it in the journal.
    QString logLine;
    const QString log = work + QStringLiteral("KDBServer.log");
    if (!std::any_of(log.cbegin(), log.cend(), [](QChar c) { return c.isSpace() || c == u'"' || c == u'\'' || c == u'\\'; }))
        logLine = QStringLiteral("\nStandardOutput=append:") + log + QStringLiteral("\nStandardError=append:") + log;
    return kUnitMark + QStringLiteral(
        "\n# Starts the database server of the payment terminals with the machine.\n"
        "# The launcher reads the installation's default login (root's alone) and\n"
        "# runs PostgreSQL under the database's own account (postgres).\n"
        "[Unit]\n"
        "Description=Korvellin DBServer\n"
        "After=network.target\n"
        "Before=systemd-user-sessions.service\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "WorkingDirectory=") + work + QStringLiteral("\nExecStart=") + systemdArgument(server, true) +
        (terminalUser.isEmpty() ? QString() : QStringLiteral(" --terminal-user ") + systemdArgument(terminalUser)) +
        logLine +
        QStringLiteral("\nRestart=on-failure\n"
                       "RestartSec=5\n"
                       "TimeoutStopSec=90\n"
                       "\n[Install]\nWantedBy=multi-user.target\n");
}

bool installDatabaseUnit(const QString& server, const QString& folder, const QString& terminalUser)
{
    return installUnit(databaseUnitName, server, databaseUnitText(server, folder, terminalUser));
}

bool startDatabaseUnit()
{
    return systemctl({QStringLiteral("start"), QLatin1String(databaseUnitName)});
}

bool removeDatabaseUnit()
{
    return removeUnit(databaseUnitName, true);
}

bool systemdRuns()
{
    return QDir::cleanPath(rootPaths().root) == QLatin1String("/") &&
           QFileInfo(QStringLiteral("/run/systemd/system")).isDir();
}

} // namespace installer
