// Netlink sockets as the rest of the kernel uses them: the per-buffer control block, kernel
// sockets with their configuration, unicast and group delivery, socket errors for a group,
// the request loop with acknowledgements, dumps produced as the requester reads, the
// notification helper, capability checks on the sender of a request and monitoring taps.
// The message and attribute format is include/net/netlink.h.
#pragma once

#include <net/netlink.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/skbuff.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct filp;
struct module;
struct net_device;
struct net_namespace;
struct notifier_block;
struct sock;
struct skbuff;
struct user_namespace;

// Protocol numbers of family 16.
constexpr int NL_PROTO_ROUTE = 0;
constexpr int NL_PROTO_USERSOCK = 2;
constexpr int NL_PROTO_SOCK_DIAG = 4;
constexpr int NL_PROTO_NFLOG = 5;
constexpr int NL_PROTO_XFRM = 6;
constexpr int NL_PROTO_FIB_LOOKUP = 10;
constexpr int NL_PROTO_NETFILTER = 12;
constexpr int NL_PROTO_KOBJECT_UEVENT = 15;
constexpr int NL_PROTO_GENERIC = 16;
constexpr int NL_PROTO_COUNT = 32;

// Protocol flags (of a kernel socket's configuration).
constexpr unsigned NL_TABLE_ANYONE_JOINS = 0x1;  // unprivileged sockets may join groups
constexpr unsigned NL_TABLE_ANYONE_SENDS = 0x2;  // ... and send to groups or explicit ports

// ---- the control block of every netlink buffer ----

struct nl_creds {
    s32 pid;  // the sender's process id in its own pid namespace
    kuid_t uid;
    kgid_t gid;
};

constexpr u32 NL_SKB_EXPLICIT_DEST = 0x8;  // the sender named the destination in its send

struct nl_skb_parms {
    nl_creds creds;
    u32 portid;     // the source port id
    u32 dst_group;  // the destination group, 0 for none
    u32 flags;      // NL_SKB_*
    sock* sk;       // the sending socket
    bool nsid_is_set;
    s32 nsid;       // the sender's namespace id within the receiver's
};

static_assert(sizeof(nl_skb_parms) <= sizeof(skbuff::control));
inline nl_skb_parms* nl_skb_cb(skbuff* skb) { return reinterpret_cast<nl_skb_parms*>(skb->control); }
inline const nl_skb_parms* nl_skb_cb(const skbuff* skb)
{
    return reinterpret_cast<const nl_skb_parms*>(skb->control);
}

// ---- kernel sockets ----

struct nl_kernel_cfg {
    unsigned groups;  // raised to 32 when smaller
    unsigned flags;   // NL_TABLE_*
    void (*input)(skbuff* skb);
    mutex* cb_mutex;  // serialises the protocol's dumps; null: each socket's own
    int (*bind)(net_namespace* net, int group);
    void (*unbind)(net_namespace* net, int group);
    bool (*compare)(net_namespace* net, sock* sk);
};

// The kernel socket of `protocol` in `net` (port id 0), or null.
[[nodiscard]] sock* __netlink_kernel_create(net_namespace* net, int protocol, module* owner,
                                            const nl_kernel_cfg* cfg);
[[nodiscard]] inline sock* netlink_kernel_create(net_namespace* net, int protocol, const nl_kernel_cfg* cfg)
{
    return __netlink_kernel_create(net, protocol, nullptr, cfg);
}
void netlink_kernel_release(sock* sk);  // null accepted

// ---- delivery (every call consumes the buffer) ----

// Bytes delivered or a negative error.
int netlink_unicast(sock* ssk, skbuff* skb, u32 portid, int nonblock);
// 0, -ESRCH (nobody received it) or -ENOBUFS (a receiver asked for broadcast errors).
int netlink_broadcast(sock* ssk, skbuff* skb, u32 portid, u32 group, gfp_t allocation);
// As above; `filter` returns non-zero to skip a socket.
int netlink_broadcast_filtered(sock* ssk, skbuff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock* dsk, skbuff* skb, void* data), void* filter_data);
// Sets the (negative) error on every member of the group but `portid`: the number of sockets
// skipped because they disabled overrun errors.
int netlink_set_err(sock* ssk, u32 portid, u32 group, int code);
// Whether some socket of the kernel socket's protocol is a member of `group`.
[[nodiscard]] int netlink_has_listeners(sock* sk, unsigned group);
[[nodiscard]] int netlink_set_group_count(sock* sk, unsigned groups);
[[nodiscard]] int netlink_set_group_count_locked(sock* sk, unsigned groups);
void netlink_clear_group_members(sock* sk, unsigned group);
// Whether the requesting socket asked for strict checking of its get requests.
[[nodiscard]] bool netlink_strict_get_check(skbuff* skb);

// Senders that address a socket found through a file (message-queue notification).
// The netlink socket of an open file, referenced, or an error pointer.
[[nodiscard]] sock* netlink_socket_of_file(filp* file);
// 0 charged, 1 retry after waiting (reference dropped), or an error (buffer freed, reference
// dropped).
[[nodiscard]] int netlink_attach_or_wait(sock* sk, skbuff* skb, long* timeo, sock* ssk);
// Queues an attached buffer and drops the reference: the buffer's length.
int netlink_deliver_and_put(sock* sk, skbuff* skb);
void netlink_drop_and_put(sock* sk, skbuff* skb);

// ---- capability checks on the sender of a request ----
[[nodiscard]] bool __netlink_ns_capable(const nl_skb_parms* nsp, user_namespace* ns, int cap);
[[nodiscard]] bool netlink_ns_capable(const skbuff* skb, user_namespace* ns, int cap);
[[nodiscard]] bool netlink_capable(const skbuff* skb, int cap);
[[nodiscard]] bool netlink_net_capable(const skbuff* skb, int cap);

// ---- release notices ----
struct nl_release_notice {
    net_namespace* net;
    int protocol;
    u32 portid;
};
constexpr unsigned long NL_URELEASE = 1;
int netlink_register_notifier(notifier_block* nb);
int netlink_unregister_notifier(notifier_block* nb);

// ---- requests and acknowledgements ----

// Splits the buffer into messages and hands each request to `handler`, acknowledging it
// when it fails or asks for one (NLM_F_ACK); a handler result of -EINTR (a dump started)
// sends nothing. Returns 0.
int netlink_rcv_skb(skbuff* skb, int (*handler)(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack));
// Sends NLMSG_ERROR with `err` (0: positive) to the request's sender.
void netlink_ack(skbuff* in_skb, nlmsg_header* nlh, int err, const nl_ext_ack* extack);

// Extended-ack helpers that read as statements (the record may be null).
#define NL_SET_ERR_MSG(extack, text) ::varnu::nl_set_err_msg((extack), (text))
#define NL_SET_ERR_MSG_ATTR(extack, attr, text) ::varnu::nl_set_err_msg_attr((extack), (attr), (text))
#define NL_SET_BAD_ATTR(extack, attr)                                                              \
    do {                                                                                           \
        if (extack)                                                                                \
            (extack)->bad_attr = (attr);                                                           \
    } while (0)

// ---- dumps ----

struct nl_callback {
    skbuff* skb;              // the request, referenced for the whole dump
    const nlmsg_header* nlh;  // inside it
    int (*dump)(skbuff* skb, nl_callback* cb);  // > 0 call again, 0 finished, < 0 error
    int (*done)(nl_callback* cb);
    void* data;
    module* owner;
    nl_ext_ack* extack;  // a fresh record during each step, null otherwise
    u16 family;
    u32 min_dump_alloc;  // 32 bits: one link message may pass 65535 bytes
    bool strict_check;
    u16 answer_flags;  // ORed into NLMSG_DONE's flags
    u32 prev_seq;
    u32 seq;           // dump functions set it from the data they walk
    union {
        u8 ctx[48];
        long args[6];
    };
};

struct nl_dump_control {
    int (*start)(nl_callback* cb);
    int (*dump)(skbuff* skb, nl_callback* cb);
    int (*done)(nl_callback* cb);
    void* data;
    module* owner;
    u32 min_dump_alloc;  // 32 bits: one link message may pass 65535 bytes
};

// Starts a dump on behalf of the request's sender: -EINTR once started (so that the request
// loop sends no acknowledgement), else a negative error.
int __netlink_dump_start(sock* ssk, skbuff* skb, const nlmsg_header* nlh, nl_dump_control* control);
inline int netlink_dump_start(sock* ssk, skbuff* skb, const nlmsg_header* nlh, nl_dump_control* control)
{
    return __netlink_dump_start(ssk, skb, nlh, control);
}
// Marks the message inconsistent when the walked data changed since the previous one.
void nl_dump_check_consistent(nl_callback* cb, nlmsg_header* nlh);

// Sends a notification to `group` (when non-zero) and, with `report`, to `portid` as well:
// 0 or a negative error (nobody listening is no error).
int nlmsg_notify(sock* sk, skbuff* skb, u32 portid, unsigned group, int report, gfp_t flags);

// ---- monitoring taps ----
struct nl_tap {
    net_device* dev;
    module* owner;
    list_head list;
};
constexpr u16 NL_TAP_DEVICE_TYPE = 824;
[[nodiscard]] int netlink_add_tap(nl_tap* nt);
int netlink_remove_tap(nl_tap* nt);

// Start-up of the netlink core.
int netlink_start_up();

}  // namespace varnu
