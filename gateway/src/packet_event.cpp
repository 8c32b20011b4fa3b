#include "packet_layer.h"

#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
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
    pollfd p[3] = {{fd_, POLLIN, 0}, {followed_[0].load(), POLLIN, 0}, {followed_[1].load(), POLLIN, 0}};
    if (::poll(p, 3, 0) <= 0)
        return false;
    for (const auto& f : p)
        if (f.revents & POLLIN)
            return true;
    return false;
}

size_t PacketEvent::waitAny(PacketEvent* const* events, size_t count)
{
    // Each event: its eventfd and the descriptors it follows (a negative
    // descriptor is ignored by poll).
    pollfd fds[8 * 3];
    size_t index[8 * 3];
    size_t n = 0;
    for (size_t i = 0; i < count && i < 8; ++i) {
        if (events[i]) {
            fds[n] = pollfd{events[i]->fd(), POLLIN, 0};
            index[n++] = i;
            for (const auto& f : events[i]->followed_) {
                fds[n] = pollfd{f.load(), POLLIN, 0};
                index[n++] = i;
            }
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
        // A followed socket reports an error (its card went down) until the
        // error is read: read it, or stop looking at a descriptor that keeps
        // failing during this wait, so that the wait sleeps instead of
        // spinning. Frames that come later make the socket readable again.
        for (size_t k = 0; k < n; ++k)
            if (fds[k].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                int error = 0;
                socklen_t size = sizeof error;
                if ((fds[k].revents & (POLLHUP | POLLNVAL)) ||
                    ::getsockopt(fds[k].fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
                    fds[k].fd = -1;
            }
    }
}

} // namespace quorlen
