// Action requests (new, delete, get and dump) as user space sends them on a ROUTE socket, with
// the test kind "tact" registered: the input's first byte chooses strict checking and extended
// acknowledgements, the next three the message type (48 + n % 3) and its flags, and the rest
// is the payload after the netlink header (the action header and nested attributes). Whatever
// the bytes, every answer must be well framed; the instances an input made are flushed after it.
#include "route_socket_fuzz.h"

#include <net/act_api.h>
#include <net/pkt_sched.h>
#include <uapi/varnu/tc_act.h>

#include "../kernel/net/act_tact.h"

using namespace varnu;

namespace {

socket* route_sock;

bool start()
{
    if (!route_fuzz::boot())
        return false;
    if (pktsched_init() || register_qdisc(&blackhole_qdisc_ops))
        return false;
    tcf_action_netlink_register();
    if (tact_register())
        return false;
    route_sock = route_fuzz::open_socket(4343);
    return route_sock != nullptr;
}

// Sends one message of that type, flags and payload, in a buffer of exactly its size.
void send_message(u8 options, u16 type, u16 flags, const uint8_t* payload, size_t len)
{
    // 64-bit: the total must not wrap on a 32-bit host; netlink lengths are 32-bit anyway.
    const u64 total = u64(sizeof(nlmsg_header)) + u64(len);
    if (total > 0xFFFFu)
        return;
    std::vector<u8> msg(size_t(total) + 1);
    msg[0] = options;  // send_input's option byte
    nlmsg_header h{};
    h.msg_len = u32(total);
    h.msg_type = type;
    h.msg_flags = u16(flags | varnu::NLM_F_REQUEST);
    h.msg_seq = 1;
    memcpy(&msg[1], &h, sizeof(h));
    if (len)
        memcpy(&msg[1 + sizeof(h)], payload, len);
    route_fuzz::send_input(route_sock, msg.data(), msg.size());
}

void flush_tact()
{
    std::vector<u8> p;
    auto put = [&](const void* d, size_t n) {
        const u8* c = static_cast<const u8*>(d);
        p.insert(p.end(), c, c + n);
        while (p.size() % 4)
            p.push_back(0);
    };
    tcamsg t{};
    put(&t, sizeof(t));
    const nla_header tab{u16(4 + 4 + 4 + 5), u16(TCA_ACT_TAB | NLA_F_NESTED)};
    const nla_header one{u16(4 + 4 + 5), u16(1 | NLA_F_NESTED)};
    const nla_header kind{u16(4 + 5), TCA_ACT_KIND};
    p.insert(p.end(), reinterpret_cast<const u8*>(&tab), reinterpret_cast<const u8*>(&tab) + 4);
    p.insert(p.end(), reinterpret_cast<const u8*>(&one), reinterpret_cast<const u8*>(&one) + 4);
    p.insert(p.end(), reinterpret_cast<const u8*>(&kind), reinterpret_cast<const u8*>(&kind) + 4);
    put("tact", 5);
    send_message(0, RTM_DELACTION, varnu::NLM_F_ROOT, p.data(), p.size());
    route_fuzz::drain(route_sock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = start();
    if (!ready)
        abort();
    if (size < 4 || size > 16384)
        return 0;
    const u16 type = u16(RTM_NEWACTION + data[1] % 3);
    u16 flags;
    memcpy(&flags, data + 2, sizeof(flags));
    send_message(data[0], type, flags, data + 4, size - 4);
    route_fuzz::drain(route_sock);
    flush_tact();
    ctx_test::settle_files();
    if (!init_net.loopback_dev || init_net.loopback_dev->ifindex != 1)
        abort();
    return 0;
}
