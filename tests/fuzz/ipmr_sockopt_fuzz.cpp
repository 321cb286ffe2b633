// The multicast-routing options and counter ioctls as a routing daemon (or anyone holding a
// raw socket) may send them. The input is a run of calls, each 4 bytes and a payload: which of
// three sockets (the control socket of the default table, another IGMP socket, a UDP raw
// socket), the option number (200 + the byte's low 4 bits, or the byte itself when bit 7 of
// the third byte is set), the call (set, get or ioctl) and the length, then as many payload
// bytes as the length asks for (fewer at the end of the input). Each call runs over a buffer of
// exactly that length, so that a read past it shows. After every call the tables must still
// be consistent: the interface count one past the highest slot, entries' output ranges inside
// the 32 slots with no TTL outside them, the unresolved count equal to the queue's length, and
// an option read that succeeded must report at most 4 bytes. Every input starts from fresh
// tables.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <net/inet_sock.h>

#include "route_socket_fuzz.h"

#include <net/fib_notifier.h>
#include <net/fib_rules4.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/ipmr.h>
#include <net/net_sysctl.h>
#include <net/raw.h>
#include <uapi/varnu/mroute.h>

using namespace varnu;

namespace {

sock* socks[3];

sock* open_sock(u8 protocol)
{
    sock* sk = sk_alloc(&init_net, 2, GFP_KERNEL, &raw_prot, 1);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    sk->sk_protocol = protocol;
    sk->sk_type = 3;
    sk->sk_num = protocol;
    return sk;
}

bool set_up()
{
    if (!route_fuzz::boot())
        return false;
    if (fib_notifier_start() || fib_rules_start() || fib_start_up() || net_sysctl_start_up() || devinet_start_up())
        return false;
    if (ip_mr_init())
        return false;
    socks[0] = open_sock(2);
    socks[1] = open_sock(2);
    socks[2] = open_sock(17);
    return socks[0] && socks[1] && socks[2];
}

void fresh_tables()
{
    for (sock* sk : socks) {
        ipmr_control_sock_destroyed(sk);
        raw_sk(sk)->ipmr_table = 0;
        skb_queue_purge(&sk->sk_receive_queue);
    }
    ipmr_namespace_exit(&init_net);
    if (ipmr_namespace_init(&init_net))
        abort();
    mr_table* mrt = ipmr_table_get(&init_net, 253);
    rtnl_lock();
    int err = ipmr_control_sock_start(mrt, socks[0]);
    rtnl_unlock();
    if (err)
        abort();
}

void check_tables()
{
    for (mr_table* mrt : list_entries(&init_net.ipv4.mr_tables, &mr_table::list)) {
        if (mrt->maxvif < 0 || mrt->maxvif > MAXVIFS || (mrt->maxvif && !vif_exists(mrt, mrt->maxvif - 1)))
            abort();
        for (int i = mrt->maxvif; i < MAXVIFS; i++)
            if (vif_exists(mrt, i))
                abort();
        for (mr_mfc* c : list_entries(&mrt->mfc_cache_list, &mr_mfc::list)) {
            int lo = c->mfc_un.res.minvif, hi = c->mfc_un.res.maxvif;
            if (lo < 0 || lo > MAXVIFS || hi < 0 || hi > MAXVIFS || c->parent >= MAXVIFS)
                abort();
            for (int i = 0; i < MAXVIFS; i++)
                if ((i < lo || i >= hi) && c->mfc_un.res.ttls[i] != MFC_TTL_NONE)
                    abort();
        }
        int unresolved = 0;
        for (mr_mfc* c : list_entries(&mrt->mfc_unres_queue, &mr_mfc::list)) {
            (void)c;
            unresolved++;
        }
        if (unresolved != atomic_read(&mrt->cache_resolve_queue_len))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    static bool ready = set_up();
    if (!ready)
        abort();
    fresh_tables();
    size_t at = 0;
    while (at + 4 <= size) {
        sock* sk = socks[data[at] % 3];
        u8 kind = data[at + 2];
        int opt = (kind & 0x80) ? int(data[at + 1]) : 200 + (data[at + 1] & 0x0f);
        unsigned len = data[at + 3] & 0x7f;
        at += 4;
        size_t take = len < size - at ? len : size - at;
        std::vector<u8> payload(data + at, data + at + take);
        at += take;
        payload.resize(len);  // the rest of a short payload reads as zeros
        // A buffer of exactly `len` bytes (at least one, so that the pointer is valid).
        std::vector<u8> buf(len ? len : 1);
        if (len)
            memcpy(buf.data(), payload.data(), len);
        switch (kind % 3) {
        case 0:
            (void)ipmr_sock_setopt(sk, opt, reinterpret_cast<char*>(buf.data()), len);
            break;
        case 1: {
            u32 val = 0;
            int vlen = int(s8(data[at - take - 1]));
            if (ipmr_sock_getopt(sk, opt, reinterpret_cast<char*>(&val), &vlen) == 0 && (vlen < 0 || vlen > 4))
                abort();
            break;
        }
        default: {
            // The requests are 20 bytes; the ioctl copies exactly that much.
            std::vector<u8> req(20);
            if (len)
                memcpy(req.data(), payload.data(), len < 20 ? len : 20);
            int cmd = (kind & 0x40) ? MROUTE_IOC_SG_COUNTERS : MROUTE_IOC_VIF_COUNTERS;
            (void)ipmr_counters_ioctl(sk, cmd, req.data());
            break;
        }
        }
        check_tables();
    }
    return 0;
}
