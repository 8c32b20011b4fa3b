// termios2 read-back lives alone: <asm/termbits.h> cannot share a
// translation unit with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <utility>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace ccsim {

std::pair<int, int> readLineRate(int fd)
{
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return {-1, -1};
    return {static_cast<int>(t.c_ispeed), static_cast<int>(t.c_ospeed)};
}

} // namespace ccsim
