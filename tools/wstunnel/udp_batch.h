// Many datagrams per system call on the relay's UDP side.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace wst {

// Reads up to kSlots datagrams at once, each with its sender.
class UdpReceiveBatch {
public:
    static constexpr int kSlots = 32;
    static constexpr size_t kSlotBytes = 65536;  // any UDP payload fits

    UdpReceiveBatch();
    // How many were read: 0 when none is waiting. Errors a connected socket
    // reports for an earlier send (an ICMP refusal) are skipped.
    int receive(int fd);
    const uint8_t* data(int i) const { return slots_.get() + static_cast<size_t>(i) * kSlotBytes; }
    size_t size(int i) const { return messages_[i].msg_len; }
    const sockaddr_storage& sender(int i) const { return senders_[i]; }
    socklen_t sender_size(int i) const { return messages_[i].msg_hdr.msg_namelen; }

private:
    std::unique_ptr<uint8_t[]> slots_;  // left uninitialised: only what arrives is touched
    mmsghdr messages_[kSlots]{};
    iovec vectors_[kSlots]{};
    sockaddr_storage senders_[kSlots]{};
};

// Collects datagrams (pointers to bytes the caller keeps valid) and sends
// them with one call. What the kernel cannot take is dropped, as a full
// network would.
class UdpSendBatch {
public:
    static constexpr int kSlots = 64;
    // Send first when full().
    void add(const uint8_t* data, size_t size);
    bool full() const { return count_ == kSlots; }
    // TO may be null on a connected socket.
    void send(int fd, const sockaddr* to, socklen_t to_size);
    bool empty() const { return count_ == 0; }

private:
    mmsghdr messages_[kSlots]{};
    iovec vectors_[kSlots]{};
    int count_ = 0;
};

}  // namespace wst
