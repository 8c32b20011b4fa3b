/*
 * Sets up the kernel side of interception: TAP and TUN devices through /dev/net/tun, receive
 * offloads through ethtool ioctls, IPv6, backlog and receive-steering switches as files under
 * /proc/sys and /sys, and the twin's queue length. The tc programs are built here as two to four
 * raw BPF instructions with the redirect target baked in, loaded through libbpf and attached on a
 * clsact hook under one fixed handle and priority. Because every attach uses that same handle and
 * priority with replace, switching a card between pass and intercept swaps the program in one
 * step, and detach and query find exactly this filter. Failures come back as false or -1, with an
 * errno-based reason only when the caller passes an error string.
 */
#include "device.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/pkt_cls.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace quorlen::device {
namespace {

std::string errnoText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// The name must leave room for the terminator in ifr_name. TUNSETIFF attaches to the device of
// that name or creates it. IFF_NO_PI means no packet-information prefix comes before each frame.
int openTunDevice(const std::string& name, int openFlags, std::string* error, short tunFlags = 0,
                  short mode = IFF_TAP)
{
    if (name.empty() || name.size() >= IFNAMSIZ) {
        if (error)
            *error = "bad TAP name '" + name + "'";
        return -1;
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | openFlags);
    if (fd < 0) {
        if (error)
            *error = errnoText("cannot open /dev/net/tun", errno);
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(mode | IFF_NO_PI | tunFlags);
    // No terminator is copied: ifr is zeroed and the name is shorter than IFNAMSIZ, so the byte
    // after it is already 0.
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        if (error)
            *error = errnoText("cannot attach to TAP " + name, errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Runs one SIOCETHTOOL request on a throwaway datagram socket; @p value carries the command in and
// the answer out.
bool ethtool(const std::string& card, ethtool_value& value)
{
    if (card.empty() || card.size() >= IFNAMSIZ)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, card.data(), card.size());
    ifr.ifr_data = reinterpret_cast<char*>(&value);
    const bool ok = ::ioctl(fd, SIOCETHTOOL, &ifr) == 0;
    // close may change errno, and callers format errno after a failed call.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

std::string ipv6Switch(const std::string& card)
{
    return "/proc/sys/net/ipv6/conf/" + card + "/disable_ipv6";
}

// tc programs, each a few instructions: the redirect target is a constant of
// the program, so nothing is shared with the kernel through maps.
constexpr uint8_t kMovImm = BPF_ALU64 | BPF_MOV | BPF_K;
constexpr uint8_t kCall = BPF_JMP | BPF_CALL;
constexpr uint8_t kExit = BPF_JMP | BPF_EXIT;

// Only the opcode, destination register and immediate are set; the source register and offset stay
// 0.
bpf_insn insn(uint8_t code, uint8_t dst, int32_t imm)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.imm = imm;
    return i;
}

// Drop returns TC_ACT_SHOT and Continue returns TC_ACT_OK. A redirect passes the target link index
// in r1 and the flags in r2, and bpf_redirect's result in r0 becomes the verdict. bpf_prog_load
// returns a negative errno, hence -fd in the message.
int loadProgram(Action action, int target, std::string* error)
{
    std::vector<bpf_insn> code;
    switch (action) {
    case Action::Drop:
        code = {insn(kMovImm, BPF_REG_0, TC_ACT_SHOT), insn(kExit, 0, 0)};
        break;
    case Action::Continue:
        code = {insn(kMovImm, BPF_REG_0, TC_ACT_OK), insn(kExit, 0, 0)};
        break;
    case Action::RedirectIn:
    case Action::RedirectOut:
        // With BPF_F_INGRESS the frame arrives as if the target had received it, as card ingress
        // reaching the twin; with 0 it is sent out of the target, as twin frames leaving through
        // the card.
        code = {insn(kMovImm, BPF_REG_1, target),
                insn(kMovImm, BPF_REG_2, action == Action::RedirectIn ? BPF_F_INGRESS : 0),
                insn(kCall, 0, BPF_FUNC_redirect), insn(kExit, 0, 0)};
        break;
    }
    const int fd = bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "quorlen_tc", "Dual BSD/GPL", code.data(),
                                 code.size(), nullptr);
    if (fd < 0 && error)
        *error = errnoText("cannot load a tc program", -fd);
    return fd;
}

// Discards libbpf's own messages; failures are still reported through return codes.
int quietPrint(enum libbpf_print_level, const char*, va_list)
{
    return 0;
}

void quietLibbpf()
{
    // call_once installs the print hook a single time even when several threads reach here
    // together.
    static std::once_flag once;
    std::call_once(once, [] { libbpf_set_print(quietPrint); });
}

// Our filter's place on a hook: one handle and priority, so that a mode
// change replaces the program in one step.
constexpr uint32_t kHandle = 0x51;
constexpr uint32_t kPriority = 1;

bpf_tc_hook hookOf(int index, Hook hook)
{
    bpf_tc_hook h{};
    h.sz = sizeof h;
    h.ifindex = index;
    // Any hook other than CardIngress maps to the egress side.
    h.attach_point = hook == Hook::CardIngress ? BPF_TC_INGRESS : BPF_TC_EGRESS;
    return h;
}

// Options naming our filter on a hook, for attach, query and detach.
bpf_tc_opts ourFilter()
{
    bpf_tc_opts opts{};
    opts.sz = sizeof opts;
    opts.handle = kHandle;
    opts.priority = kPriority;
    return opts;
}

} // namespace

int openTap(const std::string& name, std::string* error)
{
    // Every frame carries a virtio-net header: a frame written with one that
    // says "segmented" goes up the stack whole, and the stack may hand over
    // TCP frames of up to 64 KB with their checksum left to the twin, which
    // the reader then segments or sends on whole. Without the offloads the
    // stack segments and finishes everything itself.
    const int fd = openTunDevice(name, O_NONBLOCK, error, IFF_VNET_HDR);
    // The TUNSETOFFLOAD result is ignored: as the comment above says, without offloads the stack
    // does the work itself.
    if (fd >= 0)
        ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN);
    return fd;
}

int openTun(const std::string& name, std::string* error)
{
    return openTunDevice(name, O_NONBLOCK, error, 0, IFF_TUN);
}

bool createPersistentTap(const std::string& name, std::string* error)
{
    // Opened blocking with no flags. After TUNSETPERSIST the device outlives this descriptor,
    // which is closed either way.
    const int fd = openTunDevice(name, 0, error);
    if (fd < 0)
        return false;
    const bool ok = ::ioctl(fd, TUNSETPERSIST, 1) == 0;
    if (!ok && error)
        *error = errnoText("cannot keep TAP " + name, errno);
    ::close(fd);
    return ok;
}

// Fails only when GRO cannot be read. An LRO flag that cannot be read counts as off.
bool getReceiveOffloads(const std::string& card, bool& gro, bool& lro)
{
    ethtool_value v{};
    v.cmd = ETHTOOL_GGRO;
    if (!ethtool(card, v))
        return false;
    gro = v.data != 0;
    v = {};
    v.cmd = ETHTOOL_GFLAGS;
    lro = ethtool(card, v) && (v.data & ETH_FLAG_LRO) != 0;
    return true;
}

// Each offload is switched only when it differs from what the card reports now.
bool setReceiveOffloads(const std::string& card, bool gro, bool lro, std::string* error)
{
    bool haveGro = false, haveLro = false;
    if (!getReceiveOffloads(card, haveGro, haveLro)) {
        if (error)
            *error = "cannot read the offloads of " + card;
        return false;
    }
    if (haveGro != gro) {
        ethtool_value v{};
        v.cmd = ETHTOOL_SGRO;
        v.data = gro ? 1 : 0;
        if (!ethtool(card, v)) {
            if (error)
                *error = errnoText("cannot switch GRO on " + card, errno);
            return false;
        }
    }
    if (haveLro != lro) {
        ethtool_value v{};
        v.cmd = ETHTOOL_GFLAGS;
        // If the flags cannot be read, the call succeeds when LRO was asked off and fails when it
        // was asked on, leaving @p error unset.
        if (!ethtool(card, v))
            return !lro;
        v.cmd = ETHTOOL_SFLAGS;
        v.data = lro ? (v.data | ETH_FLAG_LRO) : (v.data & ~uint32_t(ETH_FLAG_LRO));
        if (!ethtool(card, v)) {
            if (error)
                *error = errnoText("cannot switch LRO on " + card, errno);
            return false;
        }
    }
    return true;
}

bool getIpv6Disabled(const std::string& card, bool& disabled)
{
    std::ifstream in(ipv6Switch(card));
    int v = 0;
    if (!(in >> v))
        return false;
    disabled = v != 0;
    return true;
}

// Builds a hex CPU mask, most significant 32-CPU group first, later groups padded to eight digits.
// For 40 CPUs: group 1 holds 8 CPUs, giving ff; group 0 holds 32, giving ffffffff; the result is
// "ff,ffffffff". Zero CPUs is treated as one, giving "1".
std::string cpuMask(unsigned cpus)
{
    if (cpus == 0)
        cpus = 1;
    std::string out;
    for (unsigned group = (cpus + 31) / 32; group-- > 0;) {
        const unsigned inGroup = std::min(32u, cpus - group * 32);
        const uint32_t bits = inGroup == 32 ? 0xffffffffu : (1u << inGroup) - 1;
        char text[16];
        std::snprintf(text, sizeof text, out.empty() ? "%x" : ",%08x", bits);
        out += text;
    }
    return out;
}

namespace {

/// Writes @p text to a kernel settings file (/proc/sys, /sys) in one write.
bool writeText(const std::string& path, const std::string& text, std::string* error)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component. A short write counts as
    // failure.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (error)
            *error = errnoText("cannot open " + path, errno);
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok && error)
        *error = errnoText("cannot write " + path, errno);
    ::close(fd);
    return ok;
}

} // namespace

bool readSetting(const std::string& path, long& value)
{
    std::ifstream in(path);
    long v = 0;
    // Zero, negative or unreadable values fail and leave @p value unchanged.
    if (!(in >> v) || v <= 0)
        return false;
    value = v;
    return true;
}

bool writeSetting(const std::string& path, long value, std::string* error)
{
    return writeText(path, std::to_string(value) + "\n", error);
}

bool setQueueLength(const std::string& device, int frames, std::string* error)
{
    if (device.empty() || device.size() >= IFNAMSIZ) {
        if (error)
            *error = "no device name";
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = errnoText("cannot open a socket", errno);
        return false;
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, device.data(), device.size());
    ifr.ifr_qlen = frames;
    // SIOCSIFTXQLEN sets the device's transmit queue length in frames. An ordinary datagram socket
    // serves as the handle for the ioctl.
    const bool ok = ::ioctl(fd, SIOCSIFTXQLEN, &ifr) == 0;
    if (!ok && error)
        *error = errnoText("cannot set the queue length of " + device, errno);
    ::close(fd);
    return ok;
}

bool spreadReceiveWork(const std::string& device, std::string* error)
{
    // Rejecting '/', "." and ".." keeps the path inside /sys/class/net.
    if (device.empty() || device.find('/') != std::string::npos || device == "." || device == "..") {
        if (error)
            *error = "bad device name";
        return false;
    }
    const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
    // Only the first receive queue's steering mask is written, and it covers every configured CPU.
    const std::string path = "/sys/class/net/" + device + "/queues/rx-0/rps_cpus";
    return writeText(path, cpuMask(cpus > 0 ? unsigned(cpus) : 1u) + "\n", error);
}

bool setIpv6Disabled(const std::string& card, bool disabled, std::string* error)
{
    // The same checks keep the path inside the ipv6 conf directory.
    if (card.find('/') != std::string::npos || card == "." || card == "..") {
        if (error)
            *error = "bad card name";
        return false;
    }
    return writeText(ipv6Switch(card), disabled ? "1\n" : "0\n", error);
}

bool attachProgram(int index, Hook hook, Action action, int target, std::string* error)
{
    quietLibbpf();
    const int prog = loadProgram(action, target, error);
    if (prog < 0)
        return false;
    bpf_tc_hook h = hookOf(index, hook);
    // -EEXIST is accepted, so attaching works on a card whose clsact hook already exists.
    int r = bpf_tc_hook_create(&h);
    if (r < 0 && r != -EEXIST) {
        ::close(prog);
        if (error)
            *error = errnoText("cannot add a clsact hook", -r);
        return false;
    }
    bpf_tc_opts opts = ourFilter();
    opts.prog_fd = prog;
    // With the fixed handle and priority, replace swaps out an earlier program of ours in place,
    // leaving no moment with no program on the hook.
    opts.flags = BPF_TC_F_REPLACE;
    r = bpf_tc_attach(&h, &opts);
    // The filter keeps the program; our descriptor is no longer needed.
    ::close(prog);
    if (r < 0) {
        if (error)
            *error = errnoText("cannot attach a tc program", -r);
        return false;
    }
    return true;
}

bool detachProgram(int index, Hook hook)
{
    quietLibbpf();
    bpf_tc_hook h = hookOf(index, hook);
    bpf_tc_opts opts = ourFilter();
    const int r = bpf_tc_detach(&h, &opts);
    // -ENOENT counts as success: no filter of ours was there.
    return r == 0 || r == -ENOENT;
}

bool ensureHook(int index, bool& created, std::string* error)
{
    quietLibbpf();
    bpf_tc_hook h = hookOf(index, Hook::CardIngress);
    const int r = bpf_tc_hook_create(&h);
    // True only when this call made the hook. On -EEXIST it stays false, so undo leaves a hook
    // that existed before.
    created = r == 0;
    if (r < 0 && r != -EEXIST) {
        if (error)
            *error = errnoText("cannot add a clsact hook", -r);
        return false;
    }
    return true;
}

bool removeHook(int index, std::string* error)
{
    quietLibbpf();
    bpf_tc_hook h = hookOf(index, Hook::CardIngress);
    // Naming both attach points destroys the whole clsact qdisc, every filter on either side
    // included. -ENOENT and -EINVAL are taken as the hook already being gone.
    h.attach_point = static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS);
    const int r = bpf_tc_hook_destroy(&h);
    if (r < 0 && r != -ENOENT && r != -EINVAL) {
        if (error)
            *error = errnoText("cannot remove the clsact hook", -r);
        return false;
    }
    return true;
}

bool canLoadPrograms()
{
    quietLibbpf();
    // A trial load of the drop program shows whether this process may load tc programs at all; the
    // program is closed at once.
    const int fd = loadProgram(Action::Drop, 0, nullptr);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool hasProgram(int index, Hook hook)
{
    quietLibbpf();
    bpf_tc_hook h = hookOf(index, hook);
    bpf_tc_opts opts = ourFilter();
    // Asks only for our handle and priority, so another filter on the same hook does not count.
    return bpf_tc_query(&h, &opts) == 0;
}

} // namespace quorlen::device
