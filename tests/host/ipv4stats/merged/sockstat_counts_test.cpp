// Kept out of the build until UDP, raw sockets and the fragment queues are merged (the
// directory is not globbed): "sockstat" over the real protocol records, UDP's memory and the
// fragment directory. Moved into tests/host/ipv4stats once those parts are in the tree.
#include "../../netpath/netpath_fixture.h"

#include <net/ipv4_proc.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <varnu/seq_file.h>

namespace varnu {
extern proto udp_prot;
extern proto udplite_prot;
extern proto raw_prot;
extern atomic_long_t udp_memory_allocated;
}  // namespace varnu

namespace varnu::ipv4statstest {
namespace {

using SockstatCounts = nettest::NetpathTest;

TEST_F(SockstatCounts, TransportsInUseAndUdpMemory)
{
    std::vector<char> buf(4096, '\0');
    seq_file m{};
    m.buf = buf.data();
    m.size = buf.size();
    m.private_ = &init_net;
    sock_prot_inuse_add(&init_net, &udp_prot, 3);
    sock_prot_inuse_add(&init_net, &udplite_prot, 1);
    sock_prot_inuse_add(&init_net, &raw_prot, 2);
    long saved = udp_memory_allocated.counter;
    udp_memory_allocated.counter = 7;
    ASSERT_EQ(sockstat_file_show(&m, nullptr), 0);
    std::string text(buf.data(), m.count);
    EXPECT_NE(text.find("UDP: inuse 3 mem 7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("UDPLITE: inuse 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("RAW: inuse 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("FRAG: inuse 0 memory 0\n"), std::string::npos) << text;
    sock_prot_inuse_add(&init_net, &udp_prot, -3);
    sock_prot_inuse_add(&init_net, &udplite_prot, -1);
    sock_prot_inuse_add(&init_net, &raw_prot, -2);
    udp_memory_allocated.counter = saved;
}

}  // namespace
}  // namespace varnu::ipv4statstest
