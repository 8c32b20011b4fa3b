#include "card_socket.h"

#include <linux/if_ether.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorlen {

namespace {

/// Writes every slot's status once, as it already is (the kernel's: the
/// socket is not bound yet, no frame came). The first write of this process
/// to a page of the ring can cost tens of microseconds (a virtual machine
/// maps the page for it then): done here, while the card still passes its
/// frames in the kernel, and not by the reading thread, which would stall
/// on each page during the first pass over the ring while frames wait.
void touchRing(const Ring& ring)
{
    for (uint32_t k = 0; k < ring.frames; ++k)
        __atomic_store_n(&slotAt(ring, k)->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELAXED);
}

} // namespace

bool mapRing(int fd, Ring& ring, std::string* error)
{
    const int version = TPACKET_V2;
    const int one = 1;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) < 0 ||
        ::setsockopt(fd, SOL_PACKET, PACKET_COPY_THRESH, &one, sizeof one) < 0) {
        *error = std::string("cannot set up the receive ring: ") + std::strerror(errno);
        return false;
    }
    for (const RingShape& shape : {kRing, kSmallRing}) {
        tpacket_req req{};
        req.tp_block_size = shape.blockSize;
        req.tp_block_nr = shape.blocks;
        req.tp_frame_size = shape.frameSize;
        req.tp_frame_nr = shape.frames();
        if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) < 0) {
            if (errno == ENOMEM && shape.blockSize != kSmallRing.blockSize)
                continue;
            *error = std::string("cannot set up the receive ring: ") + std::strerror(errno);
            return false;
        }
        const size_t size = size_t(req.tp_block_size) * req.tp_block_nr;
        void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) {
            *error = std::string("cannot map the receive ring: ") + std::strerror(errno);
            return false;
        }
        ring.base = static_cast<uint8_t*>(base);
        ring.size = size;
        ring.frames = req.tp_frame_nr;
        ring.next = 0;
        ring.shape = shape;
        touchRing(ring);
        return true;
    }
    return false;
}

void unmapRing(Ring& ring)
{
    if (ring.base)
        ::munmap(ring.base, ring.size);
    ring = {};
}

int openRawSocket(int cardIndex, Ring& ring, std::string* error)
{
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot open a packet socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    const int size = kLongFrameRoom;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) < 0 ||
        ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) < 0 ||
        ::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) < 0) {
        *error = std::string("cannot set up the packet socket: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (!mapRing(fd, ring, error)) {
        ::close(fd);
        return -1;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = cardIndex;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        *error = std::string("cannot bind the packet socket: ") + std::strerror(errno);
        unmapRing(ring);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool vlanTagged(bool tciValid, uint16_t tci, const uint8_t* frame, size_t length)
{
    if (tciValid && (tci & 0x0fff) != 0)
        return true;
    if (length < kEthHeader)
        return false;
    const uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    return type == ETH_P_8021Q || type == ETH_P_8021AD || type == 0x9100;
}

void sendBatch(int fd, SendSlot* slots, int count)
{
    mmsghdr msgs[kSendBatch];
    iovec iov[kSendBatch][2];
    for (int i = 0; i < count; ++i) {
        iov[i][0] = {&slots[i].vnet, sizeof(VnetHeader)};
        iov[i][1] = {slots[i].frame, slots[i].length};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = iov[i];
        msgs[i].msg_hdr.msg_iovlen = 2;
    }
    int sent = 0;
    while (sent < count) {
        const int n = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            ++sent; // this frame cannot leave (queue full, link down): dropped as a card would
    }
}

bool sendWire(int fd, const uint8_t* frame, size_t length, const VnetHeader& vnet)
{
    iovec iov[2] = {{const_cast<VnetHeader*>(&vnet), sizeof vnet}, {const_cast<uint8_t*>(frame), length}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    return ::sendmsg(fd, &msg, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof vnet + length);
}

} // namespace quorlen
