// The socket numbers of include/uapi against the C library the image's programs are built
// with: its 32-bit PowerPC headers, read as text (the PowerPC file first, then the generic
// one, whose definitions stand only where the PowerPC file left a name undefined).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <uapi/varnu/socket.h>

namespace {

// Reads "#define NAME VALUE" lines, honouring "#ifndef NAME" blocks and taking the first branch
// of every other conditional (the 32-bit one of "#if __LONG_MAX == 0x7fffffff"); a value that
// names another macro takes that one's value.
void read_defines(const std::string& path, std::map<std::string, long>& defs)
{
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::vector<bool> live{true};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string directive, name, value;
        words >> directive >> name >> value;
        if (directive == "#ifndef") {
            live.push_back(live.back() && !defs.count(name));
        } else if (directive == "#if" || directive == "#ifdef") {
            // Feature tests and the word-size test: the branch of a 32-bit program that asked
            // for everything.
            live.push_back(live.back());
        } else if (directive == "#else") {
            bool outer = live[live.size() - 2];
            live.back() = outer && !live.back();
        } else if (directive == "#endif") {
            live.pop_back();
        } else if (directive == "#define" && live.back() && !value.empty() && !defs.count(name)) {
            if (defs.count(value))
                defs[name] = defs[value];
            else if (isdigit(static_cast<unsigned char>(value[0])))
                defs[name] = std::stol(value, nullptr, 0);
        }
    }
}

TEST(SocketNumbers, AgreeWithTheCLibraryOfThePrograms)
{
    std::string here = __FILE__;
    std::string top = here.substr(0, here.rfind("tests/host/sock/"));
    std::map<std::string, long> defs;
    read_defines(top + "build/deps/src/musl/arch/powerpc/bits/socket.h", defs);
    read_defines(top + "build/deps/src/musl/include/sys/socket.h", defs);

    // The library's name of each number, and ours.
    const std::pair<const char*, long> table[] = {
        {"SO_DEBUG", SO_DEBUG}, {"SO_REUSEADDR", SO_REUSEADDR}, {"SO_TYPE", SO_TYPE}, {"SO_ERROR", SO_ERROR},
        {"SO_DONTROUTE", SO_DONTROUTE}, {"SO_BROADCAST", SO_BROADCAST}, {"SO_SNDBUF", SO_SNDBUF},
        {"SO_RCVBUF", SO_RCVBUF}, {"SO_KEEPALIVE", SO_KEEPALIVE}, {"SO_OOBINLINE", SO_OOBINLINE},
        {"SO_NO_CHECK", SO_SKIP_CHECKSUM}, {"SO_PRIORITY", SO_QUEUE_PRIORITY}, {"SO_LINGER", SO_LINGER},
        {"SO_BSDCOMPAT", SO_BSDCOMPAT}, {"SO_REUSEPORT", SO_SHARE_PORT}, {"SO_RCVLOWAT", SO_RCVLOWAT},
        {"SO_SNDLOWAT", SO_SNDLOWAT}, {"SO_PASSCRED", SO_WANT_CREDENTIALS}, {"SO_PEERCRED", SO_PEER_CREDENTIALS},
        {"SO_RCVTIMEO", SO_RCVTIMEO_NEW}, {"SO_SNDTIMEO", SO_SNDTIMEO_NEW},
        {"SO_BINDTODEVICE", SO_BIND_DEVICE}, {"SO_ATTACH_FILTER", SO_ATTACH_CLASSIC_FILTER},
        {"SO_DETACH_FILTER", SO_DETACH_PROGRAM}, {"SO_PEERNAME", SO_PEER_ADDRESS},
        {"SO_TIMESTAMP", SO_RECV_STAMP_US64}, {"SO_TIMESTAMPNS", SO_RECV_STAMP_NS64},
        {"SO_TIMESTAMPING", SO_STAMPING_FLAGS_NEW}, {"SO_ACCEPTCONN", SO_ACCEPTCONN},
        {"SO_SNDBUFFORCE", SO_SNDBUF_PRIVILEGED}, {"SO_RCVBUFFORCE", SO_RCVBUF_PRIVILEGED},
        {"SO_PASSSEC", SO_WANT_SECURITY_LABEL}, {"SO_MARK", SO_PACKET_MARK}, {"SO_PROTOCOL", SO_GET_PROTOCOL},
        {"SO_DOMAIN", SO_GET_FAMILY}, {"SO_RXQ_OVFL", SO_WANT_DROP_COUNT}, {"SO_WIFI_STATUS", SO_WANT_WIFI_STATUS},
        {"SO_PEEK_OFF", SO_PEEK_OFFSET}, {"SO_NOFCS", SO_SEND_NO_FCS}, {"SO_LOCK_FILTER", SO_LOCK_PROGRAM},
        {"SO_SELECT_ERR_QUEUE", SO_POLL_ERR_QUEUE}, {"SO_BUSY_POLL", SO_BUSY_POLL_USECS},
        {"SO_MAX_PACING_RATE", SO_PACING_RATE_LIMIT}, {"SO_BPF_EXTENSIONS", SO_FILTER_EXTENSIONS},
        {"SO_INCOMING_CPU", SO_RECV_CPU}, {"SO_ATTACH_BPF", SO_ATTACH_PROGRAM},
        {"SO_ATTACH_REUSEPORT_CBPF", SO_ATTACH_GROUP_CLASSIC_FILTER},
        {"SO_ATTACH_REUSEPORT_EBPF", SO_ATTACH_GROUP_PROGRAM}, {"SO_CNX_ADVICE", SO_CONNECTION_ADVICE},
        {"SO_MEMINFO", SO_MEMORY_INFO}, {"SO_INCOMING_NAPI_ID", SO_RECV_POLL_ID}, {"SO_COOKIE", SO_SOCKET_COOKIE},
        {"SO_PEERGROUPS", SO_PEER_GROUPS}, {"SO_ZEROCOPY", SO_ZERO_COPY}, {"SO_TXTIME", SO_SEND_TIME},
        {"SO_BINDTOIFINDEX", SO_BIND_DEVICE_INDEX}, {"SO_DETACH_REUSEPORT_BPF", SO_DETACH_GROUP_PROGRAM},
        {"SOL_SOCKET", SOL_SOCKET}, {"SOCK_STREAM", SOCK_STREAM}, {"SOCK_DGRAM", SOCK_DGRAM},
        {"SOCK_RAW", SOCK_RAW}, {"SOCK_SEQPACKET", SOCK_SEQPACKET}, {"SOCK_CLOEXEC", SOCK_CLOEXEC},
        {"SOCK_NONBLOCK", SOCK_NONBLOCK}, {"MSG_OOB", MSG_OOB}, {"MSG_PEEK", MSG_PEEK},
        {"MSG_DONTWAIT", MSG_DONTWAIT}, {"MSG_EOR", MSG_EOR}, {"MSG_TRUNC", MSG_TRUNC},
        {"MSG_ERRQUEUE", MSG_ERRQUEUE}, {"MSG_NOSIGNAL", MSG_NOSIGNAL}, {"MSG_WAITFORONE", MSG_WAITFORONE},
        {"MSG_BATCH", MSG_BATCH}, {"MSG_CMSG_CLOEXEC", MSG_CMSG_CLOEXEC}, {"PF_UNIX", AF_UNIX},
        {"PF_PACKET", AF_PACKET}, {"PF_NETLINK", AF_NETLINK}, {"PF_MAX", AF_FAMILIES},
        {"MSG_CTRUNC", MSG_CTRUNC}, {"SCM_RIGHTS", SCM_RIGHTS}, {"SCM_CREDENTIALS", SCM_PEER_CREDENTIALS},
    };
    for (auto [name, ours] : table) {
        ASSERT_TRUE(defs.count(name)) << name << " is not in the library's headers";
        EXPECT_EQ(defs[name], ours) << name;
    }
    // The numbers that differ between 32-bit PowerPC and the generic layout.
    EXPECT_EQ(SO_RCVLOWAT, 16);
    EXPECT_EQ(SO_PEER_CREDENTIALS, 21);
}

}  // namespace
