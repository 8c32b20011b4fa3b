/*
 * Checks whether the Qt WebEngine helper process is installed and, if it is, records the Chromium
 * and engine versions reported by the linked library. CheckBrowserEngine then turns that record
 * into a pass or a message for the user, depending on whether the Chromium major version reaches
 * kMinimumChromiumMajor.
 */
#include "kiostar/program/browser_engine.h"

#include <QFileInfo>
#include <QLibraryInfo>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

namespace kiostar {

BrowserEngineInfo InstalledBrowserEngine()
{
    BrowserEngineInfo info;
    // The engine renders in a helper process; without it no page ever shows.
    QString helper = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    // QTWEBENGINEPROCESS_PATH takes precedence; only when it is unset or empty is the helper
    // looked for in Qt's library executables directory.
    if (helper.isEmpty())
        helper = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess";
    const QFileInfo fi(helper);
    info.present = fi.isFile() && fi.isExecutable();
    // Versions are filled only when the helper is an executable file, so a missing helper leaves
    // chromiumVersion empty, and CheckBrowserEngine reports that as not found.
    if (info.present) {
        info.chromiumVersion = QString::fromLatin1(qWebEngineChromiumVersion());
        info.engineVersion = QString::fromLatin1(qWebEngineVersion());
    }
    return info;
}

BrowserEngineCheck CheckBrowserEngine(const BrowserEngineInfo& info)
{
    const QString minimum = QStringLiteral("Chromium %1").arg(kMinimumChromiumMajor);
    const QString notFound =
        QStringLiteral("On this computer was not found any version of Qt WebEngine.\n"
                       "Please check installation of Qt WebEngine (%1 or later) and run program again.")
            .arg(minimum);
    // The engine version is optional in the message: without it only "Chromium X" is shown.
    const QString found = info.engineVersion.isEmpty()
        ? QStringLiteral("Chromium %1").arg(info.chromiumVersion)
        : QStringLiteral("%1, Chromium %2").arg(info.engineVersion, info.chromiumVersion);
    const QString old = QStringLiteral("You are using an old version of Qt WebEngine (%1).\n"
                                       "Korvellin Vendrikalo will not be displayed well.\n"
                                       "Please upgrade Qt WebEngine to %2 or later and run program again.")
                            .arg(found, minimum);
    if (!info.present || info.chromiumVersion.isEmpty())
        return {false, notFound};
    bool isNumber = false;
    // The major number is the text before the first dot, e.g. "108.0.5359.220" gives 108; a first
    // part that is not a number counts as not found rather than old.
    const int major = info.chromiumVersion.section(u'.', 0, 0).toInt(&isNumber);
    if (!isNumber)
        return {false, notFound};
    if (major < kMinimumChromiumMajor)
        return {false, old};
    return {true, {}};
}

} // namespace kiostar
