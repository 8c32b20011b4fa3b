/*
 * Finds the folder the terminal works from. A --program-folder argument wins over the environment
 * value, and the environment value wins over the folder of the running executable. The result is
 * absolute, cleaned and always ends with '/', so callers append file names directly.
 */
#include "kiostar/program/program_folder.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>

namespace kiostar {

QString RunningProgramPath()
{
    std::error_code ec;
    const auto path = std::filesystem::canonical("/proc/self/exe", ec);
    // If /proc/self/exe cannot be resolved the path is empty.
    return ec ? QString() : QString::fromStdString(path.string());
}

QString ResolveProgramFolder(const QStringList& arguments, const QString& environmentValue,
                             const QString& programPath)
{
    QString folder;
    // The last --program-folder wins; a bare one as the final argument has no value and is
    // ignored.
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (arg == QLatin1String("--program-folder") && i + 1 < arguments.size())
            folder = arguments[++i];
        else if (arg.startsWith(QLatin1String("--program-folder=")))
            folder = arg.mid(int(sizeof("--program-folder=")) - 1);
    }
    if (folder.isEmpty())
        folder = environmentValue;
    if (folder.isEmpty())
        folder = QFileInfo(programPath).absolutePath();
    folder = QDir::cleanPath(QDir(folder).absolutePath());
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

} // namespace kiostar
