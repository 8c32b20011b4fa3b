/*
 * Checks the command line and environment before start-up: it answers --help and --version,
 * notices a root start that the browser engine's sandbox would stop, picks the Qt platform, and
 * probes the X display. Each check returns an empty string when there is nothing to report and the
 * message text otherwise, so the caller can print it and end.
 */
#include "kiostar/program/command_line.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kiostar {

const char* TerminalVersion()
{
    return KIOSTAR_VERSION;
}

std::string UsageText()
{
    return "Usage: Kiostar.exe [--program-folder FOLDER] [--help] [--version]\n"
           "       Kiostar.exe [--program-folder FOLDER] --set-operator-pin\n"
           "The self-service payment terminal. One terminal runs per program file;\n"
           "a second start brings the running one forward.\n"
           "\n"
           "  --program-folder FOLDER  folder of XML/, Data/, Templates/ and www/\n"
           "                           (default: KIOSTAR_PROGRAM_FOLDER, else the\n"
           "                           program's own folder)\n"
           "  --set-operator-pin       set the PIN that opens the back-office window\n"
           "                           and end: typed twice at the console, or the\n"
           "                           first line of standard input (installers); by\n"
           "                           root or the account that runs the terminal.\n"
           "                           Until one is set the back office stays closed.\n"
           "  --help                   show this text and end\n"
           "  --version                show the version and end\n"
           "\n"
           "It needs an X display (DISPLAY); without a screen run it with\n"
           "QT_QPA_PLATFORM=offscreen.\n"
           "Exit codes: 0 ran (or the running terminal was asked to come forward),\n"
           "1 start failed (browser engine, single-instance guard), 2 no display,\n"
           "or run by root with the browser engine's sandbox on (it cannot start so:\n"
           "run the terminal as the kiosk account, or set QTWEBENGINE_DISABLE_SANDBOX=1).\n";
}

std::string InformationalAnswer(int argc, char** argv)
{
    // Scans from argv[1]; the first --help, -h or --version wins.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return UsageText();
        if (arg == "--version")
            return std::string("Kiostar.exe ") + TerminalVersion() + "\n";
        // The value after these options is skipped, so "--program-folder --version" names a folder
        // and yields no answer.
        if (arg == "--program-folder" || arg == "-platform" || arg == "--platform")
            ++i; // its value is no option
    }
    // Empty means no informational option was given and the terminal starts normally.
    return {};
}

std::string SandboxProblem(int argc, char** argv, unsigned euid)
{
    // Only an effective user ID of 0 can have this problem.
    if (euid != 0)
        return {};
    // Any non-empty value other than "0" turns the sandbox off; an unset, empty or "0" value keeps
    // it on.
    if (const char* off = std::getenv("QTWEBENGINE_DISABLE_SANDBOX"); off && *off && std::strcmp(off, "0") != 0)
        return {};
    // A substring match, so "--no-sandbox" anywhere in the flags counts.
    if (const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"); flags && std::strstr(flags, "--no-sandbox"))
        return {};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-sandbox") == 0)
            return {};
    }
    return "Kiostar: runs as root, and the browser engine cannot start as root with its sandbox on. "
           "Run the terminal as the kiosk account, or set QTWEBENGINE_DISABLE_SANDBOX=1 to run the "
           "engine without its sandbox.";
}

std::string ChosenPlatform(int argc, char** argv)
{
    // i + 1 < argc makes sure a value follows, so a trailing "-platform" is ignored. The first
    // option wins over QT_QPA_PLATFORM.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return argv[i + 1];
    }
    if (const char* p = std::getenv("QT_QPA_PLATFORM"); p && *p)
        return p;
    // With neither an option nor a non-empty variable, xcb is assumed, so the display check runs.
    return "xcb";
}

std::string DisplayProblem(const std::string& platform)
{
    // "xcb:option=value" and fall-back lists "xcb;offscreen": the first
    // entry is what Qt tries, and a failed xcb start aborts.
    const std::string first = platform.substr(0, platform.find_first_of(";:"));
    // "xcb;offscreen" gives "xcb" and is checked. "offscreen" or "wayland" skips the check.
    // Without ';' or ':', npos keeps the whole string.
    if (first != "xcb")
        return {};
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY is treated as unset.
    if (!display || !*display)
        return "Kiostar: no display: DISPLAY is not set. Start it in the X session of the kiosk, "
               "or without a screen with QT_QPA_PLATFORM=offscreen.";
    // Xlib reports a display it cannot open by a null result (Qt would abort).
    Display* d = XOpenDisplay(display);
    if (!d)
        return std::string("Kiostar: no display: cannot open the X display \"") + display +
               "\" (not running, or no access). Start it in the X session of the kiosk, "
               "or without a screen with QT_QPA_PLATFORM=offscreen.";
    // The connection only probes access and is closed at once; nothing of it is kept for Qt.
    XCloseDisplay(d);
    return {};
}

} // namespace kiostar
