// Kernel socket settings for the datagram side of a tunnel.
#pragma once

namespace wst {

// WireGuard sends in bursts while the relay is busy with the TCP side; a
// default-sized UDP buffer (about 90 full datagrams) overflows within a few
// milliseconds of not being scheduled, and every overflow is a lost packet
// for the TCP flows inside the tunnel. Asks for kUdpBufferBytes each way:
// forced past the system cap where the process may (root), else as much as
// the cap allows.
constexpr int kUdpBufferBytes = 4 * 1024 * 1024;
void widen_udp_buffers(int fd);

}  // namespace wst
