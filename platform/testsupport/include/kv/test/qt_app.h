// The QApplication of a test program of Qt widgets: one for the whole
// program, made on first use and deleted once every test has run, in a
// GoogleTest environment's tear-down (before main() returns, after the last
// test's objects are gone). Header-only, so that only tests that use Qt
// widgets need them.
//
// Programs that show a browser depend on this order. The browser engine
// starts once in a process, lives as long as the application, and stops
// its threads only when the application is deleted; it cannot start a
// second time. An application made for each test leaves the second test
// without an engine, and one that is never deleted leaves the engine's
// threads running while exit() frees the static objects they still use.
#pragma once

#include <QApplication>

#include <gtest/gtest.h>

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

} // namespace kv::test
