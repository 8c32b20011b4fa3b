/*
 * Starts and stops an Xvfb server that runs in a temporary folder kept across restarts. start lets
 * Xvfb pick a free display number itself, reads that number from the file its standard output goes
 * to, and keeps the child only once a complete number has arrived; on failure it kills the child
 * and reports the tail of the server log. stop ends the server and any process still running under
 * the folder, and clears the display name. xdotool runs that program against the server's
 * environment and fails the test on a non-zero exit.
 */
#include "kv/test/xvfb.h"

#include "kv/test/procscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sys/wait.h>
#include <unistd.h>

namespace kv::test {

XvfbServer::XvfbServer(const std::string& screen) : screen_(screen) {}

XvfbServer::~XvfbServer()
{
    stop();
}

bool XvfbServer::start()
{
    error_.clear();
    // Calling start on a server that is already running changes nothing and succeeds.
    if (server_ && server_->running())
        return true;
    const std::string xvfb = findProgram("Xvfb");
    if (xvfb.empty()) {
        error_ = "Xvfb is not installed";
        return false;
    }
    if (!dir_) {
        try {
            dir_ = std::make_unique<TempDir>("kv-xvfb");
        } catch (const std::exception& e) {
            error_ = e.what();
            return false;
        }
    }
    // Xvfb writes the display number it picked to its standard output once
    // it is listening; the output goes to a file read here.
    const std::string numberFile = dir_->file("display");
    const std::string logFile = dir_->file("xvfb.log");
    ::unlink(numberFile.c_str());
    ChildProcess::Options opts;
    opts.workingDir = dir_->path();
    opts.stdoutFile = numberFile;
    opts.stderrFile = logFile;
    auto server = std::make_unique<ChildProcess>();
    // "-displayfd 1" makes Xvfb write its display number to descriptor 1, the number file set
    // above; "-noreset" keeps it from resetting when its last client leaves.
    if (!server->start({xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen_,
                        "-nocursor", "-noreset"},
                       opts)) {
        error_ = server->error();
        return false;
    }
    std::string number;
    // The wait ends when the child exits or the file holds only digits followed by a newline; a
    // partial write without the newline keeps waiting, and since the old file was unlinked first,
    // a number from an earlier run is never read.
    bool ready = waitFor([&] {
        if (!server->running())
            return true;
        std::string text;
        if (!readTextFile(numberFile, text) || text.empty() || text.back() != '\n')
            return false;
        text.pop_back();
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return false;
        number = text;
        return true;
    }, std::chrono::seconds(120)); // a loaded machine starting several at once can take half a minute
    // A child that exited also ends the wait, so it is checked again here before the display is
    // taken.
    if (ready && server->running() && !number.empty()) {
        display_ = ":" + number;
        server_ = std::move(server);
        return true;
    }
    // The exit code is added only for a normal exit; the log is cut to its last 2000 characters,
    // so a 5000-character log keeps characters 3000 to 4999.
    const int status = server->stop(SIGKILL);
    std::string log;
    readTextFile(logFile, log);
    error_ = "Xvfb did not start";
    if (status != -1 && WIFEXITED(status))
        error_ += " (exit " + std::to_string(WEXITSTATUS(status)) + ")";
    if (log.size() > 2000)
        log = log.substr(log.size() - 2000);
    error_ += ": " + log;
    return false;
}

void XvfbServer::stop()
{
    if (server_) {
        // The server is asked with SIGTERM and given up to 5 s.
        server_->stop(SIGTERM, std::chrono::seconds(5));
        server_.reset();
    }
    // xkbcomp runs as Xvfb's child while it starts up.
    if (dir_)
        killProcessesUnder(dir_->path());
    // An empty display name is how callers see that the server is stopped.
    display_.clear();
}

void xdotool(const XvfbServer& xvfb, const std::vector<std::string>& args)
{
    // ASSERT_EQ in a void helper returns only from this helper on failure; the calling test goes
    // on, though marked failed.
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options o;
    o.env = xvfb.env();
    std::string out;
    ASSERT_EQ(runCommand(argv, &out, o), 0) << out;
}

} // namespace kv::test
