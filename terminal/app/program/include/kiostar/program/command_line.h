#pragma once
// What Kiostar.exe settles before it creates anything: the informational
// options (--help, --version) and whether the display it would open exists.
// Without one, Qt's platform plugin would abort the process; the terminal
// says in one line what is missing instead and ends with kExitNoDisplay.

#include <string>

namespace kiostar {

/// Version of the terminal program.
const char* TerminalVersion();

/// Exit codes of Kiostar.exe besides 0 (ran, or another instance was asked
/// to come forward).
inline constexpr int kExitStartFailed = 1; ///< browser engine or single-instance guard
inline constexpr int kExitNoDisplay = 2;   ///< no display to open
inline constexpr int kExitRootSandbox = 2; ///< run by root with the browser engine's sandbox on

/// The text of --help.
std::string UsageText();

/// When the arguments ask for --help or --version: the text to print (the
/// program then ends with 0). Empty otherwise.
std::string InformationalAnswer(int argc, char** argv);

/// The Qt platform the program would use: "-platform NAME" among the
/// arguments, else QT_QPA_PLATFORM, else "xcb" (the X11 default).
std::string ChosenPlatform(int argc, char** argv);

/// Empty unless the program runs as root (@p euid 0) with the browser
/// engine's sandbox on, which the engine cannot start with: then one line
/// saying so and what to do. The sandbox is off with QTWEBENGINE_DISABLE_SANDBOX
/// set (not "0"), "--no-sandbox" in QTWEBENGINE_CHROMIUM_FLAGS, or
/// "--no-sandbox" among the arguments.
std::string SandboxProblem(int argc, char** argv, unsigned euid);

/// Empty when the chosen platform can start; otherwise one line saying what
/// is missing and how to run without a screen. Only X11 is checked (by
/// opening the display); other platforms (offscreen, minimal, ...) need none.
std::string DisplayProblem(const std::string& platform);

} // namespace kiostar
