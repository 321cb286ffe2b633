// Two real TCP endpoints in two network namespaces joined by a pair of Ethernet ends, under a
// clock the case moves. Each case makes a client and a server namespace as the system makes them
// (every per-namespace operation of the device core, IPv4, IPv6, ARP, neighbour discovery,
// routing and TCP runs for them), puts one end of the link in each, with 10.0.0.1/24 on the
// client's and 10.0.0.2/24 on the server's (or, for a case over IPv6, 2001:db8::1/64 and
// 2001:db8::2/64, taken without duplicate address detection) and each one's neighbour entry for
// the other fixed, as an administrator would set them. The link is the binary's
// (tcpnet_link_make): a simeth pair whose ends offload nothing (software checksum and
// segmentation), or two eTSEC (or UCC) controllers over their register models, which offload
// what the driver offers. Sockets are the real socket calls' over the real TCP and IP code of
// the case's family: a segment leaves through the route code, the output path and the device
// transmit onto the link's wire, which the tap replaces. A frame spends `wire_delay` ticks
// there; the tap then records each TCP segment (direction, flags, sequence numbers relative to
// its flow's SYN, length, window, options), applies the case's rules for that direction's n-th
// segment (drop, deliver twice, let later ones overtake it, delay it, corrupt it) and hands what
// passes to the link's other end, whose poll takes it through GRO, Ethernet and IP to TCP.
// Nothing else runs: no frame is delivered but by `pump`, no timer fires but by `advance`, so a
// case sees the same trace on every run. Each namespace keeps its own "Tcp:" and "TcpExt:"
// counters.
#pragma once

// First: the IPv4 socket header's constants before the protocol-number header's macros.
#include <net/udp.h>

#include "../arp/arp_fixture.h"
#include "../../../net/ipv4/af_inet_internal.h"
#include "../../../net/ipv4/tcp_ipv4_internal.h"

#include <host_hooks.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/ipv4_proc.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_offload.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <net/tcp_offload.h>
#include <net/tcp_cong.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <varnu/iov_iter.h>
#include <varnu/net.h>
#include <varnu/timekeeping.h>

namespace tcpnettest {

using namespace varnu;
using bytes = std::vector<u8>;
using arptest::ip4;

constexpr u8 FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

constexpr u32 CLIENT_ADDR = ip4(10, 0, 0, 1);
constexpr u32 SERVER_ADDR = ip4(10, 0, 0, 2);
constexpr u16 SERVER_PORT = 5001;

// 2001:db8::<last>: the IPv6 addresses of the ends (1 the client's, 2 the server's).
inline in6_addr doc_addr6(u8 last)
{
    in6_addr a{};
    a.s6_addr[0] = 0x20, a.s6_addr[1] = 0x01, a.s6_addr[2] = 0x0d, a.s6_addr[3] = 0xb8, a.s6_addr[15] = last;
    return a;
}

// A socket address of either family.
union sock_address {
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// Which end sent a segment, or which namespace: the client's or the server's.
enum class from : u8 { client, server };

// One segment as the tap saw it leave its sender.
struct segment {
    from dir;
    u8 flags;
    u32 seq;  // relative to the sender's SYN on this flow (the raw number when the tap saw none)
    u32 ack;  // relative to the receiver's SYN
    u32 len;  // payload bytes
    u16 window;  // as sent, not scaled
    u16 mss = 0;  // option values, 0 when absent
    int wscale = -1;
    bool sack_ok = false;
    bool timestamps = false;
    u32 tsval = 0;
    int fastopen = -1;  // the Fast Open option's cookie bytes (0: a request), -1 when absent
    std::vector<std::pair<u32, u32>> sacks;  // relative to the receiver's first SYN
    u64 at_jiffies = 0;
    bool dropped = false;

    bool has(u8 f) const { return (flags & f) == f; }
};

// What the tap does to the n-th segment of a direction (counted from 1, retransmissions and
// ACKs included). `count` covers that many segments from the n-th on. `hold` lets later
// segments overtake it; `delay` keeps it on the wire `hold_for` ticks more; `corrupt` flips a
// bit of it after its checksum was written; `batch` keeps it until the next segment of its
// direction, and the receiver takes both in one poll (as a port takes what its ring holds).
enum class act : u8 { drop, duplicate, hold, delay, corrupt, batch };
struct tap_rule {
    from dir;
    unsigned nth;
    act what;
    unsigned count = 1;
    unsigned hold_for = 1;  // `hold`: delivered after this many later segments of any direction;
                            // `delay`: ticks
};

// The two ends of the wire and what drives them. Every frame an end sends goes to `sent` (the
// sender's side and the whole frame) by the time `run` returns.
struct tcpnet_link {
    std::function<void(from, std::vector<u8>)> sent;

    virtual ~tcpnet_link() = default;
    // The client's end in `client`, the server's in `server`, both up with their carrier on.
    virtual int create(net_namespace* client, net_namespace* server) = 0;
    virtual void destroy() = 0;
    virtual net_device* end(from side) const = 0;
    // Whether the ends send paged data of `family` as it lies (gather and checksum it in the
    // device), so that the pages of a zero-copy send go out uncopied.
    virtual bool gathers(int family) const = 0;
    // A frame `dir`'s end sent arrives at the other end, and that end takes it in as far as
    // its interrupts and polls go (the softirqs the arrival raised run).
    virtual void deliver(from dir, const std::vector<u8>& frame) = 0;
    // The frames arrive together: the other end finds all of them at its next poll.
    virtual void deliver_together(from dir, const std::vector<std::vector<u8>>& frames) = 0;
    // What the ends owe runs: interrupts raised, polls scheduled, frames sent handed on.
    virtual void run() = 0;
};

// The link this binary's cases run over.
std::unique_ptr<tcpnet_link> tcpnet_link_make();

// A compact form of a trace for failure messages: "c S 0/0", "s SA 0/1", "c PA 1/1+100".
std::string describe(const std::vector<segment>& trace);

struct TcpNetTest : rtnltest::RtnlTest {
    using RtnlTest::log;  // the console's text of the case
    net_namespace* nets[2] = {nullptr, nullptr};  // by `from`
    std::unique_ptr<tcpnet_link> link;
    std::vector<segment> trace;
    std::vector<tap_rule> rules;
    std::vector<socket*> sockets;  // released at the end of the case
    // Frames sent and not yet taken by `pump`, each with the tick it arrives at: a frame
    // spends `wire_delay` ticks on the wire, so that the two ends' clocks see a round trip.
    struct in_flight {
        bytes raw;  // the whole frame
        from dir;
        u64 sent;
        u64 due;
        bool tapped = false;  // recorded already: delayed by the tap
    };
    std::deque<in_flight> wire;
    u32 wire_delay = 1;
    // The case's address family (AF_INET or AF_INET6): the ends' addresses, the sockets and
    // what the tap reads. A case sets it (and `mapped`) before SetUp.
    int family = AF_INET;
    // IPv6 sockets whose peers are IPv4 ones, named by IPv4-mapped addresses (::ffff:10.0.0.2):
    // the ends and the wire are IPv4's.
    bool mapped = false;

    // Whether the wire carries IPv6; the family of what it carries.
    bool v6() const { return family == AF_INET6 && !mapped; }
    int wire_family() const { return v6() ? AF_INET6 : AF_INET; }
    // The MSS of a full segment with timestamps: the 1500-byte MTU less the IP and TCP
    // headers and the 12 bytes of the timestamp option.
    u32 mss() const { return 1500 - (v6() ? 40 : 20) - 20 - 12; }

    void SetUp() override;
    void TearDown() override;

    net_namespace* net_of(from side) const { return nets[int(side)]; }
    net_device* end_of(from side) const { return link->end(side); }

    // ---- sockets ----
    // A TCP socket of the client's (or the server's) namespace.
    socket* stream_socket(from side = from::client);
    // A listener on the server's address, port SERVER_PORT, with `backlog` and, when not 0, that receive buffer
    // (for its children).
    socket* listener(int backlog = 8, int rcvbuf = 0);
    // Binds to the address of the socket's namespace.
    int bind(socket* so, u16 port) const;
    // A non-blocking connect to `to`'s address, `port`: -EINPROGRESS when the SYN went out.
    int connect(socket* so, u16 port = SERVER_PORT, from to = from::server);
    // The socket released now, as the last close of its file would.
    void close(socket* so);
    static int setopt(socket* so, int level, int name, int value);
    // The next established child, or null.
    socket* accept(socket* lso);
    // A non-blocking send of `n` bytes, or the error: the socket's stream goes on with a
    // counting pattern whatever the sizes of the sends.
    int send(socket* so, size_t n, unsigned flags = 0);
    // What a non-blocking read returns (bytes, 0 at end of stream, or the error); the bytes in `got`.
    int recv(socket* so, size_t room, std::vector<u8>* got = nullptr);
    static tcp_sock* tcp_of(socket* so) { return tcp_sk(so->sk); }
    static int state(socket* so) { return so->sk->sk_state; }
    // The listener's accepted connection after one whole handshake, each end's socket; a new
    // listener's when none is given.
    struct pair {
        socket* client;
        socket* server;
    };
    pair established(socket* lso = nullptr);

    // ---- the wire and the clock ----
    // Delivers every segment whose time on the wire is over, and what those deliveries make
    // in time, until none is due; held segments go when their turn came or nothing else is
    // on the wire.
    void pump();
    // The clock moves `ticks` jiffies one at a time; after each, the due timers run and the
    // wire is pumped.
    void advance(u32 ticks);
    // Moves the clock until `done` holds or `limit` ticks have passed; whether it held.
    template <class F>
    bool advance_until(F done, u32 limit)
    {
        for (u32 t = 0; t < limit; t++) {
            if (done())
                return true;
            advance(1);
        }
        return done();
    }
    // The segments of a direction, in the order they left.
    std::vector<segment> sent_by(from dir) const;
    // A segment no socket sent: `side`'s address and `sport` to the other's `dport` over the
    // case's family, raw sequence numbers, a bare 20-byte header; delivered at once, past the
    // tap and the trace.
    void inject(from side, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags);
    // A whole IPv4 or IPv6 packet (header and all, as the case wrote it) sent by `side`'s end
    // to the other's hardware address; delivered at once, past the tap and the trace.
    void inject_ip(from side, const bytes& packet);
    // A whole frame sent by `side`'s end, delivered at once past the tap and the trace.
    void inject_frame(from side, const bytes& frame) { deliver(frame, side); }
    // The frames of the case's family `side`'s end sent that are still on the wire, each from
    // its IP header on.
    std::vector<bytes> ip_on_wire(from side) const;
    // The initial sequence number of the latest SYN the tap saw from `sport` to `dport`.
    u32 flow_isn(u16 sport, u16 dport) const;

    // ---- counters ----
    // A namespace's own, or both namespaces' together.
    u32 tcp(from side, tcp_counter c) const { return tcp_counter_read(net_of(side), c); }
    u32 ext(from side, tcp_ext_counter c) const { return tcp_ext_counter_read(net_of(side), c); }
    u32 tcp(tcp_counter c) const { return tcp(from::client, c) + tcp(from::server, c); }
    u32 ext(tcp_ext_counter c) const { return ext(from::client, c) + ext(from::server, c); }
    // The TIME-WAIT records a namespace holds.
    int tw_count(from side) const { return atomic_read(&net_of(side)->ipv4.tcp_death_row.tw_count); }

    // Every setting of both namespaces' TCP (a sysctl written in each).
    template <class F>
    void both(F set)
    {
        set(net_of(from::client)->ipv4);
        set(net_of(from::server)->ipv4);
    }

private:
    struct held_segment {
        bytes raw;
        from dir;
        unsigned left;
    };
    std::deque<held_segment> held;
    std::vector<bytes> batched[2];  // by `from`: what waits for its direction's next segment
    unsigned sent_count[2] = {0, 0};
    std::map<u32, u32> isn;  // by the sender's port pair
    hlist_head bind_heads[16];
    std::vector<hlist_nulls_head> ehash_heads;
    std::vector<inet_listen_bucket> lhash2_heads;
    inet_hashinfo saved_hashinfo{};
    std::map<socket*, size_t> stream_offset;

    void on_wire(from dir, bytes raw);
    void deliver(const bytes& raw, from dir, bool corrupt = false);
    void record_and_route(const bytes& raw, from dir, u64 sent);
    void make_namespaces();
    void address_v4(from side);
    void address_v6(from side);
    // The socket address of `side`'s end and `port`, of the case's family; its length.
    int sockaddr_of(from side, u16 port, sock_address* out) const;
};

// The columns a table of cases runs in: over IPv4, over IPv6, and IPv6 sockets with IPv4 peers.
struct column {
    const char* name;
    int family;
    bool mapped;
};
inline const column columns[] = {
    {"ipv4", AF_INET, false},
    {"ipv6", AF_INET6, false},
    {"ipv4mapped", AF_INET6, true},
};
inline void PrintTo(const column& c, std::ostream* os) { *os << c.name; }
inline auto every_column() { return ::testing::ValuesIn(columns); }

// A table of cases run once in each column: the parameter is a row (with its `name`) and the
// column, the case named after both ("Handshake_ipv6", other characters than letters and
// digits of the row's name as '_').
template <class Row, class Base = TcpNetTest>
struct FamilyTable : Base, ::testing::WithParamInterface<std::tuple<Row, column>> {
    FamilyTable()
    {
        this->family = std::get<1>(this->GetParam()).family;
        this->mapped = std::get<1>(this->GetParam()).mapped;
    }
    const Row& row() const { return std::get<0>(this->GetParam()); }
};
template <class Row>
std::string family_case_name(const ::testing::TestParamInfo<std::tuple<Row, column>>& info)
{
    std::string n;
    for (const char* c = std::get<0>(info.param).name; *c; c++)
        n += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return n + '_' + std::get<1>(info.param).name;
}

}  // namespace tcpnettest
