#pragma once
// Runs one case of this test program in mount, network and process
// namespaces of its own, chrooted into an overlay of this machine's root
// (its changes go to a tmpfs that goes with the namespace), so that what
// the installer does as root to /etc, /home or /opt reaches only the
// overlay. The case sees itself on the overlay through onOverlay().

#include "kv/test/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace overlaytest {

/// The first program an overlay case needs, or of @p programs, that is not
/// installed; empty when all are.
inline std::string missingProgram(std::initializer_list<const char*> programs)
{
    for (const char* program : {"unshare", "mount", "chroot", "useradd", "ip"})
        if (kv::test::findProgram(program).empty())
            return program;
    for (const char* program : programs)
        if (kv::test::findProgram(program).empty())
            return program;
    return {};
}

struct OverlayRun {
    int rc = -1;
    std::string out;
    bool noOverlay = false; ///< the machine could not make the overlay
};

/// Runs the disabled test @p filter of this program in a fresh overlay with
/// KV_ATTACK_CASE=@p name. @p keep, when not empty, is a folder of this
/// machine that stays writable inside (pictures and logs to look at later).
inline OverlayRun runInOverlay(const std::string& filter, const std::string& name, const std::string& keep = {},
                               std::chrono::seconds timeout = std::chrono::seconds(300))
{
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    const char* script = R"(set -e
top=$1; shift
mount --make-rprivate /
mount -t tmpfs kv-attack "$top"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay kv-attack -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work,redirect_dir=on" "$top/root"
mount -t proc proc "$top/root/proc"
mount --rbind /dev "$top/root/dev"
if [ -n "$KV_ATTACK_KEEP" ]; then mount --bind "$KV_ATTACK_KEEP" "$top/root$KV_ATTACK_KEEP"; fi
ip link set lo up
exec chroot "$top/root" "$@"
)";
    kv::test::TempDir top("kv-attack");
    kv::test::ChildProcess::Options options;
    options.env["KV_ATTACK_CASE"] = name;
    options.env["KV_ATTACK_KEEP"] = keep;
    OverlayRun run;
    run.rc = kv::test::runCommand({"unshare", "--mount", "--net", "--pid", "--fork", "--", "/bin/sh", "-c", script,
                                   "sh", top.path(), self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=" + filter},
                                  &run.out, options, timeout);
    run.noOverlay = run.rc != 0 && run.out.find("overlay") != std::string::npos &&
                    run.out.find("[ RUN") == std::string::npos;
    return run;
}

/// True when "/" is the overlay a case runs on: nothing of a case may run
/// on the machine's own root.
inline bool onOverlay()
{
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line))
        if (line.rfind("kv-attack / overlay ", 0) == 0)
            return true;
    return false;
}

} // namespace overlaytest
