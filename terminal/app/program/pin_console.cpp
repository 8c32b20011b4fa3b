/*
 * Sets the operator PIN from the terminal's console. AsksToSetOperatorPin scans the command line
 * for the request. SetOperatorPinAtConsole reads the PIN twice with echo off when standard input
 * is a terminal, or once from piped input. It then stores the PIN through OperatorPin, removes the
 * wrong-try file and, when run as root, hands the new files to the owner of the program folder.
 * Each std::string copy of the PIN is wiped once it has been handed on, and the function returns 0
 * on success and 1 on any refusal, with a message on @p out.
 */
#include "kiostar/program/pin_console.h"

#include "kiostar/program/operator_pin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <sodium.h>

namespace kiostar {

namespace {

/// One line of standard input without its line end; false at its end.
bool readLine(std::string& line)
{
    // Reads one byte per call so that nothing after the line end is taken from standard input.
    line.clear();
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        // A read interrupted by a signal is retried rather than taken as the end of input.
        if (n < 0 && errno == EINTR)
            continue;
        // At end of input or on a read error, a last line without '\n' still counts; with nothing
        // read the result is false.
        if (n <= 0)
            return !line.empty();
        if (c == '\n')
            break;
        line.push_back(c);
    }
    // A trailing carriage return is dropped, so "1234\r\n" gives "1234".
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

/// Asks for one line on the terminal with echo off.
bool askHidden(const char* prompt, std::string& line, FILE* out)
{
    std::fputs(prompt, out);
    std::fflush(out);
    termios saved{};
    // With piped input tcgetattr fails, so echo is left alone and nothing is restored afterwards.
    const bool tty = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        // Only ECHO is cleared; line editing stays on, so the entry still ends at Enter.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool ok = readLine(line);
    if (tty)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed, so a newline is printed to keep the next output on a line of
    // its own.
    std::fputc('\n', out);
    return ok;
}

// Zeroes the characters before clearing, because clear() alone leaves them in the buffer.
void wipe(std::string& s)
{
    if (!s.empty())
        sodium_memzero(s.data(), s.size());
    s.clear();
}

/// Hands @p path to the owner of @p folder (root sets the PIN of the
/// account that runs the terminal).
void giveToOwnerOf(const QString& folder, const QString& path)
{
    struct stat st{};
    // Nothing changes unless the process runs as root and the folder's owner is not root.
    if (::geteuid() != 0 || ::stat(QFile::encodeName(folder).constData(), &st) != 0 || st.st_uid == 0)
        return;
    // lchown does not follow a symbolic link at @p path; a failure is only reported, and the PIN
    // stays set.
    if (::lchown(QFile::encodeName(path).constData(), st.st_uid, st.st_gid) != 0)
        std::fprintf(stderr, "Kiostar: cannot hand %s to the terminal's account: %s\n", qPrintable(path),
                     std::strerror(errno));
}

} // namespace

bool AsksToSetOperatorPin(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--set-operator-pin")
            return true;
        // The value after --program-folder is skipped, so a folder named "--set-operator-pin" is
        // not taken as the request.
        if (arg == "--program-folder")
            ++i;
    }
    return false;
}

int SetOperatorPinAtConsole(const QString& programFolder, const QString& pinFile, FILE* out)
{
    std::string pin, again;
    // A terminal gets two hidden entries that must match; piped input gives one line with no
    // repeat.
    if (::isatty(STDIN_FILENO)) {
        if (!askHidden("New operator PIN: ", pin, out) || !askHidden("Repeat the PIN: ", again, out)) {
            std::fputs("Kiostar: no PIN entered; nothing changed.\n", out);
            return 1;
        }
        const bool same = pin == again;
        wipe(again);
        if (!same) {
            wipe(pin);
            std::fputs("Kiostar: the two entries differ; nothing changed.\n", out);
            return 1;
        }
    } else if (!readLine(pin)) {
        std::fputs("Kiostar: no PIN on standard input; nothing changed.\n", out);
        return 1;
    }

    const QString dataFolder = QFileInfo(pinFile).absolutePath();
    // Checked before mkpath so that only a folder created here is handed to the terminal's
    // account.
    const bool created = !QFileInfo::exists(dataFolder);
    if (created && !QDir().mkpath(dataFolder)) {
        wipe(pin);
        std::fprintf(out, "Kiostar: cannot create %s; nothing changed.\n", qPrintable(dataFolder));
        return 1;
    }
    if (created)
        giveToOwnerOf(programFolder, dataFolder);

    OperatorPin stored(pinFile);
    // The std::string is wiped as soon as the QString holds the PIN, and the QString is filled
    // with spaces after set().
    QString text = QString::fromStdString(pin);
    wipe(pin);
    const bool ok = stored.set(text);
    text.fill(u' ');
    if (!ok) {
        std::fprintf(out, "Kiostar: the operator PIN was not set: %s\n", qPrintable(stored.error()));
        return 1;
    }
    // A new PIN starts the count of wrong tries again.
    QFile::remove(stored.triesPath());
    giveToOwnerOf(programFolder, pinFile);
    std::fprintf(out, "Kiostar: operator PIN set (%s).\n", qPrintable(pinFile));
    return 0;
}

} // namespace kiostar
