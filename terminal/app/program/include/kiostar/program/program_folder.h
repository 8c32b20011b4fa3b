#pragma once
// Where the terminal keeps "XML", "Data", "Templates" and "www": beside the
// program file, unless the command line ("--program-folder DIR" or
// "--program-folder=DIR") or the environment (KIOSTAR_PROGRAM_FOLDER) names
// another folder, for installs whose program folder is read-only and for
// tests. The command line wins over the environment.

#include <QString>
#include <QStringList>

namespace kiostar {

/// The canonical path of the running program file.
QString RunningProgramPath();

/// The program folder, ending with '/'. @p arguments: the command line
/// without the program name; @p environmentValue: KIOSTAR_PROGRAM_FOLDER
/// (empty when unset); @p programPath: the program file.
QString ResolveProgramFolder(const QStringList& arguments, const QString& environmentValue,
                             const QString& programPath);

} // namespace kiostar
