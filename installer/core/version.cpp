/*
 * Describes the Windows version the installer acts as, without asking any real system. A hook set
 * through setVersionProvider wins; otherwise the profile named by the KV_INSTALLER_WINDOWS
 * environment variable is used, and otherwise the "linux" profile. Each query function calls
 * currentVersion afresh and reads its platform, major, minor, service pack or wow64 fields, so a
 * changed provider or variable takes effect on the next call. The profiles are built once, on
 * first use, into a sorted map that nothing modifies afterwards.
 */
#include "installer/system.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace installer {
namespace {

// Guards g_versionProvider between setVersionProvider and currentVersion.
std::mutex g_versionMutex;
// Empty by default; while it is empty, currentVersion falls back to the environment and the
// profile table.
VersionProvider g_versionProvider;

// Fills every field except ok, which keeps its default; the service pack text is read as Latin-1.
WinVersion make(Platform p, unsigned major, unsigned minor, unsigned build, const char* sp, Wow64 wow)
{
    WinVersion v;
    v.platform = p;
    v.major = major;
    v.minor = minor;
    v.build = build;
    v.servicePack = QString::fromLatin1(sp);
    v.wow64 = wow;
    return v;
}

const std::map<QString, WinVersion>& profiles()
{
    using P = Platform;
    // A function-local static, so the table is built once on the first call. "linux" carries the
    // same values as "8", and "unknown" differs from a default WinVersion only in ok being false.
    static const std::map<QString, WinVersion> list{
        {"95", make(P::Windows9x, 4, 0, 950, "", Wow64::Missing)},
        {"98", make(P::Windows9x, 4, 10, 1998, "", Wow64::Missing)},
        {"98se", make(P::Windows9x, 4, 10, 2222, " A", Wow64::Missing)},
        {"me", make(P::Windows9x, 4, 90, 3000, "", Wow64::Missing)},
        {"nt4", make(P::NT, 4, 0, 1381, "Service Pack 6", Wow64::Missing)},
        {"2000", make(P::NT, 5, 0, 2195, "Service Pack 4", Wow64::Missing)},
        {"xp", make(P::NT, 5, 1, 2600, "Service Pack 3", Wow64::No)},
        {"2003", make(P::NT, 5, 2, 3790, "Service Pack 2", Wow64::No)},
        {"xp-x64", make(P::NT, 5, 2, 3790, "Service Pack 2", Wow64::Yes)},
        {"vista", make(P::NT, 6, 0, 6002, "Service Pack 2", Wow64::No)},
        {"7-x86", make(P::NT, 6, 1, 7601, "Service Pack 1", Wow64::No)},
        {"7-x64", make(P::NT, 6, 1, 7601, "Service Pack 1", Wow64::Yes)},
        {"8", make(P::NT, 6, 2, 9200, "", Wow64::Yes)},
        {"8.1-x86", make(P::NT, 6, 3, 9600, "", Wow64::No)},
        {"8.1-x64", make(P::NT, 6, 3, 9600, "", Wow64::Yes)},
        {"linux", make(P::NT, 6, 2, 9200, "", Wow64::Yes)},
        {"unknown", [] { WinVersion v; v.ok = false; return v; }()},
    };
    return list;
}

} // namespace

std::optional<WinVersion> versionProfile(const QString& name)
{
    // The name is lowered first, so "XP" and "xp" find the same profile; every key in the table is
    // lower case.
    auto it = profiles().find(name.toLower());
    if (it == profiles().end())
        return std::nullopt;
    return it->second;
}

QStringList versionProfileNames()
{
    QStringList names;
    // Names come out in the map's sorted key order, not in the order of the table: "2000" comes
    // before "2003", which comes before "7-x64".
    for (const auto& [name, v] : profiles())
        names << name;
    return names;
}

void setVersionProvider(VersionProvider provider)
{
    std::lock_guard lock(g_versionMutex);
    g_versionProvider = std::move(provider);
}

WinVersion currentVersion()
{
    {
        std::lock_guard lock(g_versionMutex);
        // The provider is called while the mutex is held, so it must not itself call
        // setVersionProvider.
        if (g_versionProvider)
            return g_versionProvider();
    }
    const QString named = systemEnvironment().variable("KV_INSTALLER_WINDOWS");
    if (!named.isEmpty()) {
        // A name that matches no profile is ignored rather than reported, and the "linux" default
        // is used instead.
        if (auto v = versionProfile(named))
            return *v;
    }
    // The "linux" key is in the table, so this optional always holds a value.
    return *versionProfile(QStringLiteral("linux"));
}

int GetWinVersionIndex()
{
    // For example, "98se" has minor 10 and service pack " A", whose second character is 'A',
    // giving 2; "98", with an empty service pack, gives 1. NT 6.2 and 6.3 both give 10, so "8",
    // both "8.1" profiles and the fallback "linux" all yield 10.
    const WinVersion v = currentVersion();
    if (!v.ok)
        return -1;
    if (v.platform == Platform::Windows9x) {
        if (v.major == 4 && v.minor == 0)
            return 0;
        if (v.major == 4 && v.minor == 10)
            return v.servicePack.size() >= 2 && v.servicePack[1] == u'A' ? 2 : 1;
        if (v.major == 4 && v.minor == 90)
            return 3;
        return -1;
    }
    if (v.platform == Platform::NT) {
        if (v.major <= 4)
            return 4;
        if (v.major == 5)
            return v.minor == 0 ? 5 : v.minor == 1 ? 6 : v.minor == 2 ? 7 : -1;
        if (v.major == 6)
            return v.minor == 0 ? 8 : v.minor == 1 ? 9 : (v.minor == 2 || v.minor == 3) ? 10 : -1;
    }
    return -1;
}

bool IsWin95()
{
    const WinVersion v = currentVersion();
    return v.ok && v.platform == Platform::Windows9x && v.major >= 4 && v.minor == 0;
}

bool IsWinME()
{
    const WinVersion v = currentVersion();
    return v.ok && v.platform == Platform::Windows9x && v.major == 4 && v.minor == 90;
}

bool IsWinNT()
{
    const WinVersion v = currentVersion();
    return v.ok && v.platform == Platform::NT;
}

bool IsNT5OrLater()
{
    const WinVersion v = currentVersion();
    return v.ok && v.platform == Platform::NT && v.major > 4;
}

bool IsWinXP()
{
    const WinVersion v = currentVersion();
    return v.ok && v.platform == Platform::NT && v.major == 5 && v.minor == 1;
}

bool IsNT6()
{
    // Reads only the major number; ok and platform are not checked.
    return currentVersion().major == 6;
}

bool IsWow64()
{
    // Missing and No both give false, while CallFails becomes an exception for the caller.
    switch (currentVersion().wow64) {
    case Wow64::Yes: return true;
    case Wow64::CallFails: throw std::runtime_error("Bad process handle");
    default: return false;
    }
}

} // namespace installer
