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
           "The self-service payment terminal. One terminal runs per program file;\n"
           "a second start brings the running one forward.\n"
           "\n"
           "  --program-folder FOLDER  folder of XML/, Data/, Templates/ and www/\n"
           "                           (default: KIOSTAR_PROGRAM_FOLDER, else the\n"
           "                           program's own folder)\n"
           "  --help                   show this text and end\n"
           "  --version                show the version and end\n"
           "\n"
           "It needs an X display (DISPLAY); without a screen run it with\n"
           "QT_QPA_PLATFORM=offscreen.\n"
           "Exit codes: 0 ran (or the running terminal was asked to come forward),\n"
           "1 start failed (browser engine, single-instance guard), 2 no display.\n";
}

std::string InformationalAnswer(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return UsageText();
        if (arg == "--version")
            return std::string("Kiostar.exe ") + TerminalVersion() + "\n";
        if (arg == "--program-folder" || arg == "-platform" || arg == "--platform")
            ++i; // its value is no option
    }
    return {};
}

std::string ChosenPlatform(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return argv[i + 1];
    }
    if (const char* p = std::getenv("QT_QPA_PLATFORM"); p && *p)
        return p;
    return "xcb";
}

std::string DisplayProblem(const std::string& platform)
{
    // "xcb:option=value" and fall-back lists "xcb;offscreen": the first
    // entry is what Qt tries, and a failed xcb start aborts.
    const std::string first = platform.substr(0, platform.find_first_of(";:"));
    if (first != "xcb")
        return {};
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return "Kiostar: no display: DISPLAY is not set. Start it in the X session of the kiosk, "
               "or without a screen with QT_QPA_PLATFORM=offscreen.";
    // Xlib reports a display it cannot open by a null result (Qt would abort).
    Display* d = XOpenDisplay(display);
    if (!d)
        return std::string("Kiostar: no display: cannot open the X display \"") + display +
               "\" (not running, or no access). Start it in the X session of the kiosk, "
               "or without a screen with QT_QPA_PLATFORM=offscreen.";
    XCloseDisplay(d);
    return {};
}

} // namespace kiostar
