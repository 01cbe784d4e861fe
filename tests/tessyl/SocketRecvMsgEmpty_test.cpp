// Socket::recvMsg on loopback: an empty datagram and an empty non-blocking queue both give -985, leave the address length alone, and receiving goes on.
#include "Socket.h"

#include "TSLCommon.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <string>

namespace TSL {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

struct Endpoints {
    Socket rx, tx;
};

void OpenPair(Endpoints& e)
{
    ASSERT_EQ(e.rx.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
    ASSERT_EQ(e.rx.bind(kLoopback, 0), 0);
    ASSERT_EQ(e.rx.setPacketInfoFlag(true), 0);
    ASSERT_EQ(e.rx.setNonblockFlag(true), 0);
    ASSERT_EQ(e.tx.open(Socket::kAddressFamilyIPv4, Socket::kSocketTypeDatagram), 0);
}

// What the receive loop of discovery relies on: -985 means "nothing usable this time".
TEST(SocketRecvMsg, EmptyDatagramAndEmptyQueueGiveFaultWithCapacityKept)
{
    Endpoints e;
    OpenPair(e);
    char buf[16];
    char name[IF_NAMESIZE] = {};
    unsigned int ifIndex = 0;
    Socket::SocketAddr from{};

    unsigned int fromLen = sizeof(from);
    EXPECT_EQ(e.rx.recvMsg(buf, sizeof(buf), ifIndex, name, from, fromLen), eErrorCodeFault) << "empty queue";
    EXPECT_EQ(fromLen, sizeof(from));

    ASSERT_EQ(e.tx.sendTo("", 0, kLoopback, e.rx.port()), 0);
    ASSERT_EQ(e.rx.isReadyToRead(2000), 0);
    fromLen = sizeof(from);
    EXPECT_EQ(e.rx.recvMsg(buf, sizeof(buf), ifIndex, name, from, fromLen), eErrorCodeFault) << "empty datagram";
    EXPECT_EQ(fromLen, sizeof(from)) << "recvMsg never writes the address length";

    // The empty datagram was consumed: the next one is read normally.
    ASSERT_EQ(e.tx.sendTo("next", 4, kLoopback, e.rx.port()), 4);
    ASSERT_EQ(e.rx.isReadyToRead(2000), 0);
    EXPECT_EQ(e.rx.recvMsg(buf, sizeof(buf), ifIndex, name, from, fromLen), 4);
    EXPECT_EQ(std::string(buf, 4), "next");
    EXPECT_STREQ(name, "lo");
}

// recvFrom, in contrast, tells an empty datagram (0) from an empty queue (-985).
TEST(SocketRecvMsg, RecvFromTellsEmptyDatagramFromEmptyQueue)
{
    Endpoints e;
    OpenPair(e);
    char buf[16];
    Socket::SocketAddr from{};
    unsigned int fromLen = sizeof(from);
    EXPECT_EQ(e.rx.recvFrom(buf, sizeof(buf), from, fromLen), eErrorCodeFault);
    ASSERT_EQ(e.tx.sendTo("", 0, kLoopback, e.rx.port()), 0);
    ASSERT_EQ(e.rx.isReadyToRead(2000), 0);
    fromLen = sizeof(from);
    EXPECT_EQ(e.rx.recvFrom(buf, sizeof(buf), from, fromLen), 0);
    EXPECT_EQ(fromLen, Socket::kIPv4AddrLength);
}

}  // namespace
}  // namespace TSL
