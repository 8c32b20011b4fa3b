// The machine's boot-time units written by the installs, and the network
// cards the gateway can work on.

#include "installer/flows.h"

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

// ---- the gateway's boot-time unit ----

namespace {

const QString kUnitMark = QStringLiteral("# Written by the Brimwell installer.");

QString unitFolder() { return QDir(rootPaths().root).filePath(QStringLiteral("etc/systemd/system")); }

/// A running systemd reads the changed unit folder again. Nothing to tell
/// when no systemd runs, or when the installer works below another root.
void reloadSystemd()
{
    if (QDir::cleanPath(rootPaths().root) != QLatin1String("/") ||
        !QFileInfo(QStringLiteral("/run/systemd/system")).isDir())
        return;
    const QString systemctl = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
    QString said;
    const ExecResult r = systemctl.isEmpty()
                             ? ExecResult{}
                             : ExecAndWait(systemctl, {QStringLiteral("daemon-reload")}, false, {}, &said);
    if (!r.started || r.crashed || r.exitCode != 0)
        kv::log::warning(s(QStringLiteral("systemd did not read its units again: ") +
                           (systemctl.isEmpty() ? QStringLiteral("no systemctl") : said.trimmed())));
}

bool ourUnit(const QString& path)
{
    std::string text;
    return kv::readFile(path8(path), text) && QString::fromStdString(text).startsWith(kUnitMark + u'\n');
}

} // namespace

QString gatewayUnitPath() { return unitFolder() + u'/' + QLatin1String(gatewayUnitName); }

QString gatewayUnitLink()
{
    return unitFolder() + QStringLiteral("/multi-user.target.wants/") + QLatin1String(gatewayUnitName);
}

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

bool installGatewayUnit(const QString& tool, const QStringList& cards)
{
    if (!QFileInfo(unitFolder()).isDir()) {
        kv::log::warning(s(unitFolder() + QStringLiteral(" does not exist (no systemd): the gateway's cards are not "
                                                         "prepared again when the machine starts")));
        return false;
    }
    // systemd runs no program whose path holds a quote or a backslash.
    for (QChar c : tool)
        if (c == u'"' || c == u'\'' || c == u'\\')
            throw std::runtime_error(s(QStringLiteral("systemd cannot start ") + tool +
                                       QStringLiteral(" when the machine starts: its path holds a quote or a backslash")));
    const kv::WriteResult w = kv::writeFileAtomic(path8(gatewayUnitPath()), s(gatewayUnitText(tool, cards)), 0644);
    if (!w)
        throw std::runtime_error(w.message);
    const QString link = gatewayUnitLink();
    const QString wants = QFileInfo(link).absolutePath();
    if (!QFileInfo(wants).isDir() && !QDir().mkdir(wants))
        throw std::runtime_error(s(wants + QStringLiteral(" cannot be created")));
    // A relative link, so that it holds below any root.
    const std::string target = std::string("../") + gatewayUnitName;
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

bool removeGatewayUnit()
{
    const QString unit = gatewayUnitPath();
    const bool ours = ourUnit(unit);
    if (!ours && QFileInfo::exists(unit))
        return true; // another unit of that name: not ours to remove
    // The enabling link goes, also one left pointing nowhere.
    struct stat st {};
    if (::lstat(path8(gatewayUnitLink()).c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        !QFile::remove(gatewayUnitLink()))
        return false;
    if (!ours)
        return true;
    const bool moved = MoveToTrash(unit);
    reloadSystemd();
    return moved;
}


} // namespace installer
