// The firewall store of authorised programs and its nftables realisation.

#include "installer/flows.h"

#include "installer/system.h"

#include "kv/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <map>

namespace installer {

namespace {

// s gives the UTF-8 text of a QString, used for the store's content. path8 gives a path's bytes in
// the local file-name encoding, which the kv file calls take.
std::string s(const QString& text) { return text.toStdString(); }
std::string path8(const QString& path) { return QFile::encodeName(path).toStdString(); }

} // namespace

// ---- firewall ----

StoreFirewall::StoreFirewall(QStringList nft) : nft_(std::move(nft)) {}

// The store sits below rootPaths().root, so a different root moves it along with the rest of the
// installation.
QString StoreFirewall::storePath()
{
    return QDir(rootPaths().root).filePath(QStringLiteral("var/lib/korvellin/firewall/authorised"));
}

namespace {
// Each stored line is "program<TAB>name". Only the part before the first tab is returned, and
// empty lines are skipped. A store that cannot be read gives an empty list, so nothing counts as
// authorised.
QStringList storedPrograms()
{
    std::string text;
    if (!kv::readFile(path8(StoreFirewall::storePath()), text))
        return {};
    QStringList programs;
    for (const QString& line : QString::fromUtf8(text.data(), int(text.size())).split(u'\n', Qt::SkipEmptyParts))
        programs << line.section(u'\t', 0, 0);
    return programs;
}
} // namespace

// The store is read again on every call, and the path must match an entry exactly, case included.
bool StoreFirewall::isAuthorised(const QString& program)
{
    return storedPrograms().contains(program);
}

QList<int> StoreFirewall::portsOf(const QString& programName)
{
    // The database server's port and the terminal's PayPal callback port.
    static const std::map<QString, QList<int>> ports = {
        {QStringLiteral("kdbserver.exe"), {12010}},
        {QStringLiteral("kiostar.exe"), {83}},
    };
    // The name is lowercased before the lookup, so "KDBServer.exe" finds the same entry. An
    // unknown program gets no ports, so it adds no rule even when stored.
    auto it = ports.find(programName.toLower());
    return it == ports.end() ? QList<int>() : it->second;
}

// For {"/opt/c/Kiostar.exe"} the name is Kiostar.exe and the port is 83, giving the line tcp dport
// 83 accept comment "Kiostar.exe". An empty list still yields the table, with an input chain that
// only accepts. The table is declared before the delete so that the delete always has a table to
// remove.
QString StoreFirewall::ruleset(const QStringList& programs)
{
    QString rules;
    for (const QString& program : programs) {
        const QString name = QFileInfo(program).fileName();
        for (int port : portsOf(name))
            rules += QStringLiteral("    tcp dport %1 accept comment \"%2\"\n").arg(port).arg(name);
    }
    // Declared, emptied and refilled in one transaction: the table is
    // replaced as a whole.
    return QStringLiteral("table inet korvellin\ndelete table inet korvellin\ntable inet korvellin {\n"
                          "  chain input {\n    type filter hook input priority filter - 1; policy accept;\n") +
           rules + QStringLiteral("  }\n}\n");
}

void StoreFirewall::add(const QString& program, const QString& name)
{
    // A tab or newline would split the store's one-line entries, and a double quote would end the
    // rule's quoted comment. Such characters in either string refuse the entry before anything
    // changes.
    for (QChar ch : program + name)
        if (ch.unicode() < 0x20 || ch == u'"' || ch.unicode() == 0x7f)
            throw std::runtime_error("the program's path cannot be a firewall entry");
    QStringList programs = storedPrograms();
    // An entry that is already stored touches neither the store nor nft.
    if (programs.contains(program))
        return;
    std::string text;
    // The raw text is read again so existing lines keep their stored names. A missing store leaves
    // the text empty, and the new line becomes the first.
    kv::readFile(path8(storePath()), text);
    text += s(program + u'\t' + name + u'\n');
    programs << program;
    // The rules are loaded before the store is written, so a refusal by nft leaves the store as it
    // was. With an empty command list only the store changes. Otherwise the first element is the
    // program, and "-f -" makes it read the ruleset from standard input.
    if (!nft_.isEmpty()) {
        QProcess nft;
        nft.start(nft_.first(), nft_.mid(1) + QStringList{QStringLiteral("-f"), QStringLiteral("-")});
        if (!nft.waitForStarted(10000))
            throw std::runtime_error("nft cannot be started");
        nft.write(ruleset(programs).toUtf8());
        nft.closeWriteChannel();
        if (!nft.waitForFinished(30000) || nft.exitStatus() != QProcess::NormalExit || nft.exitCode() != 0)
            throw std::runtime_error("nft refused the rules: " + nft.readAllStandardError().trimmed().toStdString());
    }
    QDir().mkpath(QFileInfo(storePath()).absolutePath());
    const kv::WriteResult w = kv::writeFileAtomic(path8(storePath()), text, 0644);
    if (!w)
        throw std::runtime_error(w.message);
}


// Returns true when there was nothing to remove, or when rules and store were both updated.
// Returns false when nft cannot start or refuses, and then the store is left untouched.
bool StoreFirewall::remove(const QString& program)
{
    std::string text;
    if (!kv::readFile(QFile::encodeName(storePath()).toStdString(), text))
        return true;
    QStringList kept, programs;
    bool found = false;
    for (const QString& line : QString::fromUtf8(text.data(), int(text.size())).split(u'\n', Qt::SkipEmptyParts)) {
        if (line.section(u'\t', 0, 0) == program) {
            found = true;
            continue;
        }
        kept << line;
        programs << line.section(u'\t', 0, 0);
    }
    if (!found)
        return true;
    if (!nft_.isEmpty()) {
        QProcess nft;
        nft.start(nft_.first(), nft_.mid(1) + QStringList{QStringLiteral("-f"), QStringLiteral("-")});
        if (!nft.waitForStarted(10000))
            return false;
        // The last entry takes the table with it: the installs made it.
        nft.write(programs.isEmpty() ? QByteArrayLiteral("table inet korvellin\ndelete table inet korvellin\n")
                                     : ruleset(programs).toUtf8());
        nft.closeWriteChannel();
        if (!nft.waitForFinished(30000) || nft.exitStatus() != QProcess::NormalExit || nft.exitCode() != 0)
            return false;
    }
    // Removing the last entry deletes the store file, which storedPrograms then reads as an empty
    // list.
    if (kept.isEmpty())
        return QFile::remove(storePath());
    return bool(kv::writeFileAtomic(QFile::encodeName(storePath()).toStdString(), s(kept.join(u'\n') + u'\n'), 0644));
}

} // namespace installer
