#pragma once
// Locks the X desktop while the customer front end shows: the key
// combinations that would leave, reload, search, print or switch away are
// grabbed on the root window so that no other client sees them, the
// operator's combinations are reported, and every program on the list of
// programs to end is ended as soon as one of its windows is created, mapped
// or activated.
//
// The lock holds its own connection to the X server. It runs on one thread
// (the GUI thread): the owner watches fd() and calls processEvents() when it
// is readable; LockDownOn() and LockDownOff() switch the grabs and the window
// watcher on and off. What the X server handles itself (Ctrl+Alt+Del, VT
// switches, the zap combination) never reaches a client and is not locked
// here: that is the X server's and the kernel's configuration.

#include "kv/x11/key_table.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv::x11 {

/// Programs ended when they show a window: the task manager's name and the
/// system monitors of the Linux desktops.
std::vector<std::string> defaultProgramsToEnd();

class DesktopLock {
public:
    struct Options {
        /// X display to connect to; empty: $DISPLAY.
        std::string display;
        /// Program file names (exact, letter case counts) whose windows end
        /// every process of that name.
        std::vector<std::string> programsToEnd = defaultProgramsToEnd();
        /// An operator combination was pressed (or released) while locked.
        std::function<void()> onOperator;
        /// A program was ended because it showed a window (its name).
        std::function<void(const std::string&)> onProgramEnded;
    };

    explicit DesktopLock(Options options);
    ~DesktopLock();
    DesktopLock(const DesktopLock&) = delete;
    DesktopLock& operator=(const DesktopLock&) = delete;

    /// Connects to the display (done by LockDownOn when not yet open).
    /// False when it cannot; error() says why.
    bool open();
    /// Descriptor of the connection to watch for reading; -1 when not open.
    int fd() const;
    /// Grabs every combination of the lock table and starts the window
    /// watcher. True when connected; combinations another client already
    /// holds are listed by failedGrabs() and logged. Calling it again while
    /// locked does nothing.
    bool LockDownOn();
    /// Releases every grab and stops the window watcher.
    void LockDownOff();
    bool locked() const;
    /// Handles every event waiting on the connection.
    void processEvents();
    /// Combinations that could not be grabbed at the last LockDownOn, as
    /// "<modifiers>+<key>" texts.
    std::vector<std::string> failedGrabs() const;
    std::string error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

/// Basename of the program file of process @p pid (/proc/<pid>/exe); empty
/// when the process is gone or its file cannot be read.
std::string ProgramFileName(int pid);

/// Ends (SIGKILL) every process whose program file name or whole program
/// path equals @p name, letter case ignored. Returns how many were ended.
int KillProcessByName(const std::string& name);

} // namespace kv::x11
