/*
 * Checks the multicast endpoint helpers. mcastOpen fills a McastEndpoint and returns its
 * descriptor, and mcastClose closes it and sets the descriptor to -1. On failure the endpoint
 * keeps a McastFailure, whose text the caller fetches with mcastFailureLine. A sender is left
 * unbound with loopback off, and a receiver that cannot join its group ends with no descriptor.
 */
#include "log/mcast.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

namespace {

TEST(Mcast, SenderIsNotBoundAndAddressesTheGroup)
{
    McastEndpoint endpoint{};
    int fd = mcastOpen(endpoint, "225.168.0.66", 63212, McastRole::Sender, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
    // getsockname on an unbound UDP socket reports port 0.
    EXPECT_EQ(local.sin_port, 0); // never bound
    EXPECT_EQ(endpoint.groupAddress.sin_addr.s_addr, inet_addr("225.168.0.66"));
    EXPECT_EQ(ntohs(endpoint.groupAddress.sin_port), 63212);
    unsigned char loop = 1;
    socklen_t loopSize = sizeof loop;
    getsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, &loopSize);
    // Loopback is off, so the sender's own datagrams are not delivered back to the sending host.
    EXPECT_EQ(loop, 0);
    mcastClose(endpoint);
    EXPECT_EQ(endpoint.descriptor, -1);
}

TEST(Mcast, ReopeningAfterCloseLeavesNoDescriptorBehind)
{
    McastEndpoint endpoint{};
    int first = mcastOpen(endpoint, "225.168.0.66", 63212, McastRole::Sender, 0);
    ASSERT_GE(first, 0);
    mcastClose(endpoint);
    EXPECT_EQ(fcntl(first, F_GETFD), -1);
    int second = mcastOpen(endpoint, "225.168.0.66", 63212, McastRole::Sender, 0);
    // POSIX hands out the lowest free descriptor, so getting the same number back shows that the
    // first one was closed and none was left open.
    EXPECT_EQ(second, first); // the lowest free descriptor again
    mcastClose(endpoint);
}

TEST(Mcast, ReceiverThatCannotJoinEndsCleared)
{
    McastEndpoint endpoint{};
    testing::internal::CaptureStderr();
    // No interface has this address, so the group cannot be joined on it.
    int fd = mcastOpen(endpoint, "225.168.0.65", 63213, McastRole::Receiver, inet_addr("203.0.113.77"));
    std::string err = testing::internal::GetCapturedStderr();
    // mcastOpen prints nothing on this failure; the endpoint keeps the reason for the caller to
    // report.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(endpoint.descriptor, -1);
    EXPECT_EQ(endpoint.failure, McastFailure::Membership);
    EXPECT_EQ(err, "") << "the caller reports the failure";
    EXPECT_STREQ(mcastFailureLine(endpoint.failure), "MCast add membership is failed\n");
}

} // namespace
