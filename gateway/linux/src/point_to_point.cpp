#include "point_to_point.h"

#include "device.h"
#include "rtnetlink.h"

#include <bpf/bpf.h>
#include <linux/bpf.h>
#include <linux/filter.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/pkt_cls.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <shared_mutex>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quorlen {
namespace {

// The mark that lets a packet of the engine pass the link's programs: packets
// the engine sends out carry it (SO_MARK, which takes CAP_NET_ADMIN, so no
// ordinary program can set it), packets it hands up get it from the twin's
// program and lose it at the link's ingress. Below 2^31: a BPF comparison
// with an immediate sign-extends it.
constexpr uint32_t kEngineMark = 0x51d0c0de;

// Attach points of tc programs held by a link (fd) of this process; the
// kernel's numbers, which older headers do not name.
constexpr int kTcxIngress = 46;
constexpr int kTcxEgress = 47;

// Packets still waiting when a link goes back to pass mode are forwarded, up
// to this many per side.
constexpr int kDrainLimit = 4096;

// Room past a frame for reading a packet too long for it (counted, dropped).
constexpr size_t kSpill = 65536;

constexpr size_t kMaxPacket = kMaxFrame - kEthHeader;

bpf_insn op(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

constexpr int16_t kMarkAt = offsetof(__sk_buff, mark);

bpf_insn loadMark(uint8_t dst) { return op(BPF_LDX | BPF_MEM | BPF_W, dst, BPF_REG_1, kMarkAt, 0); }
bpf_insn storeMark(uint8_t src) { return op(BPF_STX | BPF_MEM | BPF_W, BPF_REG_1, src, kMarkAt, 0); }
bpf_insn move(uint8_t dst, int32_t imm) { return op(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
bpf_insn skipUnless(uint8_t reg, int32_t imm, int16_t count) { return op(BPF_JMP | BPF_JNE | BPF_K, reg, 0, count, imm); }
bpf_insn redirect() { return op(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_redirect); }
bpf_insn leave() { return op(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

/// The link's ingress: the engine's packets (marked) go on unmarked, every
/// other packet is dropped once the engine's socket has seen it.
std::vector<bpf_insn> linkIngress()
{
    return {loadMark(BPF_REG_2), skipUnless(BPF_REG_2, int32_t(kEngineMark), 4),
            move(BPF_REG_2, 0),  storeMark(BPF_REG_2),
            move(BPF_REG_0, TC_ACT_OK), leave(),
            move(BPF_REG_0, TC_ACT_SHOT), leave()};
}

/// The link's egress: the engine's packets leave, the stack's go to the
/// twin's reader.
std::vector<bpf_insn> linkEgress(int twin)
{
    return {loadMark(BPF_REG_2), skipUnless(BPF_REG_2, int32_t(kEngineMark), 2),
            move(BPF_REG_0, TC_ACT_OK), leave(),
            move(BPF_REG_1, twin), move(BPF_REG_2, 0), redirect(), leave()};
}

/// The twin's ingress (what the engine writes): marked, into the link's
/// ingress, as if the peer had sent it.
std::vector<bpf_insn> twinIngress(int link)
{
    return {move(BPF_REG_2, int32_t(kEngineMark)), storeMark(BPF_REG_2),
            move(BPF_REG_1, link), move(BPF_REG_2, BPF_F_INGRESS), redirect(), leave()};
}

std::string errnoText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

/// Loads @p code and attaches it at @p point of link @p index through a link
/// of this process; the link's descriptor, or -1.
int attach(const std::vector<bpf_insn>& code, int index, int point, std::string& error)
{
    const int prog = bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "quorlen_p2p", "Dual BSD/GPL", code.data(),
                                   code.size(), nullptr);
    if (prog < 0) {
        error = errnoText("cannot load a tc program", -prog);
        return -1;
    }
    const int link = bpf_link_create(prog, index, static_cast<bpf_attach_type>(point), nullptr);
    ::close(prog); // the link holds the program
    if (link < 0)
        error = errnoText("cannot attach a tc program", -link);
    return link;
}

/// The packet socket on link @p index: every packet the link receives,
/// except those of the engine (marked) and those it sends.
int openLinkSocket(int index, std::string& error)
{
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errnoText("cannot open a packet socket", errno);
        return -1;
    }
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_MARK)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kEngineMark, 2, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0x40000),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    const int mark = static_cast<int>(kEngineMark);
    const int room = 4 << 20;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = index;
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        error = errnoText("cannot set up the link's packet socket", errno);
        ::close(fd);
        return -1;
    }
    // Room for a burst while the packet thread waits for a core; the
    // system's limit stands where this process may not exceed it.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return fd;
}

bool isTwinName(const std::string& name)
{
    if (name.size() < 3 || name.compare(0, 2, "qp") != 0)
        return false;
    for (size_t i = 2; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

bool isPointToPointType(uint16_t type)
{
    switch (type) {
    case ARPHRD_PPP:
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
        return true;
    default:
        return false;
    }
}

std::string pointToPointTwinName(int index)
{
    return "qp" + std::to_string(index);
}

Mac pointToPointMac(int index)
{
    // Locally administered, unicast; never a card's.
    const auto i = static_cast<uint32_t>(index);
    return Mac{0x02, 0x51, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
}

struct PointToPointLayer::Link {
    AdapterHandle handle = 0;
    int index = 0;
    Mac mac{};
    Mac peer{};
    std::shared_mutex io;  // shared: reading and sending; exclusive: mode changes
    uint32_t mode = kModePass;
    int socket = -1;       // the link's packets from the peer
    int twin = -1;         // the stack's packets for the peer; the way up
    int programs[3] = {-1, -1, -1}; // link ingress, link egress, twin ingress
    std::mutex readMutex;  // one reader; the sources alternate
    bool twinFirst = false;
    std::unique_ptr<uint8_t[]> spill{new uint8_t[kSpill]};
    std::mutex eventMutex;
    PacketEvent* event = nullptr;
};

PointToPointLayer::PointToPointLayer() = default;

PointToPointLayer::~PointToPointLayer()
{
    for (auto& [handle, l] : links_)
        release(*l);
}

bool PointToPointLayer::isDriverLoaded()
{
    return device::canLoadPrograms();
}

bool PointToPointLayer::getAdapters(std::vector<AdapterInfo>& out)
{
    out.clear();
    std::vector<netlink::Link> links;
    if (!netlink::listLinks(links))
        return false;
    std::lock_guard lock(mutex_);
    for (const auto& l : links) {
        if (out.size() == kMaxAdapters)
            break;
        if (!isPointToPointType(l.type) || !(l.flags & IFF_UP) || isTwinName(l.name))
            continue;
        AdapterInfo info;
        info.handle = static_cast<AdapterHandle>(l.index);
        info.mac = pointToPointMac(l.index);
        info.name = l.name;
        info.mtu = static_cast<uint16_t>(l.mtu > 0xffff ? 0xffff : l.mtu);
        out.push_back(info);
        auto& entry = links_[info.handle];
        if (!entry) {
            entry = std::make_unique<Link>();
            entry->handle = info.handle;
            entry->index = l.index;
            entry->mac = info.mac;
            entry->peer = info.mac;
            entry->peer[1] = 0x50;
        }
    }
    return true;
}

PointToPointLayer::Link* PointToPointLayer::find(AdapterHandle handle)
{
    std::lock_guard lock(mutex_);
    const auto it = links_.find(handle);
    return it == links_.end() ? nullptr : it->second.get();
}

bool PointToPointLayer::setPacketEvent(AdapterHandle handle, PacketEvent* event)
{
    Link* l = find(handle);
    if (!l)
        return false;
    std::shared_lock io(l->io);
    std::lock_guard lock(l->eventMutex);
    if (l->event && l->event != event)
        l->event->follow(-1, -1);
    l->event = event;
    if (event && l->mode == kModeIntercept) {
        event->follow(l->socket, l->twin);
        event->set(); // packets may already wait
    }
    return true;
}

bool PointToPointLayer::intercept(Link& l)
{
    std::string error;
    netlink::Link link, twin;
    if (!netlink::findLink(l.index, link) || !isPointToPointType(link.type))
        return false;
    const std::string twinName = pointToPointTwinName(l.index);
    // One reader per twin: while another engine intercepts the link this
    // fails and its programs stay as they are.
    l.twin = device::openTun(twinName, &error);
    if (l.twin < 0 || !netlink::findLink(twinName, twin) || !device::setIpv6Disabled(twinName, true, &error) ||
        !netlink::setLinkUp(twin.index, true)) {
        release(l);
        return false;
    }
    // The socket reads before the link's ingress drops: nothing is lost
    // between the two (a packet may then reach the stack twice, never
    // not at all).
    l.socket = openLinkSocket(l.index, error);
    if (l.socket < 0 ||
        (l.programs[2] = attach(twinIngress(l.index), twin.index, kTcxIngress, error)) < 0 ||
        (l.programs[1] = attach(linkEgress(twin.index), l.index, kTcxEgress, error)) < 0 ||
        (l.programs[0] = attach(linkIngress(), l.index, kTcxIngress, error)) < 0) {
        release(l);
        return false;
    }
    l.mode = kModeIntercept;
    return true;
}

void PointToPointLayer::release(Link& l)
{
    // The link passes as usual from here on.
    closeFd(l.programs[0]);
    closeFd(l.programs[1]);
    if (l.mode == kModeIntercept) {
        // What waits was meant to pass; it does.
        std::lock_guard reading(l.readMutex);
        for (int i = 0; i < kDrainLimit && l.twin >= 0; ++i) {
            const ssize_t n = ::read(l.twin, l.spill.get(), kSpill);
            if (n <= 0)
                break;
            sockaddr_ll to{};
            to.sll_family = AF_PACKET;
            to.sll_ifindex = l.index;
            to.sll_protocol = htons((l.spill[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP);
            if (::sendto(l.socket, l.spill.get(), size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
                break;
        }
        for (int i = 0; i < kDrainLimit && l.socket >= 0; ++i) {
            const ssize_t n = ::recv(l.socket, l.spill.get(), kSpill, MSG_DONTWAIT);
            if (n <= 0)
                break;
            if (::write(l.twin, l.spill.get(), size_t(n)) < 0)
                break;
        }
    }
    closeFd(l.socket);
    closeFd(l.twin); // the twin goes away with its program
    closeFd(l.programs[2]);
    l.mode = kModePass;
}

bool PointToPointLayer::setAdapterMode(AdapterHandle handle, uint32_t mode)
{
    if (mode != kModePass && mode != kModeIntercept)
        return false;
    Link* l = find(handle);
    if (!l)
        return false;
    std::unique_lock io(l->io);
    if (l->mode == mode)
        return true;
    if (mode == kModeIntercept) {
        if (!intercept(*l))
            return false;
    } else {
        release(*l);
    }
    std::lock_guard lock(l->eventMutex);
    if (l->event) {
        l->event->follow(l->socket, l->twin);
        if (mode == kModeIntercept)
            l->event->set();
    }
    return true;
}

bool PointToPointLayer::readPacket(AdapterHandle handle, PacketBuffer& buffer)
{
    Link* l = find(handle);
    if (!l)
        return false;
    std::shared_lock io(l->io);
    if (l->mode != kModeIntercept)
        return false;
    std::lock_guard reading(l->readMutex);
    // The two sources take turns, so that neither direction starves.
    for (int k = 0; k < 2; ++k) {
        const bool fromTwin = l->twinFirst != (k == 1);
        for (;;) {
            iovec iov[2] = {{buffer.frame + kEthHeader, kMaxPacket}, {l->spill.get(), kSpill}};
            sockaddr_ll from{};
            ssize_t n;
            if (fromTwin) {
                n = ::readv(l->twin, iov, 2);
            } else {
                msghdr m{};
                m.msg_name = &from;
                m.msg_namelen = sizeof from;
                m.msg_iov = iov;
                m.msg_iovlen = 2;
                n = ::recvmsg(l->socket, &m, MSG_DONTWAIT);
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (size_t(n) > kMaxPacket) {
                oversize_.fetch_add(1);
                continue;
            }
            uint16_t type;
            if (fromTwin) {
                const uint8_t version = buffer.frame[kEthHeader] >> 4;
                if (version != 4 && version != 6)
                    continue;
                type = htons(version == 4 ? ETH_P_IP : ETH_P_IPV6);
            } else {
                type = from.sll_protocol;
            }
            // The stack's packets head for the peer, the peer's for the link.
            const Mac& to = fromTwin ? l->peer : l->mac;
            const Mac& by = fromTwin ? l->mac : l->peer;
            std::memcpy(buffer.frame, to.data(), 6);
            std::memcpy(buffer.frame + 6, by.data(), 6);
            std::memcpy(buffer.frame + 12, &type, 2);
            buffer.length = static_cast<uint32_t>(kEthHeader + size_t(n));
            buffer.direction = fromTwin ? kToAdapter : kFromWire;
            buffer.flags = 0;
            buffer.segments = 1;
            buffer.wireLength = 0;
            l->twinFirst = !fromTwin;
            return true;
        }
    }
    return false;
}

bool PointToPointLayer::sendPacket(AdapterHandle handle, const PacketBuffer& buffer, bool up)
{
    Link* l = find(handle);
    if (!l || buffer.length <= kEthHeader || buffer.length > kMaxFrame || buffer.segments > 1)
        return false;
    std::shared_lock io(l->io);
    if (l->mode != kModeIntercept)
        return false;
    const size_t n = buffer.length - kEthHeader;
    if (up)
        return ::write(l->twin, buffer.frame + kEthHeader, n) == ssize_t(n);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = l->index;
    std::memcpy(&to.sll_protocol, buffer.frame + 12, 2);
    return ::sendto(l->socket, buffer.frame + kEthHeader, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           ssize_t(n);
}

bool PointToPointLayer::sendToAdapter(AdapterHandle handle, const PacketBuffer& buffer)
{
    return sendPacket(handle, buffer, false);
}

bool PointToPointLayer::sendToStack(AdapterHandle handle, const PacketBuffer& buffer)
{
    return sendPacket(handle, buffer, true);
}

} // namespace quorlen
