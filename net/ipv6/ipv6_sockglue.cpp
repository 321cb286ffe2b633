// The IPv6 level (level 41) of the socket option calls: the IPv6 state of a socket read and
// changed, sticky extension headers, memberships, the router-alert list of raw sockets and
// the switch of a connected IPv4-mapped socket to IPv4.
//
// Lock order: RTNL (membership options and the IPv4 switch), then the socket lock. The sticky
// headers are read by senders under RCU with a reference; a replaced set goes after a grace
// period. The router-alert list is changed under its lock and read by receive under RCU.
#include <net/addrconf.h>
#include <net/dst.h>
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <net/ip6_flowlabel.h>
#include <net/ip6mr.h>
#include <net/ip6_output.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_sock.h>
#include <net/mld.h>
#include <net/net_namespace.h>
#include <net/rawv6.h>
#include <net/scm.h>
#include <net/seg6.h>
#include <net/sock.h>
#include <net/tcp_states.h>
#include <net/xfrm_io.h>
#include <net/udp.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/igmp.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/netfilter.h>
#include <varnu/atomic.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/skbuff.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// Carries out the socket option calls of the IPv6 level. A set call reads a leading integer, takes
// the locks that needs_rtnl asks for and goes on to switch_to_ipv4, set_membership or set_locked;
// a get call mostly picks one field and ends in put_int, while structured answers have their own
// writers. The sticky headers form one reference-counted set: ipv6_swap_tx_options exchanges the
// socket's pointer, the caller releases the old set with txopt_free, and readers pin the current
// one with txopt_get. Options answered with -ENOPROTOOPT are offered to netfilter afterwards.
constexpr unsigned SS_SIZE = 128;                         // a socket-address storage
constexpr unsigned GROUP_REQ_SIZE = 4 + SS_SIZE;          // 132
constexpr unsigned GROUP_SOURCE_REQ_SIZE = 4 + 2 * SS_SIZE;  // 260
// The fixed part before the source list; a static_assert in ipv6_get_option ties it to the size of
// group_filter.
constexpr unsigned GROUP_FILTER_HEAD = 140;
constexpr unsigned MEMBERSHIP6_SIZE = 20;                 // address and interface
constexpr unsigned PKTOPTIONS_MAX = 65536;
constexpr u32 TCP_V4_MARKER = 0x7f000006;                 // 127.0.0.6: an IPv6 peer

// The router-alert list (option 22): raw sockets of protocol 255 and their selectors.
struct router_alert_entry {
    router_alert_entry* next;
    // Counted: ipv6_router_alert_ctl takes a reference when it adds the entry and drops it when it
    // unlinks it.
    sock* sk;
    // Compared with the 16-bit value from the packet, so a selector above 65535 is stored but
    // matches nothing.
    int sel;
    rcu_head rcu;
};
router_alert_entry* router_alert_socket_list;
DEFINE_SPINLOCK(router_alert_lock);

// Where a copy from or to the caller's memory stopped short (`not_copied` bytes left): every
// option path answers -EFAULT, and none has changed the socket before its copies.
[[nodiscard]] constexpr int ipv6_sockopt_fault_fixups(unsigned long not_copied)
{
    return not_copied ? -EFAULT : 0;
}

bool is_stream(const sock* sk) { return sk->sk_type == SOCK_STREAM; }
bool is_connection(const sock* sk) { return inet_test_flag(sk, inet_flag::connection_oriented); }

// Maps an option to its bit in recv_option_flags. Zero means the option is not one of these
// switches, which lets the set and get paths test the result and fall through to their own cases.
u16 recv_flag_of(int optname)
{
    switch (optname) {
    case IPV6_RECVRTHDR: return RXOPT_RTHDR;
    case IPV6_RFC2292_RTHDR: return RXOPT_OLD_RTHDR;
    case IPV6_RECVPKTINFO: return RXOPT_PKTINFO;
    case IPV6_RFC2292_PKTINFO: return RXOPT_OLD_PKTINFO;
    case IPV6_RECVHOPLIMIT: return RXOPT_HOPLIMIT;
    case IPV6_RFC2292_HOPLIMIT: return RXOPT_OLD_HOPLIMIT;
    case IPV6_RECVHOPOPTS: return RXOPT_HOPOPTS;
    case IPV6_RFC2292_HOPOPTS: return RXOPT_OLD_HOPOPTS;
    case IPV6_RECVDSTOPTS: return RXOPT_DSTOPTS;
    case IPV6_RFC2292_DSTOPTS: return RXOPT_OLD_DSTOPTS;
    case IPV6_RXFLOW: return RXOPT_FLOWINFO;
    case IPV6_RECVTCLASS: return RXOPT_TCLASS;
    case IPV6_RECVPATHMTU: return RXOPT_PATHMTU;
    case IPV6_RECV_ORIG_DEST: return RXOPT_ORIGDST;
    case IPV6_RECV_REASM_SIZE: return RXOPT_REASMSIZE;
    default: return 0;
    }
}

// Must agree with the dispatch in ipv6_set_option: whatever is named here, except the IPv4 switch,
// is handled by set_membership. A new membership option left out of this list would reach
// set_locked without RTNL.
bool needs_rtnl(int optname)
{
    return optname == IPV6_SWITCH_TO_IPV4 || optname == IPV6_JOIN_GROUP || optname == IPV6_LEAVE_GROUP ||
           optname == IPV6_ANYCAST_ADD || optname == IPV6_ANYCAST_DROP ||
           (optname >= MCAST_JOIN_GROUP && optname <= MCAST_MSFILTER);
}

// The address and family of a 128-byte socket-address storage holding a family-10 address.
bool storage_v6(const u8* ss, in6_addr* addr)
{
    u16 family;
    // memcpy because the storage lies at offset 4 of the request buffers, or at 4 + 128 for a
    // source, with no promise of alignment.
    memcpy(&family, ss, 2);
    if (family != AF_INET6)
        return false;
    memcpy(addr, ss + 8, 16);  // sockaddr_in6: family, port, flow info, address
    return true;
}

// Runs after the grace period, when no reader can still be between loading the pointer and trying
// its reference. The charge to the socket was already taken back by txopt_free.
void txopt_free_rcu(rcu_head* head)
{
    ipv6_ext_header_set* opt = container_of(head, &ipv6_ext_header_set::rcu);
    kfree(opt);
}

// Replaces one extension header of the sticky set, or removes it when the length is 0. The new set
// is built beside the old one and swapped in only after its checks, so a failure leaves the
// socket's present headers in force.
int set_sticky_header(sock* sk, int optname, const char __user* optval, unsigned optlen)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    if (optname != IPV6_RTHDR && !ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW))
        return -EPERM;
    u8* hdr = nullptr;
    if (optlen) {
        if (!optval)
            return -EINVAL;
        // Extension headers come in units of 8 bytes, so the smallest accepted length is 8 and the
        // largest 255 * 8 = 2040.
        if (optlen < 2 || optlen > 2040 || (optlen & 7))
            return -EINVAL;
        hdr = static_cast<u8*>(kmalloc(optlen, GFP_KERNEL));
        if (!hdr)
            return -ENOMEM;
        if (user_copy_in(hdr, optval, optlen)) {
            kfree(hdr);
            return -EFAULT;
        }
        // The second byte counts the 8-byte units after the first. A value of 2 claims (2 + 1) * 8
        // = 24 bytes: a buffer of 16 is refused, one of 32 is accepted.
        if ((unsigned(hdr[1]) + 1) * 8 > optlen) {
            kfree(hdr);
            return -EINVAL;
        }
    }
    ipv6_ext_header_set* old_opt = np->tx_opts;
    ipv6_ext_header_set* opt = ipv6_rebuild_options(sk, old_opt, optname, hdr);
    // The rebuilt set does not refer to this buffer, so it is freed whether or not the rebuild
    // worked.
    kfree(hdr);
    if (IS_ERR(opt))
        return int(PTR_ERR(opt));
    if (optname == IPV6_RTHDR && opt && opt->srcrt) {
        // A routing header a socket may keep: Segment Routing's, whose own checks it passes.
        const auto* rt = reinterpret_cast<const ipv6_rt_hdr*>(opt->srcrt);
        if (rt->type != IPV6_RT_TYPE_SEGMENT ||
            !seg6_check_srh(reinterpret_cast<const ipv6_sr_hdr*>(opt->srcrt), int(optlen))) {
            // The set was not yet published, but it is charged to the socket, so it goes through
            // txopt_free and not a plain kfree.
            txopt_free(sk, opt);
            return -EINVAL;
        }
    }
    // A set that lost its last header is stored as null, so that senders need not take a reference
    // to an empty one.
    if (opt && !opt->hopopt && !opt->dst0opt && !opt->srcrt && !opt->dst1opt) {
        txopt_free(sk, opt);
        opt = nullptr;
    }
    ipv6_ext_header_set* old = ipv6_swap_tx_options(sk, opt);
    if (old)
        txopt_free(sk, old);
    return 0;
}

// Option 6: a buffer of control messages that becomes the sticky set.
int set_pktoptions(sock* sk, const char __user* optval, unsigned optlen)
{
    // An empty buffer clears the whole sticky set, not just one header as in set_sticky_header.
    if (optlen == 0) {
        ipv6_ext_header_set* old = ipv6_swap_tx_options(sk, nullptr);
        if (old)
            txopt_free(sk, old);
        return 0;
    }
    if (optlen > PKTOPTIONS_MAX)
        return -EINVAL;
    // The control bytes lie directly behind the set in one allocation. They live as long as the
    // set does, and tot_len covers both when txopt_free takes the charge back. With at most 65536
    // bytes of input the sum stays far inside an int.
    int size = int(sizeof(ipv6_ext_header_set) + optlen);
    auto* opt = static_cast<ipv6_ext_header_set*>(sock_kmalloc(sk, size, GFP_KERNEL));
    if (!opt)
        return -ENOBUFS;
    memset(opt, 0, sizeof(*opt));
    // This first reference is the socket's own, dropped by txopt_free after a later swap.
    atomic_set(&opt->refcnt, 1);
    opt->tot_len = size;
    u8* buf = reinterpret_cast<u8*>(opt + 1);
    if (user_copy_in(buf, optval, optlen)) {
        sock_kfree_s(sk, opt, size);
        return -EFAULT;
    }
    msg_header msg{};
    msg.msg_control = buf;
    msg.msg_controllen = optlen;
    ipv6_flow fl{};
    fl.oif = sk->sk_bound_dev_if;
    fl.mark = sk->sk_mark;
    ipv6_tx_params params;
    ipv6_tx_params_init(&params, sk);
    params.opt = opt;
    // Parsing goes through the same routine as the control messages of a send. The flow and the
    // parameters are scratch values for it; only what it records in opt is kept.
    int err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &fl, &params);
    if (err) {
        // No reader has seen the set yet, so it is freed at once, without a grace period.
        sock_kfree_s(sk, opt, size);
        return err;
    }
    ipv6_ext_header_set* old = ipv6_swap_tx_options(sk, opt);
    if (old)
        txopt_free(sk, old);
    return 0;
}

// Runs with RTNL and the socket lock held. Each request is copied whole into kernel memory before
// any field is used, so the caller cannot change it between a check and its use.
int set_membership(sock* sk, int optname, const char __user* optval, unsigned optlen)
{
    switch (optname) {
    case IPV6_JOIN_GROUP:
    case IPV6_LEAVE_GROUP:
    case IPV6_ANYCAST_ADD:
    case IPV6_ANYCAST_DROP: {
        if (optlen < MEMBERSHIP6_SIZE)
            return -EINVAL;
        // Only the two multicast options are refused on connection sockets; the anycast ones pass.
        if ((optname == IPV6_JOIN_GROUP || optname == IPV6_LEAVE_GROUP) && is_connection(sk))
            return -EPROTO;
        struct {
            in6_addr addr;
            int ifindex;
        } req;
        static_assert(sizeof(req) == MEMBERSHIP6_SIZE);
        if (user_copy_in(&req, optval, sizeof(req)))
            return -EFAULT;
        switch (optname) {
        case IPV6_JOIN_GROUP: return ipv6_sock_mc_join(sk, req.ifindex, &req.addr);
        case IPV6_LEAVE_GROUP: return ipv6_sock_mc_drop(sk, req.ifindex, &req.addr);
        case IPV6_ANYCAST_ADD: return ipv6_sock_anycast_join(sk, req.ifindex, &req.addr);
        default: return ipv6_sock_anycast_drop(sk, req.ifindex, &req.addr);
        }
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
        if (optlen < GROUP_REQ_SIZE)
            return -EINVAL;
        u8 greq[GROUP_REQ_SIZE];
        if (user_copy_in(greq, optval, sizeof(greq)))
            return -EFAULT;
        in6_addr group;
        if (!storage_v6(greq + 4, &group))
            return -EADDRNOTAVAIL;
        int ifindex;
        memcpy(&ifindex, greq, 4);
        return optname == MCAST_JOIN_GROUP ? ipv6_sock_mc_join(sk, ifindex, &group)
                                           : ipv6_sock_mc_drop(sk, ifindex, &group);
    }
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP: {
        if (optlen < GROUP_SOURCE_REQ_SIZE)
            return -EINVAL;
        u8 gsr[GROUP_SOURCE_REQ_SIZE];
        if (user_copy_in(gsr, optval, sizeof(gsr)))
            return -EFAULT;
        ipv6_mc_source_request req{};
        memcpy(&req.ifindex, gsr, 4);
        if (!storage_v6(gsr + 4, &req.group) || !storage_v6(gsr + 4 + SS_SIZE, &req.source))
            return -EADDRNOTAVAIL;
        int add;
        u32 mode;
        if (optname == MCAST_BLOCK_SOURCE) {
            // The pair says what happens to the source list and in which mode. Blocking adds to an
            // exclude list and unblocking removes from it; joining a source adds to an include
            // list and leaving removes from it.
            add = 1, mode = MCAST_EXCLUDE;
        } else if (optname == MCAST_UNBLOCK_SOURCE) {
            add = 0, mode = MCAST_EXCLUDE;
        } else if (optname == MCAST_JOIN_SOURCE_GROUP) {
            int err = ipv6_sock_mc_join_with_mode(sk, req.ifindex, &req.group, MCAST_INCLUDE);
            // -EADDRINUSE means the group is already joined, which is normal when a second source
            // is added to it, so only other errors stop here.
            if (err && err != -EADDRINUSE)
                return err;
            add = 1, mode = MCAST_INCLUDE;
        } else {
            add = 0, mode = MCAST_INCLUDE;
        }
        return ipv6_sock_mc_source_change(add, mode, sk, &req);
    }
    case MCAST_MSFILTER: {
        if (optlen < GROUP_FILTER_HEAD)
            return -EINVAL;
        // Bounds the allocation before the length given by the caller is used for it.
        if (optlen > unsigned(READ_ONCE(sysctl_optmem_max)))
            return -ENOBUFS;
        u8* buf = static_cast<u8*>(kmalloc(optlen, GFP_KERNEL));
        if (!buf)
            return -ENOBUFS;
        int err;
        if (user_copy_in(buf, optval, optlen)) {
            err = -EFAULT;
        } else {
            auto* gf = reinterpret_cast<group_filter*>(buf);
            u32 n = gf->source_count;
            if (n >= 0x1ffffffu || n > unsigned(READ_ONCE(sysctl_mld_max_msf))) {
                err = -ENOBUFS;
            } else if (GROUP_FILTER_HEAD + u64(SS_SIZE) * n > optlen) {
                err = -EINVAL;
            } else {
                // The filter code takes plain addresses, so the 128-byte storages are packed into
                // an array first. With no sources the pointer stays null, and kfree accepts that.
                in6_addr* sources = n ? static_cast<in6_addr*>(kmalloc(sizeof(in6_addr) * n, GFP_KERNEL)) : nullptr;
                if (n && !sources) {
                    err = -ENOBUFS;
                } else {
                    err = 0;
                    for (u32 i = 0; i < n && !err; ++i)
                        if (!storage_v6(buf + GROUP_FILTER_HEAD + SS_SIZE * i, &sources[i]))
                            err = -EADDRNOTAVAIL;
                    if (!err)
                        err = ipv6_sock_mc_set_filter(sk, gf, sources);
                    // Freed on success too, so ipv6_sock_mc_set_filter must not keep the pointer.
                    kfree(sources);
                }
            }
        }
        kfree(buf);
        return err;
    }
    default:
        return -ENOPROTOOPT;
    }
}

// Option 1: a connected socket with an IPv4-mapped peer becomes an IPv4 socket.
int switch_to_ipv4(sock* sk, int val, unsigned optlen)
{
    if (optlen < 4 || val != AF_INET)
        return -EINVAL;
    if (sk->sk_type == SOCK_RAW)
        return -ENOPROTOOPT;
    proto* target;
    if (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE) {
        // Data corked for an IPv6 peer could not be finished by the IPv4 protocol's send path.
        if (udp_sk(sk)->cork_family == AF_INET6)
            return -EBUSY;
        target = sk->sk_protocol == IPPROTO_UDP ? &udp_prot : &udplite_prot;
    } else {
        // Connection sockets switch with their own address-family operations, which come
        // with TCP over IPv6.
        return -ENOPROTOOPT;
    }
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    if (sk->sk_ipv6only || !ipv6_addr_v4mapped(reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr)))
        return -EADDRNOTAVAIL;
    // These releases use IPv6 state and therefore come before the protocol, the operations and the
    // family change.
    ipv6_flowlabel_drop_all(sk);
    ipv6_sock_mc_close_all(sk);
    ipv6_sock_anycast_close(sk);
    net_namespace* n = sock_net(sk);
    local_bh_disable();
    // The use count moves with the socket: one less for the old protocol, one more for the target.
    // Bottom halves stay off so that both updates are made on one processor.
    sock_prot_inuse_add(n, sk->sk_prot, -1);
    sock_prot_inuse_add(n, target, 1);
    local_bh_enable();
    // WRITE_ONCE because sk_prot can be read by code that does not hold the socket lock.
    WRITE_ONCE(sk->sk_prot, target);
    if (sk->sk_socket)
        sk->sk_socket->ops = &inet_dgram_ops;
    sk->sk_family = AF_INET;
    ipv6_sock_info* np = ipv6_sock_of(sk);
    ipv6_ext_header_set* opt = ipv6_swap_tx_options(sk, nullptr);
    if (opt)
        txopt_free(sk, opt);
    skbuff* saved = np->saved_pktopts;
    np->saved_pktopts = nullptr;
    kfree_skb(saved);
    // The IPv4 socket's teardown knows nothing of the IPv6 sends' route memo.
    ip6_route_memo_free(np);
    return 0;
}

// Works on a local copy and stores it after the last check, so a refused request changes nothing.
// In source_prefs bit 1 stands for temporary, 2 for public and 4 for care-of addresses. For
// example, TMP with COA on a stored 2 gives (2 | 1) & ~2 = 1, then 1 | 4 = 5.
int set_addr_preferences(ipv6_sock_info* np, unsigned val)
{
    unsigned prefs = np->source_prefs;
    // Each group may name at most one choice: two bits of the same group match no case and give
    // -EINVAL, and none leaves that group as it was.
    switch (val & (IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_PUBTMP_DEFAULT)) {
    case IPV6_PREFER_SRC_TMP: prefs = (prefs | 1) & ~2u; break;
    case IPV6_PREFER_SRC_PUBLIC: prefs = (prefs | 2) & ~1u; break;
    case IPV6_PREFER_SRC_PUBTMP_DEFAULT: prefs &= ~3u; break;
    case 0: break;
    default: return -EINVAL;
    }
    switch (val & (IPV6_PREFER_SRC_COA | IPV6_PREFER_SRC_HOME)) {
    case IPV6_PREFER_SRC_COA: prefs |= 4; break;
    case IPV6_PREFER_SRC_HOME: prefs &= ~4u; break;
    case 0: break;
    default: return -EINVAL;
    }
    // This pair is checked for contradiction but not stored, so a later read does not show it.
    switch (val & (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA)) {
    case IPV6_PREFER_SRC_CGA:
    case IPV6_PREFER_SRC_NONCGA:
    case 0: break;
    default: return -EINVAL;
    }
    if (val & ~unsigned(IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_PUBTMP_DEFAULT |
                        IPV6_PREFER_SRC_COA | IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA))
        return -EINVAL;
    np->source_prefs = prefs & 7;
    return 0;
}

// The options that take the socket lock alone.
int set_locked(sock* sk, int optname, const char __user* optval, unsigned optlen, int val)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    net_namespace* n = sock_net(sk);
    const bool len4 = optlen >= 4;
    const bool on = val != 0;
    if (u16 bit = recv_flag_of(optname)) {
        if (optname != IPV6_RECV_REASM_SIZE && !len4)
            return -EINVAL;
        np->recv_option_flags = on ? u16(np->recv_option_flags | bit) : u16(np->recv_option_flags & ~bit);
        return 0;
    }
    switch (optname) {
    case IPV6_RFC2292_PKTOPTIONS:
        return set_pktoptions(sk, optval, optlen);
    case IPV6_UNICAST_HOPS:
        if (!len4 || val < -1 || val > 255)
            return -EINVAL;
        // -1 is stored as it is and means no fixed value; route_hop_limit resolves it when the
        // option is read.
        np->unicast_hop_limit = s16(val);
        return 0;
    case IPV6_MULTICAST_HOPS:
        if (is_stream(sk))
            return -ENOPROTOOPT;
        if (!len4 || val < -1 || val > 255)
            return -EINVAL;
        // Unlike the unicast limit, -1 is turned into the default of 1 here, so a packet stays on
        // the link unless the caller asks for more.
        np->multicast_hop_limit = s16(val == -1 ? 1 : val);
        return 0;
    case IPV6_MULTICAST_LOOP:
        if (!len4 || (val != 0 && val != 1))
            return -EINVAL;
        np->multicast_loopback = val;
        return 0;
    case IPV6_MULTICAST_IF: {
        if (is_stream(sk))
            return -ENOPROTOOPT;
        if (!len4)
            return -EINVAL;
        // Index 0 clears the choice and needs no device.
        if (val) {
            rcu_read_lock();
            net_device* dev = dev_get_by_index_rcu(n, val);
            // The pointer is only compared with null after the read section ends. Using the device
            // itself here would need a reference.
            rcu_read_unlock();
            if (!dev)
                return -ENODEV;
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != val)
                return -EINVAL;
        }
        np->multicast_out_ifindex = val;
        return 0;
    }
    case IPV6_UCAST_OUT_IF: {
        if (optlen != 4)
            return -EINVAL;
        if (val) {
            rcu_read_lock();
            net_device* dev = dev_get_by_index_rcu(n, val);
            rcu_read_unlock();
            if (!dev)
                return -EADDRNOTAVAIL;
            // A bound socket refuses any nonzero index, even that of its own device, whereas
            // IPV6_MULTICAST_IF accepts the matching one.
            if (sk->sk_bound_dev_if)
                return -EINVAL;
        }
        np->unicast_out_ifindex = val;
        return 0;
    }
    case IPV6_RA_DELIVERY:
        if (!len4)
            return -EINVAL;
        return ipv6_router_alert_ctl(sk, val);
    case IPV6_PMTU_MODE:
        // The unsigned comparison also turns away negative values.
        if (!len4 || unsigned(val) > IPV6_PMTU_OMIT)
            return -EINVAL;
        np->pmtu_mode = unsigned(val);
        return 0;
    case IPV6_FRAG_SIZE:
        // 0 removes the limit; otherwise it may not go below 1280, the smallest MTU an IPv6 link
        // must offer.
        if (!len4 || (val && val < IPV6_MIN_MTU))
            return -EINVAL;
        np->frag_limit = u32(val);
        return 0;
    case IPV6_ERRQUEUE:
        if (!len4)
            return -EINVAL;
        np->error_queue_on = on;
        // Errors already queued are dropped when the option is switched off.
        if (!on)
            skb_queue_purge(&sk->sk_error_queue);
        return 0;
    case IPV6_V6ONLY:
        // Once the socket has a source port, it was bound under the old setting, so the option can
        // no longer change.
        if (!len4 || inet_sk(sk)->source_port)
            return -EINVAL;
        sk->sk_ipv6only = on;
        return 0;
    case IPV6_MCAST_ALL_GROUPS:
        if (!len4)
            return -EINVAL;
        np->mc.multicast_all_groups = on;
        return 0;
    case IPV6_RA_ISOLATE:
        if (!len4)
            return -EINVAL;
        np->router_alert_own_ns = on;
        return 0;
    case IPV6_FLOWLABEL_REQUEST:
        return ipv6_flowlabel_request(sk, optval, optlen);
    case IPV6_TAKE_FLOWINFO:
        if (!len4)
            return -EINVAL;
        np->caller_flowinfo = on;
        return 0;
    case IPV6_POLICY_PFKEY:
    case IPV6_POLICY_NETLINK:
        // The key managers compile the bytes; without one that knows them the answer is -EINVAL.
        return ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN) ? xfrm_user_policy(sk, optname, optval, int(optlen))
                                                                : -EPERM;
    case IPV6_PKTINFO: {
        if (optlen < sizeof(in6_pktinfo) || !optval)
            return -EINVAL;
        in6_pktinfo info;
        if (user_copy_in(&info, optval, sizeof(info)))
            return -EFAULT;
        // On a bound socket the index must name that very device; 0 is refused there as well.
        if (sk->sk_bound_dev_if && info.ifindex != sk->sk_bound_dev_if)
            return -EINVAL;
        np->sticky_out_ifindex = info.ifindex;
        np->sticky_src_addr = info.addr;
        return 0;
    }
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS:
        return set_sticky_header(sk, optname, optval, optlen);
    case IPV6_DONTFRAG:
        np->no_local_frag = on;
        return 0;
    case IPV6_TCLASS:
        if (!len4 || val < -1 || val > 255)
            return -EINVAL;
        // -1 asks for the default, which is class 0.
        np->send_traffic_class = u8(val == -1 ? 0 : val);
        return 0;
    case IPV6_AUTO_LABEL:
        np->auto_label_on = on;
        // Records that the caller chose explicitly, which the value alone cannot show when it is
        // 0.
        np->auto_label_given = 1;
        return 0;
    case IPV6_ADDR_PREFERENCES:
        if (!len4)
            return -EINVAL;
        return set_addr_preferences(np, unsigned(val));
    case IPV6_HOPLIMIT_FLOOR:
        if (!len4 || val < 0 || val > 255)
            return -EINVAL;
        np->hop_limit_floor = u8(val);
        return 0;
    case IPV6_TPROXY:
        // Either capability is enough, and only switching on needs one, so a process that has
        // given up its rights can still switch the option off.
        if (on && !ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) && !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if (!len4)
            return -EINVAL;
        inet_set_flag(sk, inet_flag::transparent_proxy, on);
        return 0;
    case IPV6_NONLOCAL_BIND:
        if (!len4)
            return -EINVAL;
        inet_set_flag(sk, inet_flag::free_bind, on);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

// Writes an integer answer: min(length, 4) bytes from the start of the value (a negative
// length counts as large), after the length.
int put_int(int val, char __user* optval, int __user* optlen, int len)
{
    // The cast makes -1 a huge number, so it yields 4 bytes, while a length of 2 yields the first
    // two bytes of the value.
    unsigned n = unsigned(len) < 4 ? unsigned(len) : 4;
    if (put_user(int(n), optlen))
        return -EFAULT;
    return ipv6_sockopt_fault_fixups(user_copy_out(optval, &val, n));
}

// Resolves a stored limit for reading: a value of 0 or more stands, otherwise the cached route's
// limit counts, and without a route the namespace's default.
int route_hop_limit(sock* sk, int val)
{
    if (val >= 0)
        return val;
    rcu_read_lock();
    if (dst* d = READ_ONCE(sk->sk_dst_cache))
        val = ip6_dst_hoplimit(d);
    rcu_read_unlock();
    if (val < 0)
        val = sock_net(sk)->ipv6.conf_all->hop_limit;
    return val;
}

// Returns 0 without a cached route; the callers report that as -ENOTCONN.
unsigned cached_route_mtu(sock* sk)
{
    unsigned mtu = 0;
    rcu_read_lock();
    if (dst* d = READ_ONCE(sk->sk_dst_cache))
        mtu = dst_path_mtu(d);
    rcu_read_unlock();
    return mtu;
}

// What option 6 reports as packet information without a saved packet: the interface of the
// last segment with the peer, else the sticky packet information.
in6_pktinfo socket_pktinfo(const sock* sk)
{
    const ipv6_sock_info* np = ipv6_sock_of(sk);
    in6_pktinfo info{};
    if (np->multicast_out_ifindex) {
        info.ifindex = np->multicast_out_ifindex;
        memcpy(&info.addr, sk->sk_v6_daddr, 16);
    } else {
        info.ifindex = np->sticky_out_ifindex;
        info.addr = np->sticky_src_addr;
    }
    return info;
}

// Option 6 for stream sockets: the saved packet's options, or the socket's own.
int get_pktoptions(sock* sk, char __user* optval, int __user* optlen, int len)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    if (!is_stream(sk))
        return -ENOPROTOOPT;
    if (len < 0)
        return -EINVAL;
    // The extra byte keeps a length of 0 from becoming an allocation of size 0. Gathering the
    // messages in kernel memory also lets the copy to the caller wait until the socket lock is
    // released.
    u8* buf = static_cast<u8*>(kmalloc(size_t(len) + 1, GFP_KERNEL));
    if (!buf)
        return -ENOBUFS;
    lock_sock(sk);
    msg_header msg{};
    msg.msg_control = buf;
    msg.msg_controllen = size_t(len);
    if (skbuff* skb = np->saved_pktopts) {
        ip6_datagram_recv_ctl(sk, &msg, skb);
    } else {
        // From the socket itself, in this order.
        static constexpr struct {
            u16 flag;
            int type;
        } order[] = {{RXOPT_PKTINFO, IPV6_PKTINFO},          {RXOPT_HOPLIMIT, IPV6_HOPLIMIT},
                     {RXOPT_TCLASS, IPV6_TCLASS},            {RXOPT_OLD_PKTINFO, IPV6_RFC2292_PKTINFO},
                     {RXOPT_OLD_HOPLIMIT, IPV6_RFC2292_HOPLIMIT}, {RXOPT_FLOWINFO, IPV6_RXFLOW}};
        for (const auto& o : order) {
            if (!(np->recv_option_flags & o.flag))
                continue;
            if (o.type == IPV6_PKTINFO || o.type == IPV6_RFC2292_PKTINFO) {
                in6_pktinfo info = socket_pktinfo(sk);
                (void)put_cmsg(&msg, IPPROTO_IPV6, o.type, sizeof(info), &info);
                continue;
            }
            // The flow information is in network order, with the traffic class above the 20-bit
            // label. A host value of 0x0b812345 shifted by 20 gives class 0xb8; the flow option
            // itself returns the word unconverted.
            int v = o.type == IPV6_TCLASS ? int((be32_to_cpu(np->last_rx_flowinfo) >> 20) & 0xff)
                    : o.type == IPV6_RXFLOW ? int(np->last_rx_flowinfo)
                                            : np->multicast_hop_limit;
            (void)put_cmsg(&msg, IPPROTO_IPV6, o.type, sizeof(v), &v);
        }
    }
    release_sock(sk);
    // msg_controllen counts down as messages are added, so the difference is what was written.
    int used = len - int(msg.msg_controllen);
    int err = ipv6_sockopt_fault_fixups(user_copy_out(optval, buf, unsigned(used)));
    if (!err && put_user(used, optlen))
        err = -EFAULT;
    kfree(buf);
    return err;
}

int get_sticky_header(sock* sk, int optname, char __user* optval, int __user* optlen, int len)
{
    // A reference and not just an RCU section, because the copy to the caller's memory below can
    // sleep.
    ipv6_ext_header_set* opt = txopt_get(sk);
    const u8* hdr = nullptr;
    if (opt) {
        switch (optname) {
        case IPV6_HOPOPTS: hdr = opt->hopopt; break;
        case IPV6_RTHDRDSTOPTS: hdr = opt->dst0opt; break;
        case IPV6_RTHDR: hdr = opt->srcrt; break;
        default: hdr = opt->dst1opt; break;
        }
    }
    int n = 0;
    int err = 0;
    if (hdr) {
        // The length comes from the header itself. With a second byte of 2 it is 24 bytes; a
        // caller with room for 16 gets the first 16 and a reported length of 16. Without such a
        // header nothing is copied and the length is 0.
        n = (int(hdr[1]) + 1) * 8;
        if (unsigned(len) < unsigned(n))
            n = len < 0 ? 0 : len;
        if (user_copy_out(optval, hdr, unsigned(n)))
            err = -EFAULT;
    }
    if (opt)
        txopt_put(opt);
    if (err)
        return err;
    return put_user(n, optlen) ? -EFAULT : 0;
}

int get_path_mtu(sock* sk, char __user* optval, int __user* optlen, int len)
{
    if (len < int(sizeof(ip6_mtu_report)))
        return -EINVAL;
    ip6_mtu_report rep{};
    rep.mtu = cached_route_mtu(sk);
    if (!rep.mtu)
        return -ENOTCONN;
    len = int(sizeof(rep));
    if (put_user(len, optlen))
        return -EFAULT;
    return ipv6_sockopt_fault_fixups(user_copy_out(optval, &rep, sizeof(rep)));
}

int get_flowlabel(sock* sk, char __user* optval, int __user* optlen, int len)
{
    if (len < int(sizeof(in6_flowlabel_request)))
        return -EINVAL;
    in6_flowlabel_request req;
    if (user_copy_in(&req, optval, sizeof(req)))
        return -EFAULT;
    if (req.action != IPV6_FL_A_GET)
        return -EINVAL;
    // The flags are the one input the query needs, saved before the request is cleared to hold the
    // answer. Clearing it keeps the caller's other fields from coming back as if they were
    // results.
    int flags = req.flags;
    memset(&req, 0, sizeof(req));
    int err = ipv6_flowlabel_query(sk, &req, flags);
    if (err < 0)
        return err;
    len = int(sizeof(req));
    if (put_user(len, optlen))
        return -EFAULT;
    return ipv6_sockopt_fault_fixups(user_copy_out(optval, &req, sizeof(req)));
}

// Reports the family the socket has now, so after a successful switch_to_ipv4 it returns AF_INET.
// Connected TCP sockets can read it too.
int get_switch_family(sock* sk)
{
    if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_UDPLITE && sk->sk_protocol != IPPROTO_TCP)
        return -ENOPROTOOPT;
    if (sk->sk_type == SOCK_RAW)
        return -ENOPROTOOPT;
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    return sk->sk_family;
}

}  // namespace

// ---- the sticky set ----

ipv6_ext_header_set* txopt_get(sock* sk)
{
    rcu_read_lock();
    ipv6_ext_header_set* opt = rcu_dereference(ipv6_sock_of(sk)->tx_opts);
    // A set just swapped out may have reached a count of 0 while its memory still waits for the
    // grace period. Raising such a count would revive a set about to be freed, so it is treated as
    // absent.
    if (opt && !atomic_inc_not_zero(&opt->refcnt))
        opt = nullptr;
    rcu_read_unlock();
    return opt;
}

// Drops one reference without touching the socket's charge, which makes it the release for holders
// from txopt_get.
void txopt_put(ipv6_ext_header_set* opt)
{
    if (opt && atomic_dec_and_test(&opt->refcnt))
        call_rcu(&opt->rcu, txopt_free_rcu);
}

// Gives up the socket's own hold on a set: the charge goes back at once, while the memory stays
// until the last sender drops its reference. It must run once per set, by whoever took it off the
// socket, or the charge is returned twice.
void txopt_free(sock* sk, ipv6_ext_header_set* opt)
{
    if (!opt)
        return;
    atomic_sub(opt->tot_len, &sk->sk_omem_alloc);
    txopt_put(opt);
}

ipv6_ext_header_set* ipv6_swap_tx_options(sock* sk, ipv6_ext_header_set* opt)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    if (is_connection(sk) && opt && !((1u << sk->sk_state) & ((1u << TCP_LISTEN) | (1u << TCP_CLOSE))) &&
        sk->sk_daddr != cpu_to_be32(TCP_V4_MARKER)) {
        inet_connection_sock* icsk = inet_csk(sk);
        icsk->opt_hdr_len = u16(opt->opt_flen + opt->opt_nflen);
        if (icsk->sync_mss_cb)
            icsk->sync_mss_cb(sk, icsk->pmtu_seen);
    }
    // The exchange gives the old set to exactly one caller, who must release it. The cached route
    // is dropped after it, because a route chosen under the old headers may not suit the new ones.
    ipv6_ext_header_set* old = xchg(&np->tx_opts, opt);
    sk_dst_reset(sk);
    return old;
}

// Adds the socket to the router-alert list for a selector of 0 or more and removes it for a
// negative one. A socket has at most one entry, so changing the selector takes a removal first.
int ipv6_router_alert_ctl(sock* sk, int sel)
{
    if (sk->sk_type != SOCK_RAW || sk->sk_num != IPPROTO_RAW)
        return -ENOPROTOOPT;
    router_alert_entry* add = nullptr;
    if (sel >= 0) {
        // Allocated before the lock is taken, since GFP_KERNEL may sleep and the spinlock forbids
        // that.
        add = static_cast<router_alert_entry*>(kzalloc(sizeof(*add), GFP_KERNEL));
        if (!add)
            return -ENOMEM;
    }
    spin_lock_bh(&router_alert_lock);
    // Walks by the address of each link, so the head needs no special case. When the loop ends
    // without a match, link is the null slot at the tail, where the new entry is attached.
    router_alert_entry** link = &router_alert_socket_list;
    for (router_alert_entry* ra; (ra = *link) != nullptr; link = &ra->next) {
        if (ra->sk != sk)
            continue;
        if (sel >= 0) {
            spin_unlock_bh(&router_alert_lock);
            kfree(add);
            return -EADDRINUSE;
        }
        WRITE_ONCE(*link, ra->next);
        spin_unlock_bh(&router_alert_lock);
        sock_put(sk);
        // A receiver may be standing on the entry and still follow its next pointer, so the memory
        // is released only after a grace period.
        kfree_rcu_record(ra, &router_alert_entry::rcu);
        return 0;
    }
    if (!add) {
        spin_unlock_bh(&router_alert_lock);
        return -ENOBUFS;
    }
    add->sk = sk;
    add->sel = sel;
    add->next = nullptr;
    sock_hold(sk);
    // Published last, after the fields are set and the reference is taken, so a concurrent reader
    // finds a complete entry.
    rcu_assign_pointer(*link, add);
    spin_unlock_bh(&router_alert_lock);
    return 0;
}

// Gives the packet to the matching raw sockets. True means the packet was handed over and the
// caller must not use it again; false leaves it with the caller.
bool ip6_deliver_router_alert(skbuff* skb)
{
    const u16 sel = be16_to_cpu(inet6_cb(skb)->router_alert);
    net_device* dev = skb->dev;
    sock* last = nullptr;
    rcu_read_lock();
    for (router_alert_entry* ra = rcu_dereference(router_alert_socket_list); ra; ra = rcu_dereference(ra->next)) {
        sock* sk = READ_ONCE(ra->sk);
        if (!sk || ra->sel != sel || (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dev->ifindex))
            continue;
        if (ipv6_sock_of(sk)->router_alert_own_ns && sock_net(sk) != netdev_namespace(dev))
            continue;
        // Delivery runs one match behind: each new match sends a clone to the previous one, and
        // the last gets the original. Three matches cost two clones, a single match none. If a
        // clone fails, that socket misses the packet and the walk goes on.
        if (last) {
            if (skbuff* copy = skb_clone(skb, GFP_ATOMIC))
                (void)raw6_accept_copy(last, copy);
        }
        last = sk;
    }
    if (last)
        (void)raw6_accept_copy(last, skb);
    rcu_read_unlock();
    return last != nullptr;
}

// Releases the IPv6 state when a socket is torn down. Pointers are cleared or exchanged as they
// are taken, so a second pass would find nothing to free.
void inet6_destroy_sock(sock* sk)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    if (!np)
        return;
    // The result is ignored, because most such sockets never joined the list and the answer is
    // then -ENOBUFS.
    if (sk->sk_type == SOCK_RAW && sk->sk_num == IPPROTO_RAW)
        (void)ipv6_router_alert_ctl(sk, -1);
    ipv6_flowlabel_drop_all(sk);
    ipv6_ext_header_set* opt = ipv6_swap_tx_options(sk, nullptr);
    if (opt)
        txopt_free(sk, opt);
    skbuff* skb = np->saved_pktopts;
    np->saved_pktopts = nullptr;
    kfree_skb(skb);
    skb = xchg(&np->pending_pmtu, nullptr);
    kfree_skb(skb);
    ip6_route_memo_free(np);
}

// ---- the option calls ----

int ipv6_set_option(sock* sk, int optname, char __user* optval, unsigned optlen)
{
    // Options 200 to 212 belong to IPv6 multicast routing, which takes them without the
    // socket lock.
    if (optname >= MROUTE_OPT_BASE && optname <= MROUTE_OPT_MAX)
        return ip6mr_sock_setopt(sk, optname, optval, optlen);
    int val = 0;
    // Read before any lock is taken, as the access may fault and sleep. It happens for structured
    // options too, so an unreadable start of the buffer fails here with -EFAULT.
    if (optval && optlen >= 4 && get_user(val, reinterpret_cast<int __user*>(optval)))
        return -EFAULT;
    const bool rtnl = needs_rtnl(optname);
    if (rtnl)
        rtnl_lock();
    lock_sock(sk);
    int err;
    if (optname == IPV6_SWITCH_TO_IPV4)
        err = switch_to_ipv4(sk, val, optlen);
    else if (rtnl)
        err = set_membership(sk, optname, optval, optlen);
    else
        err = set_locked(sk, optname, optval, optlen, val);
    // Released in the reverse of the order taken, on the single way out, so the handlers above may
    // return from anywhere.
    release_sock(sk);
    if (rtnl)
        rtnl_unlock();
    return err;
}

int ipv6_get_option(sock* sk, int optname, char __user* optval, int __user* optlen)
{
    if (optname >= MROUTE_OPT_BASE && optname <= MROUTE_OPT_MAX)
        return ip6mr_sock_getopt(sk, optname, optval, optlen);
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    ipv6_sock_info* np = ipv6_sock_of(sk);
    // Fields are read without the socket lock; the cases that need a consistent view take it
    // themselves.
    if (u16 bit = recv_flag_of(optname))
        return put_int((np->recv_option_flags & bit) ? 1 : 0, optval, optlen, len);
    int val;
    switch (optname) {
    case IPV6_SWITCH_TO_IPV4:
        val = get_switch_family(sk);
        if (val < 0)
            return val;
        break;
    case IPV6_RFC2292_PKTOPTIONS:
        return get_pktoptions(sk, optval, optlen, len);
    case IPV6_UNICAST_HOPS:
        val = route_hop_limit(sk, np->unicast_hop_limit);
        break;
    case IPV6_MULTICAST_HOPS:
        val = route_hop_limit(sk, np->multicast_hop_limit);
        break;
    case IPV6_MULTICAST_IF: val = np->multicast_out_ifindex; break;
    case IPV6_MULTICAST_LOOP: val = np->multicast_loopback; break;
    case IPV6_PMTU_MODE: val = np->pmtu_mode; break;
    case IPV6_FRAG_SIZE:
        // Reads back the path MTU of the cached route, not the limit stored by the set call.
        val = int(cached_route_mtu(sk));
        if (!val)
            return -ENOTCONN;
        break;
    case IPV6_ERRQUEUE: val = np->error_queue_on; break;
    case IPV6_V6ONLY: val = sk->sk_ipv6only; break;
    case IPV6_MCAST_ALL_GROUPS: val = np->mc.multicast_all_groups; break;
    case IPV6_RA_ISOLATE: val = np->router_alert_own_ns; break;
    case IPV6_FLOWLABEL_REQUEST: return get_flowlabel(sk, optval, optlen, len);
    case IPV6_TAKE_FLOWINFO: val = np->caller_flowinfo; break;
    case MCAST_MSFILTER: {
        if (len < int(GROUP_FILTER_HEAD))
            return -EINVAL;
        group_filter gf;
        static_assert(sizeof(group_filter) == GROUP_FILTER_HEAD);
        // Only the fixed head is read here, to learn the group; the filter code gets the caller's
        // pointers to write the sources itself.
        if (user_copy_in(&gf, optval, sizeof(gf)))
            return -EFAULT;
        in6_addr group;
        if (!storage_v6(gf.group, &group))
            return -EADDRNOTAVAIL;
        lock_sock(sk);
        int err = ipv6_sock_mc_get_filter(sk, &gf, optval, optlen);
        release_sock(sk);
        return err;
    }
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS:
        return get_sticky_header(sk, optname, optval, optlen, len);
    case IPV6_PATHMTU: return get_path_mtu(sk, optval, optlen, len);
    case IPV6_DONTFRAG: val = np->no_local_frag; break;
    case IPV6_TCLASS: val = np->send_traffic_class; break;
    // The effective setting: the namespace has a say as well, so the answer can differ from the
    // stored flag.
    case IPV6_AUTO_LABEL: val = ip6_autoflowlabel(sock_net(sk), np) ? 1 : 0; break;
    case IPV6_ADDR_PREFERENCES:
        // The reverse of set_addr_preferences: a stored 5 reads as TMP with COA, and 0 as
        // PUBTMP_DEFAULT with HOME.
        val = (np->source_prefs & 1)   ? IPV6_PREFER_SRC_TMP
              : (np->source_prefs & 2) ? IPV6_PREFER_SRC_PUBLIC
                                       : IPV6_PREFER_SRC_PUBTMP_DEFAULT;
        val |= (np->source_prefs & 4) ? IPV6_PREFER_SRC_COA : IPV6_PREFER_SRC_HOME;
        break;
    case IPV6_HOPLIMIT_FLOOR: val = np->hop_limit_floor; break;
    case IPV6_TPROXY: val = inet_test_flag(sk, inet_flag::transparent_proxy) ? 1 : 0; break;
    case IPV6_UCAST_OUT_IF: val = np->unicast_out_ifindex; break;
    case IPV6_NONLOCAL_BIND: val = inet_test_flag(sk, inet_flag::free_bind) ? 1 : 0; break;
    default:
        return -ENOPROTOOPT;
    }
    return put_int(val, optval, optlen, len);
}

int ipv6_setsockopt(sock* sk, int level, int optname, char __user* optval, unsigned optlen)
{
    // IPv4-level options go to the IPv4 code except on raw sockets, which get -ENOPROTOOPT from
    // the next test.
    if (level == IPPROTO_IP && sk->sk_type != SOCK_RAW)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    if (level != IPPROTO_IPV6)
        return -ENOPROTOOPT;
    // All locks are released again when this returns, so netfilter is called without them. A known
    // option that does not suit the socket, such as the multicast hop limit on a stream socket,
    // gives the same error and is offered to netfilter too.
    int err = ipv6_set_option(sk, optname, optval, optlen);
    // What the IPv6 level does not know may be a range a netfilter module claimed.
    if (err == -ENOPROTOOPT)
        err = nf_setsockopt(sk, NFPROTO_IPV6, optname, optval, optlen);
    return err;
}

int ipv6_getsockopt(sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    if (level == IPPROTO_IP && sk->sk_type != SOCK_RAW)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (level != IPPROTO_IPV6)
        return -ENOPROTOOPT;
    int err = ipv6_get_option(sk, optname, optval, optlen);
    if (err == -ENOPROTOOPT)
        err = nf_getsockopt_user(sk, NFPROTO_IPV6, optname, optval, optlen);
    return err;
}

}  // namespace varnu
