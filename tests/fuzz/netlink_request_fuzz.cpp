// Whole netlink requests as a user socket sends them: the input's bytes are sent once to a
// kernel socket of a test protocol, whose input runs the request loop with a small handler
// (strict attribute parsing against a policy, errors with extended-ack texts and offending
// attributes, a dump on NLM_F_DUMP), and once to generic netlink with every message's type
// set to the controller's. The first byte picks the sender's options (extended acks, trimmed
// acks, strict checks) and the receive size. Every answer is read back: each must be framed
// inside what was received, an acknowledgement's offset must fall inside the request, and
// nothing may stay allocated once the sockets are closed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <host_alloc.h>
#include <host_pages.h>
#include <host_skb.h>

#include "../host/fs_context/file_caches.h"
#include "../../fs/proc/internal.h"

#include <net/af_netlink.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/net.h>
#include <varnu/percpu.h>
#include <varnu/proc_fs.h>
#include <varnu/skbuff.h>

using namespace varnu;

namespace {

constexpr int PROTO = 25;
sock* ksk;

const nla_policy_entry policy[5] = {
    {},
    nla_policy_range(NLA_KIND_U8, 1, 9),
    nla_policy_of(NLA_KIND_NUL_STRING, 8),
    nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_NESTED),
};

int dump_rows(skbuff* skb, nl_callback* cb)
{
    while (cb->args[0] < 40) {
        nlmsg_header* nlh = nlmsg_append(skb, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, 16, 100, NLM_F_MULTI);
        if (!nlh)
            return int(skb->len);
        memset(nlmsg_payload(nlh), 0, 100);
        cb->args[0]++;
    }
    return 0;
}

int handler(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    if ((nlh->msg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
        nl_dump_control c = {};
        c.dump = dump_rows;
        return netlink_dump_start(ksk, skb, nlh, &c);
    }
    if (nlh->msg_len < nlmsg_size_with(4))
        return -EINVAL;
    nla_header* tb[5];
    auto* attrs = reinterpret_cast<nla_header*>(static_cast<u8*>(nlmsg_payload(nlh)) + 4);
    int err = __nla_parse(tb, 4, attrs, nlmsg_payload_len(nlh) - 4, policy, NLV_STRICT, extack);
    if (err)
        return err;
    if (tb[3] && nla_read_u32(tb[3]) == 7) {
        NL_SET_ERR_MSG_ATTR(extack, tb[3], "seven is refused");
        return -EDOM;
    }
    return 0;
}

void input(skbuff* skb) { netlink_rcv_skb(skb, handler); }

void settle()
{
    for (int i = 0; i < 3; i++) {
        task_work_run_all();
        flush_delayed_fput();
        rcu_barrier();
        workqueue_host_run_pending();
    }
}

bool start()
{
    if (!ctx_test::fs_core_ready())
        return false;
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    fcntl_cache_init();
    host::pages_boot(host::ARENA_PAGES, true);
    skbuff_caches_init();
    host::skb_caches_reset(true);
    if (net_ns_init() || sock_inuse_start() || sock_fs_init())
        return false;
    proc_caches_init();
    if (proc_net_namespace_init(&init_net) || netlink_start_up() || genl_start_up())
        return false;
    nl_kernel_cfg cfg = {};
    cfg.input = input;
    ksk = netlink_kernel_create(&init_net, PROTO, &cfg);
    return ksk != nullptr;
}

// Sends the bytes on a fresh socket of `proto` and reads every answer back.
void exchange(int proto, std::vector<u8>& bytes, u8 options)
{
    socket* so = nullptr;
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, proto, &so))
        abort();
    int on = 1;
    if (options & 1)
        (void)kernel_setsockopt(so, 270, 11, reinterpret_cast<char*>(&on), 4);  // extended acks
    if (options & 2)
        (void)kernel_setsockopt(so, 270, 10, reinterpret_cast<char*>(&on), 4);  // trimmed acks
    if (options & 4)
        (void)kernel_setsockopt(so, 270, 12, reinterpret_cast<char*>(&on), 4);  // strict gets
    msg_header m = {};
    u8 to[12] = {};
    u16 fam = AF_NETLINK;
    memcpy(to, &fam, 2);
    m.msg_name = to;
    m.msg_namelen = 12;
    m.msg_flags = MSG_DONTWAIT;
    kernel_vec v = {bytes.data(), bytes.size()};
    (void)kernel_sendmsg(so, &m, &v, 1, bytes.size());

    const size_t size = (options & 8) ? 3840 : 32768;
    std::vector<u8> buf(size);
    for (int guard = 0; guard < 200; guard++) {
        msg_header r = {};
        kernel_vec rv = {buf.data(), size};
        int n = kernel_recvmsg(so, &r, &rv, 1, size, MSG_DONTWAIT);
        if (n <= 0)
            break;
        size_t at = 0;
        while (at + 16 <= size_t(n)) {
            nlmsg_header h;
            memcpy(&h, buf.data() + at, 16);
            if (h.msg_len < 16 || at + h.msg_len > size_t(n))
                abort();  // an answer framed outside what was received
            if (h.msg_type == NLMSG_ERROR && (h.msg_flags & NLM_F_ACK_ATTRS)) {
                // The offset attribute, when present, points inside the echoed request.
                nlmsg_header req;
                if (h.msg_len < 36)
                    abort();
                memcpy(&req, buf.data() + at + 20, 16);
                size_t p = at + 20 + ((h.msg_flags & NLM_F_ACK_TRIMMED) ? 16 : nlmsg_round(req.msg_len));
                while (p + 4 <= at + h.msg_len) {
                    nla_header a;
                    memcpy(&a, buf.data() + p, 4);
                    if (a.attr_len < 4 || p + a.attr_len > at + h.msg_len)
                        abort();
                    if (a.attr_type == NL_ACK_ATTR_OFFSET) {
                        u32 off;
                        memcpy(&off, buf.data() + p + 4, 4);
                        if (off < 16 || off >= req.msg_len)
                            abort();
                    }
                    p += size_t(nla_round(a.attr_len));
                }
            }
            at += nlmsg_round(h.msg_len);
        }
    }
    sock_release(so);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    static const bool ready = start();
    if (!ready)
        abort();
    settle();
    long live = host::alloc_live;
    std::vector<u8> bytes(data + 1, data + size);
    if (bytes.empty())
        bytes.push_back(0);
    exchange(PROTO, bytes, data[0]);
    // The same messages to the controller.
    for (size_t at = 0; at + 16 <= bytes.size();) {
        u32 len;
        memcpy(&len, bytes.data() + at, 4);
        u16 type = GENL_CTRL_ID;
        memcpy(bytes.data() + at + 4, &type, 2);
        if (len < 16 || len > bytes.size() - at)
            break;
        at += nlmsg_round(len);
    }
    exchange(NL_PROTO_GENERIC, bytes, data[0]);
    settle();
    if (host::alloc_live != live)
        abort();  // a leak
    return 0;
}
