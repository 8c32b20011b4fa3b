#include "packet_layer.h"

#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quorlen {

PacketEvent::PacketEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (fd_ < 0)
        throw std::runtime_error("eventfd failed");
}

PacketEvent::~PacketEvent()
{
    ::close(fd_);
}

void PacketEvent::set()
{
    const uint64_t one = 1;
    // A full counter (never reached in practice) still leaves it signalled.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void PacketEvent::reset()
{
    uint64_t value;
    while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool PacketEvent::isSet() const
{
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

size_t PacketEvent::waitAny(PacketEvent* const* events, size_t count)
{
    pollfd fds[8];
    size_t index[8];
    size_t n = 0;
    for (size_t i = 0; i < count && n < 8; ++i) {
        if (events[i]) {
            fds[n] = pollfd{events[i]->fd(), POLLIN, 0};
            index[n++] = i;
        }
    }
    for (;;) {
        const int r = ::poll(fds, n, -1);
        if (r < 0 && errno == EINTR)
            continue;
        for (size_t k = 0; k < n; ++k)
            if (fds[k].revents & POLLIN)
                return index[k];
        if (r < 0)
            return index[0];
    }
}

} // namespace quorlen
