#pragma once
// Small device controls the card set-up and the packet layer need: TAP
// devices, receive offloads, per-card IPv6 and the tc BPF programs that
// either blind the kernel to a card or pass its frames through its twin.

#include <string>

namespace quorlen::device {

/// Opens the existing TAP device @p name for reading and writing frames
/// (no packet-information header, a 10-byte virtio-net header before each
/// frame, non-blocking). -1 with @p error on failure.
int openTap(const std::string& name, std::string* error);
/// Creates (or attaches to) the TUN device @p name for reading and writing
/// bare IP packets (no header of any kind, non-blocking). The device goes
/// away when the descriptor is closed, unless it was made persistent. -1
/// with @p error on failure.
int openTun(const std::string& name, std::string* error);
/// Creates the TAP device @p name and makes it outlive this process.
bool createPersistentTap(const std::string& name, std::string* error);

/// Receive offloads that merge frames (GRO, LRO): reads them into @p gro and
/// @p lro; false when the card cannot say.
bool getReceiveOffloads(const std::string& card, bool& gro, bool& lro);
/// Switches GRO and LRO; an offload the card does not have counts as done.
bool setReceiveOffloads(const std::string& card, bool gro, bool lro, std::string* error);

/// The card's IPv6 switch (net.ipv6.conf.<card>.disable_ipv6).
bool getIpv6Disabled(const std::string& card, bool& disabled);
bool setIpv6Disabled(const std::string& card, bool disabled, std::string* error);

/// Lets the stack's work for frames written to @p device (a twin) run on
/// every core, each flow on one core (receive packet steering), instead of in
/// the thread that writes them. False when the steering cannot be set.
bool spreadReceiveWork(const std::string& device, std::string* error);
/// A whole number in a settings file such as
/// /proc/sys/net/core/netdev_max_backlog; false when the file is missing or
/// holds no positive number.
bool readSetting(const std::string& path, long& value);
bool writeSetting(const std::string& path, long value, std::string* error);
/// Sets how many frames may wait in @p device's queue (for a twin: the
/// frames of the stack waiting for the engine to read them).
bool setQueueLength(const std::string& device, int frames, std::string* error);
/// A CPU list for @p cpus cores as sysfs takes it: 32-bit hexadecimal
/// groups separated by commas, the highest first.
std::string cpuMask(unsigned cpus);

/// What the tc programs of a card and its twin do.
enum class Hook { CardIngress, TwinEgress };
enum class Action {
    Drop,          ///< discard (card ingress, intercept: the raw socket has seen the frame)
    Continue,      ///< let the frame go on its usual way (twin egress, intercept: to the TAP reader)
    RedirectIn,    ///< hand the frame to the target's ingress, as if it arrived there
    RedirectOut,   ///< send the frame out of the target
};

/// Loads a program for @p action (target: the link index of a redirect) and
/// puts it on the hook of link @p index, replacing the one there. Programs
/// are attached in direct-action mode on a clsact hook, created when missing.
bool attachProgram(int index, Hook hook, Action action, int target, std::string* error);
/// Removes our program from the hook of link @p index (the clsact hook
/// stays, as other filters may sit on it).
bool detachProgram(int index, Hook hook);
/// Makes sure link @p index has a clsact hook; @p created says whether this
/// call made it.
bool ensureHook(int index, bool& created, std::string* error);
/// Removes the clsact hook of link @p index with whatever sits on it.
bool removeHook(int index, std::string* error);
/// True when this process may load tc programs (CAP_BPF and CAP_NET_ADMIN).
bool canLoadPrograms();
/// True when a program is attached at our place on the hook.
bool hasProgram(int index, Hook hook);

} // namespace quorlen::device
