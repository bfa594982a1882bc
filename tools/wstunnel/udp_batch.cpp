/*
 * Moves UDP datagrams in groups through recvmmsg and sendmmsg without blocking. When reading, one
 * call fills fixed slots, and the accessors expose them until the next call overwrites them. When
 * sending, pointers are gathered first, then one call hands them all to a single address and
 * empties the batch.
 */
#include "udp_batch.h"

#include <cerrno>

namespace wst {

UdpReceiveBatch::UdpReceiveBatch() : slots_(new uint8_t[kSlots * kSlotBytes]) {
    for (int i = 0; i < kSlots; ++i) {
        vectors_[i].iov_base = slots_.get() + static_cast<size_t>(i) * kSlotBytes;
        vectors_[i].iov_len = kSlotBytes;
    }
}

int UdpReceiveBatch::receive(int fd) {
    for (int i = 0; i < kSlots; ++i) {
        // The kernel writes back into each header, setting msg_namelen to the sender's real size,
        // so all are rebuilt before every call.
        messages_[i].msg_hdr = msghdr{};
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        messages_[i].msg_hdr.msg_name = &senders_[i];
        messages_[i].msg_hdr.msg_namelen = sizeof senders_[i];
    }
    // A refusal reported for an earlier send fails one call; a few more
    // tries find the datagrams behind it.
    for (int tries = 0; tries < 4; ++tries) {
        const int n = recvmmsg(fd, messages_, kSlots, MSG_DONTWAIT, nullptr);
        if (n >= 0) return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    }
    return 0;
}

void UdpSendBatch::add(const uint8_t* data, size_t size) {
    if (count_ == kSlots) return;
    vectors_[count_].iov_base = const_cast<uint8_t*>(data);
    vectors_[count_].iov_len = size;
    ++count_;
}

void UdpSendBatch::send(int fd, const sockaddr* to, socklen_t to_size) {
    for (int i = 0; i < count_; ++i) {
        messages_[i].msg_hdr = msghdr{};
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        messages_[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
        messages_[i].msg_hdr.msg_namelen = to ? to_size : 0;
    }
    int sent = 0;
    while (sent < count_) {
        // A short count means the next datagram failed or would block. With 10 queued and 4 taken,
        // the retry starts at the fifth; if that one is refused, it alone is skipped.
        const int n = sendmmsg(fd, messages_ + sent, static_cast<unsigned>(count_ - sent), MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            ++sent;  // this one failed (a refusal, say); the rest may not
        }
    }
    count_ = 0;
}

}  // namespace wst
