// Generic netlink: families multiplexed over netlink protocol 16, each with a message type of
// its own, operations chosen by the command byte of the generic header, multicast groups
// numbered in one global space, and the controller family "nlctrl" that resolves them.
#pragma once

#include <net/af_netlink.h>
#include <net/netlink.h>
#include <uapi/varnu/genetlink.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct net_namespace;

struct genl_header {
    u8 cmd;
    u8 version;
    u16 reserved;
};
static_assert(sizeof(genl_header) == 4);
constexpr u32 GENL_HEADER_SIZE = nlmsg_round(sizeof(genl_header));

// genl_op::validate.
constexpr u8 GENL_OP_LIBERAL = 0x1;        // parse requests liberally
constexpr u8 GENL_OP_NO_DUMP_CHECK = 0x2;  // start dumps without validating their attributes
constexpr u8 GENL_OP_LIBERAL_DUMP = 0x4;   // validate dump attributes liberally

struct genl_request_info {
    u32 snd_seq;
    u32 snd_portid;
    nlmsg_header* nlhdr;
    genl_header* genlhdr;
    void* userhdr;  // the family's own header
    nla_header** attrs;
    net_namespace* net;
    void* user_ptr[2];
    nl_ext_ack* extack;
};

struct genl_op {
    int (*doit)(skbuff* skb, genl_request_info* info);
    int (*start)(nl_callback* cb);
    int (*dumpit)(skbuff* skb, nl_callback* cb);
    int (*done)(nl_callback* cb);
    u8 cmd;
    u8 internal_flags;
    u8 flags;     // GENL_OP_ADMIN, GENL_OP_NS_ADMIN
    u8 validate;  // GENL_OP_LIBERAL, ...
};

struct genl_group {
    char name[GENL_NAME_LEN];
};

struct genl_family {
    int id;  // assigned at registration
    u32 hdrsize;
    char name[GENL_NAME_LEN];
    u32 version;
    u32 maxattr;
    bool netnsok;
    bool parallel_ops;
    const nla_policy_entry* policy;
    int (*pre_doit)(const genl_op* op, skbuff* skb, genl_request_info* info);
    void (*post_doit)(const genl_op* op, skbuff* skb, genl_request_info* info);
    nla_header** attrbuf;  // shared by the requests of a family without parallel_ops
    const genl_op* ops;
    const genl_group* mcgrps;
    u32 n_ops;
    u32 n_mcgrps;
    u32 mcgrp_offset;  // the global number of the first group
    module* owner;
};

[[nodiscard]] int genl_register_family(genl_family* family);
int genl_unregister_family(const genl_family* family);

// Appends the netlink, generic and family headers: the family header, or null (buffer
// unchanged) when they do not fit.
void* genlmsg_put(skbuff* skb, u32 portid, u32 seq, const genl_family* family, int flags, u8 cmd);
// Sets the message's length from the buffer's tail.
inline void genlmsg_end(skbuff* skb, void* hdr)
{
    nlmsg_finish(skb, reinterpret_cast<nlmsg_header*>(static_cast<u8*>(hdr) - GENL_HEADER_SIZE - NLMSG_HEADER_SIZE));
}
inline void genlmsg_cancel(skbuff* skb, void* hdr)
{
    if (hdr)
        nlmsg_drop(skb, reinterpret_cast<nlmsg_header*>(static_cast<u8*>(hdr) - GENL_HEADER_SIZE - NLMSG_HEADER_SIZE));
}
// The generic-netlink kernel socket of a namespace.
[[nodiscard]] sock* genl_socket_of(net_namespace* net);
// Answers a request: unicast to its sender, 0 or a negative error.
int genlmsg_reply(skbuff* skb, genl_request_info* info);
void genl_notify(const genl_family* family, skbuff* skb, genl_request_info* info, u32 group, gfp_t flags);
int genlmsg_multicast_allns(const genl_family* family, skbuff* skb, u32 portid, unsigned group, gfp_t flags);
nla_header** genl_family_attrbuf(const genl_family* family);
void genl_lock();
void genl_unlock();

int genl_start_up();

}  // namespace varnu
