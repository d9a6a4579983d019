// Batched receive and send over a local datagram socket pair (no network socket): what one
// recvmmsg call returns, a datagram cut to the slot size, and sendmmsg of several at once.
#include "platform/datagram_batch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

class SocketPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, _fds), 0) << std::strerror(errno);
    }
    void TearDown() override {
        ::close(_fds[0]);
        ::close(_fds[1]);
    }
    void Write(size_t length, uint8_t fill) {
        const std::vector<uint8_t> bytes(length, fill);
        ASSERT_EQ(::send(_fds[0], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(length));
    }
    int _fds[2] = {-1, -1};
};

TEST_F(SocketPair, OneCallReadsWhatWaitsUpToTheSlotsAndMarksACutDatagram) {
    platform::ReceiveBatch batch(4, 100);
    int error = -1;
    EXPECT_EQ(batch.Receive(_fds[1], error), 0) << "nothing waits";

    Write(10, 0xA1);
    Write(100, 0xA2);  // exactly the capacity: whole
    Write(101, 0xA3);  // one byte more: cut
    Write(1, 0xA4);
    Write(2, 0xA5);  // a fifth: left for the next call
    ASSERT_EQ(batch.Receive(_fds[1], error), 4);
    EXPECT_EQ(error, 0);
    const size_t lengths[] = {10, 100, 100, 1};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(batch.Length(i), lengths[i]) << i;
        EXPECT_EQ(batch.Data(i)[0], 0xA1 + i) << i;
        EXPECT_EQ((batch.Header(i).msg_flags & MSG_TRUNC) != 0, i == 2) << i;
    }
    ASSERT_EQ(batch.Receive(_fds[1], error), 1);
    EXPECT_EQ(batch.Length(0), 2u);
    EXPECT_EQ(batch.Header(0).msg_flags & MSG_TRUNC, 0) << "flags are reset for every call";
}

TEST_F(SocketPair, FailingCallReportsItsError) {
    platform::ReceiveBatch batch(2, 16);
    int error = 0;
    EXPECT_EQ(batch.Receive(-1, error), -1);
    EXPECT_EQ(error, EBADF);
}

TEST_F(SocketPair, SendBatchSendsEveryDatagramInOrderAndReportsEach) {
    std::vector<std::vector<uint8_t>> payloads;
    for (uint8_t i = 0; i < 70; ++i) payloads.emplace_back(i + 1u, i);  // more than one call holds
    std::vector<platform::OutgoingDatagram> out(payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) out[i] = {payloads[i].data(), payloads[i].size()};
    EXPECT_EQ(platform::SendBatch(_fds[0], out), 2u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].sent, static_cast<ssize_t>(payloads[i].size())) << i;
        uint8_t buffer[128];
        ASSERT_EQ(::recv(_fds[1], buffer, sizeof buffer, 0), static_cast<ssize_t>(payloads[i].size())) << i;
        EXPECT_EQ(buffer[0], payloads[i][0]);
    }
}

TEST_F(SocketPair, SendBatchGivesAFailedDatagramItsErrorAndSendsTheRest) {
    // The socket pair's receive queue takes at most this many bytes in one datagram.
    const std::vector<uint8_t> small(8, 1);
    const std::vector<uint8_t> huge(1 << 22, 2);
    std::vector<platform::OutgoingDatagram> out = {
        {small.data(), small.size()}, {huge.data(), huge.size()}, {small.data(), small.size()}};
    platform::SendBatch(_fds[0], out);
    EXPECT_EQ(out[0].sent, 8);
    EXPECT_EQ(out[1].sent, -1);
    EXPECT_EQ(out[1].error, EMSGSIZE);
    EXPECT_EQ(out[2].sent, 8);
}

TEST_F(SocketPair, ReceiveBufferReportsWhatTheKernelGranted) {
    bool forced = false;
    int error = 0;
    const int granted = platform::SetReceiveBuffer(_fds[1], 256 * 1024, forced, error);
    EXPECT_EQ(granted, platform::ReceiveBufferSize(_fds[1]));
    if (forced) {
        EXPECT_EQ(granted, 2 * 256 * 1024) << "Linux reports twice the payload it grants";
    }
    EXPECT_GT(granted, 0);
}

}  // namespace
