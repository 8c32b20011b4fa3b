#pragma once
// A private X server (Xvfb) for one test on a free display, local
// connections only.

#include "kv/test/support.h"

#include <map>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

namespace kv::test {

class XvfbServer {
public:
    /// @p screen is Xvfb's "WIDTHxHEIGHTxDEPTH" for screen 0.
    explicit XvfbServer(const std::string& screen = "1280x1024x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    /// Starts Xvfb on a display it picks itself (-displayfd) and waits until
    /// it accepts clients. False when it cannot; error() says why.
    bool start();
    std::string error() const { return error_; }

    /// ":N"
    std::string display() const { return display_; }
    /// {"DISPLAY", display()}, for ChildProcess::Options::env.
    std::map<std::string, std::string> env() const { return {{"DISPLAY", display_}}; }
    pid_t pid() const { return server_ ? server_->pid() : -1; }
    /// SIGTERM, then SIGKILL.
    void stop();

private:
    std::string screen_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
    std::string error_;
};

/// Runs xdotool with @p args on @p xvfb's display (the user's keyboard and
/// mouse in a test); a failure of xdotool fails the test.
void xdotool(const XvfbServer& xvfb, const std::vector<std::string>& args);

} // namespace kv::test
