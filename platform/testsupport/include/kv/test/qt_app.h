// The QApplication of a test program of Qt widgets: one for the whole
// program, made on first use and deleted once every test has run, in a
// GoogleTest environment's tear-down (before main() returns, after the last
// test's objects are gone); and, for programs on a private X display, that
// display and a private home for the whole program. Header-only, so that
// only tests that use Qt widgets need them.
//
// Programs that show a browser depend on this order. The browser engine
// starts once in a process, lives as long as the application, and stops
// its threads only when the application is deleted; it cannot start a
// second time. An application made for each test leaves the second test
// without an engine, and one that is never deleted leaves the engine's
// threads running while exit() frees the static objects they still use.
#pragma once

#include <QApplication>

#include "kv/test/support.h"
#include "kv/test/xvfb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace kv::test {

/// The program's application. The first call runs @p prepare (what must
/// precede the application: environment variables, attributes) and makes it
/// with @p name as the program's name; later calls return it.
inline QApplication& programApplication(const char* name, const std::function<void()>& prepare = {})
{
    static QApplication* app = nullptr;
    if (!app) {
        class Teardown : public ::testing::Environment {
        public:
            void TearDown() override
            {
                // Objects handed to deleteLater() (a page and its profile)
                // go first, in the order they were handed over.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                delete app;
                app = nullptr;
            }
        };
        if (prepare)
            prepare();
        static std::string programName;
        programName = name;
        static int argc = 1;
        static char* argv[] = {programName.data(), nullptr};
        app = new QApplication(argc, argv);
        ::testing::AddGlobalTestEnvironment(new Teardown);
    }
    return *app;
}

/// A private X server, a private home (HOME and the XDG folders) and the
/// program's application on that display, made once for the whole test
/// program. The application goes when every test has run, and the X server
/// and the home only after it.
class ProgramDisplay {
public:
    /// The first call starts the display (@p screen is Xvfb's
    /// "WIDTHxHEIGHTxDEPTH"), runs @p prepare and makes the application with
    /// @p program as its name; later calls return it.
    static ProgramDisplay& get(const char* program, const char* screen, const std::function<void()>& prepare = {})
    {
        static ProgramDisplay display(program, screen, prepare);
        return display;
    }
    /// False (with error()) when the X server did not start.
    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    const XvfbServer& xvfb() const { return xvfb_; }
    const TempDir& home() const { return home_; }

private:
    ProgramDisplay(const char* program, const char* screen, const std::function<void()>& prepare)
        : xvfb_(screen)
        , home_(std::string(program) + "-home")
    {
        if (!xvfb_.start()) {
            error_ = xvfb_.error();
            return;
        }
        programApplication(program, [&] {
            for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
                ::setenv(var, home_.path().c_str(), 1);
            ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            if (prepare)
                prepare();
        });
        ready_ = true;
    }

    XvfbServer xvfb_;
    TempDir home_;
    bool ready_ = false;
    std::string error_;
};

} // namespace kv::test
