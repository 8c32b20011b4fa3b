// What the flows share beyond one run: the secret comparison, the check
// before a program of an install folder runs, and the install records.

#include "installer/flows.h"

#include "installer/system.h"

#include "kv/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace installer {

namespace {

std::string s(const QString& text) { return text.toStdString(); }
std::string path8(const QString& path) { return QFile::encodeName(path).toStdString(); }

} // namespace

// ---- small helpers ----

bool sameSecret(const QString& a, const QString& b)
{
    const QByteArray x = a.toUtf8(), y = b.toUtf8();
    unsigned diff = unsigned(x.size() ^ y.size());
    const int n = std::max(x.size(), y.size());
    for (int i = 0; i < n; ++i) {
        const unsigned char cx = i < x.size() ? uchar(x[i]) : 0;
        const unsigned char cy = i < y.size() ? uchar(y[i]) : 0;
        diff |= unsigned(cx ^ cy);
    }
    return diff == 0;
}

QString runProblem(const QString& program)
{
    const uid_t me = ::geteuid();
    QString root = QDir::cleanPath(rootPaths().root);
    QString p = QDir::cleanPath(program);
    while (true) {
        struct stat st {};
        if (::lstat(path8(p).c_str(), &st) != 0)
            return p + QStringLiteral(" cannot be read");
        if (S_ISLNK(st.st_mode))
            return p + QStringLiteral(" is a link");
        if (st.st_uid != 0 && st.st_uid != me)
            return p + QStringLiteral(" belongs to another user");
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return p + QStringLiteral(" can be changed by other users");
        if (p == root || p == QLatin1String("/"))
            return {};
        const QString parent = QFileInfo(p).absolutePath();
        if (parent == p)
            return {};
        if (!(parent + u'/').startsWith(root == QLatin1String("/") ? root : root + u'/') && parent != root)
            return {};
        p = parent;
    }
}

// ---- install record ----

void InstallRecord::add(const QString& kind, const QString& what)
{
    const QString line = kind + u' ' + what;
    if (!entries.contains(line))
        entries << line;
}

void InstallRecord::store() const
{
    kv::Registry reg(kv::RootKey::CurrentUser);
    if (!reg.openKey(s(QLatin1String(installRecordKey) + flow), true))
        throw kv::RegistryError("cannot open the install record");
    reg.writeString("InstallPath", s(folder));
    reg.writeString("Entries", s(entries.join(u'\n')));
}

InstallRecord InstallRecord::load(const QString& flow)
{
    InstallRecord r;
    r.flow = flow;
    kv::Registry reg(kv::RootKey::CurrentUser);
    if (!reg.openKeyReadOnly(s(QLatin1String(installRecordKey) + flow)))
        return r;
    r.folder = QString::fromStdString(reg.tryReadString("InstallPath").value_or(std::string()));
    const QString e = QString::fromStdString(reg.tryReadString("Entries").value_or(std::string()));
    r.entries = e.split(u'\n', Qt::SkipEmptyParts);
    return r;
}

} // namespace installer
