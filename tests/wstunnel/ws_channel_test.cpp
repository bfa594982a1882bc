// The upgraded connection against a raw peer on a socket pair: what it
// answers, and what a peer can make it hold.
#include "ws_channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using wst::Channel;
using wst::Opcode;

struct Recorder : Channel::Handler {
    bool closed = false;
    std::string error;
    void on_binary(const uint8_t*, size_t) override {}
    void on_closed(uint16_t, const std::string& why) override {
        closed = true;
        error = why;
    }
};

bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
    }
    return true;
}

// A channel on one end of a socket pair; the test speaks raw frames on the
// other, as the far side of ROLE.
struct Pair {
    Channel::Role role;
    int peer = -1;
    int local = -1;
    GSocketConnection* connection = nullptr;
    Recorder handler;
    std::unique_ptr<Channel> channel;

    explicit Pair(Channel::Role r) : role(r) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair failed";
            return;
        }
        local = fds[0];
        peer = fds[1];
        GSocket* socket = g_socket_new_from_fd(local, nullptr);
        connection = g_socket_connection_factory_create_connection(socket);
        g_object_unref(socket);
        channel = std::make_unique<Channel>(G_IO_STREAM(connection), role, &handler);
    }
    ~Pair() {
        channel.reset();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (connection) g_object_unref(connection);
        if (peer >= 0) close(peer);
    }

    // A frame as the far side sends it: a client masks, a server does not.
    std::vector<uint8_t> frame(Opcode opcode, const std::string& payload) const {
        std::vector<uint8_t> out;
        const uint8_t mask[4] = {1, 2, 3, 4};
        wst::append_frame(out, opcode, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                          role == Channel::Role::Server ? mask : nullptr);
        return out;
    }

    // Writes all of BYTES, turning the loop whenever the socket is full.
    bool write_all(const std::vector<uint8_t>& bytes) {
        size_t sent = 0;
        return turn_until([&] {
            const ssize_t n = ::write(peer, bytes.data() + sent, bytes.size() - sent);
            if (n > 0) sent += static_cast<size_t>(n);
            return sent == bytes.size();
        });
    }

    // Everything the channel has written so far.
    std::vector<uint8_t> drain() {
        std::vector<uint8_t> out;
        uint8_t buffer[65536];
        for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
        return out;
    }

    size_t unread_by_channel() const {
        int n = 0;
        ioctl(local, FIONREAD, &n);
        return static_cast<size_t>(n);
    }
};

TEST(WsChannel, AnswersAPingAndBoundsThePongsOfAPeerThatNeverReads) {
    for (const auto role : {Channel::Role::Server, Channel::Role::Client}) {
        SCOPED_TRACE(role == Channel::Role::Server ? "server" : "client");
        Pair pair(role);
        ASSERT_TRUE(pair.channel);

        // A ping is answered with its payload.
        ASSERT_TRUE(pair.write_all(pair.frame(Opcode::Ping, "hello")));
        std::vector<uint8_t> answer;
        ASSERT_TRUE(turn_until([&] {
            const auto more = pair.drain();
            answer.insert(answer.end(), more.begin(), more.end());
            return answer.size() >= 7;
        }));
        uint8_t* data = answer.data();
        wst::Frame pong;
        std::string why;
        ASSERT_EQ(wst::parse_frame(data, answer.size(), role == Channel::Role::Client, pong, why), wst::Parse::Frame)
            << why;
        EXPECT_EQ(pong.opcode, Opcode::Pong);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pong.payload), pong.size), "hello");

        // 8 MiB of pings from a peer that reads nothing back.
        std::vector<uint8_t> flood;
        const std::string payload(125, 'p');
        while (flood.size() < 8 * 1024 * 1024) {
            const auto one = pair.frame(Opcode::Ping, payload);
            flood.insert(flood.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(pair.write_all(flood));
        ASSERT_TRUE(turn_until([&] { return pair.unread_by_channel() == 0; }));
        // What is queued for the peer stays within the limit (plus the one
        // pong that crossed it); the connection itself goes on.
        EXPECT_LE(pair.channel->waiting(), Channel::kMaxWaitingForPong + 2 + 4 + 125);
        EXPECT_TRUE(pair.channel->open());
        EXPECT_FALSE(pair.handler.closed) << pair.handler.error;
    }
}

}  // namespace
