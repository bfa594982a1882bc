/*
 * Sets each direction on its own: if the forced option is refused, the plain one is tried and its
 * result ignored, so failure leaves the size unchanged.
 */
#include "socket_tuning.h"

#include <sys/socket.h>

namespace wst {

void widen_udp_buffers(int fd) {
    const int size = kUdpBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace wst
