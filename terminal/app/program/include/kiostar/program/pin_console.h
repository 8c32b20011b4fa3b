#pragma once
// Setting the operator PIN at the terminal's console ("Kiostar.exe
// --set-operator-pin"): the only way a PIN is chosen, so that nobody who
// merely stands at the kiosk can choose one. Whoever may write the program
// folder's Data folder (root or the kiosk account) may set it. From a
// terminal the PIN is typed twice without echo; from a pipe (the installer)
// it is the first line of standard input.

#include <QString>

#include <cstdio>

namespace kiostar {

/// True when the arguments ask for --set-operator-pin.
bool AsksToSetOperatorPin(int argc, char** argv);

/// Reads the new PIN from standard input and stores its hash in @p pinFile,
/// starting the count of wrong tries again. Run by root, the file (and a
/// Data folder it had to create) goes to the owner of @p programFolder, the
/// account that runs the terminal. Messages go to @p out. Returns the exit
/// code: 0 set, 1 not set.
int SetOperatorPinAtConsole(const QString& programFolder, const QString& pinFile, FILE* out = stderr);

} // namespace kiostar
