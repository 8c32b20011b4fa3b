// Every program of the tree answers --help and --version at once, before it
// starts, opens or writes anything: no display, no settings, no services.

#include "kv/test/procscan.h"
#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// True only when the folder can be read and holds nothing; an error while reading it, such as a
// missing folder, counts as not empty.
bool emptyFolder(const std::string& path)
{
    std::error_code ec;
    return fs::is_empty(path, ec) && !ec;
}

} // namespace

// Each listed program is run once with --help and once with --version, each time in a fresh home
// of its own; the test checks a clean exit, the expected output, an untouched home and that no
// process outlives the run.
TEST(Programs, AnswerHelpAndVersionWithoutSideEffects)
{
    // Programs in bin/, test programs in tests/ beside it. Optional ones (built
    // only with Google Benchmark) are skipped when absent.
    const struct {
        const char* name;
        const char* folder;
        // When set, a program that is not built is skipped; a missing required one is reported and
        // the loop goes on with the rest.
        bool optional;
    } programs[] = {
        {"Kiostar.exe", "bin", false},          {"Installer", "bin", false},
        {"installer-payload", "bin", false},    {"kdb-server", "bin", false},
        {"kdb-schema", "bin", false},           {"cctalk-sim", "bin", false},
        {"winmsg-peer", "bin", false},          {"winmsg-send", "bin", false},
        {"gateway-records", "bin", false},      {"fake-payment-peer", "bin", false},
        {"dellisor-host", "bin", false},        {"dellisor-backend", "bin", false},
        {"quorlen-host", "bin", false},         {"quorlen-setup", "bin", false},
        {"quorlen-e2e-measure", "bin", false},  {"quorlen-shaper-measure", "bin", false},
        {"kiostar_customer_bench", "bin", false}, {"kiostar_db_bench", "bin", true},
        {"quorlen_bench", "bin", true},         {"quorlen_web_request_bench", "bin", true},
        {"installer_bench", "bin", true},       {"online-ip-probe", "tests", false},
        {"dellisor_no_callback_host", "tests", false},
    };
    // The parent of binDir is the build folder, so both "bin" and "tests" resolve from it.
    const fs::path build = fs::path(kv::test::binDir()).parent_path();
    kv::test::TempDir dir("programs-help");
    for (const auto& p : programs) {
        const std::string exe = (build / p.folder / p.name).string();
        if (!fs::exists(exe)) {
            EXPECT_TRUE(p.optional) << exe << " is not built";
            continue;
        }
        for (const char* option : {"--help", "--version"}) {
            // The run folder is named from program and option together, e.g. "kdb-server--help",
            // so the two runs never share a home.
            SCOPED_TRACE(std::string(p.name) + " " + option);
            // A home, settings, runtime and temporary folder of its own that
            // must stay empty; no display.
            const std::string run = dir.path() + "/" + p.name + option;
            // The output files sit beside the run folder, not inside home, so capturing output
            // cannot make home non-empty.
            const std::string home = run + "/home", out = run + ".out", err = run + ".err";
            fs::create_directories(home);
            ::chmod(run.c_str(), 0755);
            kv::test::ChildProcess::Options o;
            o.workingDir = home;
            // Every home, settings, runtime, temporary and program path points at home, so any
            // file written lands where emptyFolder sees it; the empty display variables leave
            // nothing to open a window on.
            o.env = {{"HOME", home},           {"XDG_CONFIG_HOME", home}, {"XDG_RUNTIME_DIR", home},
                     {"TMPDIR", home},         {"KV_REGISTRY_ROOT", home}, {"KV_WINMSG_DIR", home},
                     {"DISPLAY", ""},          {"WAYLAND_DISPLAY", ""},   {"QT_QPA_PLATFORM", ""},
                     {"KIOSTAR_PROGRAM_FOLDER", home}};
            o.stdoutFile = out;
            o.stderrFile = err;
            kv::test::ChildProcess child;
            ASSERT_TRUE(child.start({exe, option}, o)) << child.error();
            const int status = child.wait(120s);
            // Only a normal exit with code 0 passes; a negative status from wait fails the check
            // too.
            EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "status " << status << "\n" << kv::test::slurp(err);
            const std::string text = kv::test::slurp(out);
            // The version text must begin with the program's own name; the help text need only
            // contain "sage", which matches both "Usage" and "usage".
            if (std::string(option) == "--version")
                EXPECT_EQ(text.rfind(p.name, 0), 0u) << text;
            else
                EXPECT_NE(text.find("sage"), std::string::npos) << text;
            EXPECT_TRUE(emptyFolder(home)) << "it wrote into its home or program folder";
            EXPECT_TRUE(kv::test::processesUnder(home).empty()) << "it left a process behind";
        }
    }
}
