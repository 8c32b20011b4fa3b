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
    if (helper.isEmpty())
        helper = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess";
    const QFileInfo fi(helper);
    info.present = fi.isFile() && fi.isExecutable();
    if (info.present)
        info.chromiumVersion = QString::fromLatin1(qWebEngineChromiumVersion());
    return info;
}

BrowserEngineCheck CheckBrowserEngine(const BrowserEngineInfo& info)
{
    static const QString notFound =
        QStringLiteral("On this computer was not found any version of Internet Explorer.\n"
                       "Please check installation of Internet Explorer and run program again.");
    static const QString old = QStringLiteral("You are using an old version of Internet Explorer.\n"
                                              "Korvellin Vendrikalo will not be displayed well.\n"
                                              "Please upgrade Internet Explorer and run program again.");
    if (!info.present || info.chromiumVersion.isEmpty())
        return {false, notFound};
    bool isNumber = false;
    const int major = info.chromiumVersion.section(u'.', 0, 0).toInt(&isNumber);
    if (!isNumber)
        return {false, notFound};
    if (major < kMinimumChromiumMajor)
        return {false, old};
    return {true, {}};
}

} // namespace kiostar
