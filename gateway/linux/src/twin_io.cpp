/*
 * Writes one frame, preceded by its virtio-net header, up the TAP twin, and probes whether the
 * twin answers non-waiting reads.
 */
#include "twin_io.h"

#include <fcntl.h>

namespace quorlen {

bool sendStack(int fd, const uint8_t* frame, size_t length, const VnetHeader& vnet)
{
    iovec iov[2] = {{const_cast<VnetHeader*>(&vnet), sizeof vnet}, {const_cast<uint8_t*>(frame), length}};
    // A short write counts as failure: only the header and the whole frame together return true.
    return ::writev(fd, iov, 2) == static_cast<ssize_t>(sizeof vnet + length);
}

bool answersAtOnce(int tap)
{
    iovec none{nullptr, 0};
    return ::preadv2(tap, &none, 1, -1, RWF_NOWAIT) == 0;
}

} // namespace quorlen
