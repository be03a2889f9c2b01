/*
 * Tests the hop from this node to another: how an advertised "host:port" text splits, that a hop
 * to a silent, refusing or unresolvable peer ends by its deadline with the expected EForward, and
 * that a reply announcing an oversized field fails the hop without waiting for its bytes. Each hop
 * seeds the output STHostInfo with NaN, so any write into it shows.
 */
#include "comm-serd/TakNodeForward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "comm-serd/base/TakConfigReader.h"
#include "support/TakHeldPort.h"

using namespace std::chrono_literals;
using EForward = TakNodeForward::EForward;

namespace {

TEST(TakNodeForwardTest, AdvertiseAddressesSplitIntoHostAndPort) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: not an address
        int port;
    };
    // Ports 0 and 65536 are refused while 65535 passes, so these rows bound the port to 1 through
    // 65535; a bracketed IPv6 host comes back without its brackets, and a missing host or port,
    // trailing letters, a sign or broken brackets all fail.
    const Case cases[] = {
        {"127.0.0.1:7400", "127.0.0.1", 7400},
        {"[::1]:7401", "::1", 7401},
        {"10.0.0.1:65535", "10.0.0.1", 65535},
        {"10.0.0.1", nullptr, 0},
        {"10.0.0.1:", nullptr, 0},
        {":7400", nullptr, 0},
        {"10.0.0.1:0", nullptr, 0},
        {"10.0.0.1:65536", nullptr, 0},
        {"10.0.0.1:74x", nullptr, 0},
        {"10.0.0.1:-1", nullptr, 0},
        {"[::1:7400", nullptr, 0},
        {"[]:7400", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host = "untouched";
        int port = -1;
        // As [Cluster] Advertise is read, and as a node reads another's from its row.
        bool const ok = TakConfigReader::splitHostPort(c.text, &host, &port);
        EXPECT_EQ(ok, c.host != nullptr);
        // For rejected text only the return value is checked; host and port are compared just when
        // the split succeeds.
        if (!c.host) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(TakNodeForwardTest, AHopThatCannotBeMadeEndsByItsDeadlineWithUnknownFigures) {
    // Per the case rows, the Listening port takes the connection and never answers, so the hop
    // runs to its deadline, while the BoundOnly port refuses it, so the hop fails at once.
    TakHeldPort const silent(TakHeldPort::EMode::Listening);
    TakHeldPort const refusing(TakHeldPort::EMode::BoundOnly);
    ASSERT_GT(silent.port(), 0);
    ASSERT_GT(refusing.port(), 0);
    std::string error;
    auto forward = TakNodeForward::make({"here", 15, "", "", ""}, nullptr, &error);
    ASSERT_TRUE(forward) << error;
    struct Case {
        const char* what;
        std::string advertise;
        EForward expected;
    };
    const Case cases[] = {
        {"a node that takes the connection and never answers",
         "127.0.0.1:" + std::to_string(silent.port()), EForward::Timeout},
        {"a node whose port refuses connections", "127.0.0.1:" + std::to_string(refusing.port()),
         EForward::Failed},
        {"an address that is none", "nowhere", EForward::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TakNodeStore::STNode node;
        node.id = "there";
        node.advertise = c.advertise;
        tak::rpc::notify::STHostInfo info;
        // NaN marks the figure as unwritten; it is still NaN after the call, so a hop that fails
        // or times out leaves info as it was.
        info.fMemoryUse = std::nan("");
        auto const start = TakNodeForward::Clock::now();
        auto const deadline = start + 300ms;
        EXPECT_EQ(forward->hostInfo(node, "aa:bb", info, deadline), c.expected);
        EXPECT_TRUE(std::isnan(info.fMemoryUse));
        // revoke gets a fresh 300 ms deadline of its own, so both calls of one row fit well inside
        // the 2 s bound checked next.
        EXPECT_EQ(forward->revoke(node, "aa:bb", TakNodeForward::Clock::now() + 300ms), c.expected);
        // Bounded by the deadline (with room for a loaded machine), never the sockets' defaults.
        EXPECT_LT(TakNodeForward::Clock::now() - start, 2s);
    }
    // Nothing to look up in: no holder.
    EXPECT_TRUE(forward->holdersElsewhere("aa:bb", TakNodeForward::Clock::now() + 1s).empty());
}

// A reply to getDeviceHostInfo whose result holds an unknown string field announcing far more
// bytes than any reply needs (and than follow).
std::string hugeStringReply() {
    // The reply is a message header, the start of the result struct and a string field header,
    // followed only by the string's length prefix; neither the string's bytes nor the end of the
    // struct follow.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TBinaryProtocol out(buffer);
    out.writeMessageBegin("getDeviceHostInfo", apache::thrift::protocol::T_REPLY, 0);
    out.writeStructBegin("result");
    out.writeFieldBegin("junk", apache::thrift::protocol::T_STRING, 9);
    out.writeI32(0x7fff0000);
    return buffer->getBufferAsString();
}

TEST(TakNodeForwardTest, AReplyBeyondTheBoundsFailsTheHopWithoutReadingIt) {
    TakHeldPort const node(TakHeldPort::EMode::Listening);
    ASSERT_GT(node.port(), 0);
    // The peer accepts one connection, reads the request, writes the crafted reply, then blocks in
    // a read that ends only when the forwarder's side goes away.
    std::thread peer([&] {
        int const fd = accept(node.fd(), nullptr, nullptr);
        if (fd < 0) return;
        char request[4096];
        if (read(fd, request, sizeof request) > 0) {
            std::string const reply = hugeStringReply();
            (void)write(fd, reply.data(), reply.size());
        }
        // Held open until the hop has given up: it must not wait for the bytes announced.
        (void)read(fd, request, sizeof request);
        close(fd);
    });
    std::string error;
    auto forward = TakNodeForward::make({"here", 15, "", "", ""}, nullptr, &error);
    ASSERT_TRUE(forward) << error;
    TakNodeStore::STNode there;
    there.id = "there";
    there.advertise = "127.0.0.1:" + std::to_string(node.port());
    tak::rpc::notify::STHostInfo info;
    info.fMemoryUse = std::nan("");
    // Failed, not Timeout, with 5 s to spare: the hop must reject the announced length rather than
    // wait for the bytes until its deadline.
    EXPECT_EQ(forward->hostInfo(there, "aa:bb", info, TakNodeForward::Clock::now() + 5s),
              EForward::Failed);
    EXPECT_TRUE(std::isnan(info.fMemoryUse));
    peer.join();
}

}  // namespace
