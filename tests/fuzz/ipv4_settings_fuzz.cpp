// The net.ipv4 settings with handlers of their own, written with any text: the first byte
// picks the file, the rest is the written text (a write from position 0). Whatever a write
// returns, the namespace's values must stay consistent: the local port range ordered, inside
// 1..65535 and not below the unprivileged-port start, the ping group range ordered or the
// empty (1, 0), the limited rows inside their limits; and a read of each file must succeed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <net/ipv4_sysctl.h>
#include <net/net_namespace.h>
#include <net/tcp_cong.h>
#include <varnu/sysctl.h>

using namespace varnu;

namespace {

const char* const files[] = {
    "ip_local_port_range", "ip_unprivileged_port_start", "ping_group_range", "tcp_congestion_control",
    "ip_default_ttl",      "tcp_adv_win_scale",          "tcp_wmem",         "fib_multipath_hash_policy",
    "ip_local_reserved_ports",
};

const sysctl_table* row(const char* name)
{
    for (const sysctl_table* t = ipv4_net_sysctl_table; t->procname; t++)
        if (!strcmp(t->procname, name))
            return t;
    abort();
}

void reset(ipv4_net_state& v4)
{
    static unsigned long bitmap[65536 / (8 * sizeof(unsigned long))];
    memset(bitmap, 0, sizeof(bitmap));
    v4.sysctl_local_reserved_ports = bitmap;
    v4.sysctl_ip_local_port_range[0] = 32768;
    v4.sysctl_ip_local_port_range[1] = 60999;
    v4.sysctl_ip_unprivileged_port_start = 1024;
    v4.sysctl_ping_group_range[0] = {1};
    v4.sysctl_ping_group_range[1] = {0};
    v4.sysctl_ip_default_ttl = 64;
    v4.sysctl_tcp_adv_win_scale = 1;
    v4.route_multipath_hash_policy = 0;
    v4.sysctl_tcp_wmem[0] = 4096;
    v4.sysctl_tcp_wmem[1] = 16384;
    v4.sysctl_tcp_wmem[2] = 65536;
    // TCP's start-up does not run here: the namespace's default is Reno, as it begins.
    v4.tcp_congestion_control_ops = &tcp_reno;
}

void check(const ipv4_net_state& v4)
{
    int low = v4.sysctl_ip_local_port_range[0], high = v4.sysctl_ip_local_port_range[1];
    int unpriv = v4.sysctl_ip_unprivileged_port_start;
    if (low < 1 || high > 65535 || high < low || low < unpriv || unpriv < 0)
        abort();
    u32 glow = v4.sysctl_ping_group_range[0].val, ghigh = v4.sysctl_ping_group_range[1].val;
    if (ghigh < glow && !(glow == 1 && ghigh == 0))
        abort();
    if (ghigh > 0x7fffffffu)
        abort();
    if (v4.sysctl_ip_default_ttl < 1 || v4.sysctl_ip_default_ttl > 255)
        abort();
    if (v4.sysctl_tcp_adv_win_scale < -31 || v4.sysctl_tcp_adv_win_scale > 31)
        abort();
    if (v4.route_multipath_hash_policy < 0 || v4.route_multipath_hash_policy > 2)
        abort();
    for (int w : v4.sysctl_tcp_wmem)
        if (w < 1)
            abort();
    if (!v4.tcp_congestion_control_ops)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 512)
        return 0;
    ipv4_net_state& v4 = init_net.ipv4;
    reset(v4);
    const sysctl_table* t = row(files[data[0] % (sizeof(files) / sizeof(files[0]))]);
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t len = text.size();
    s64 pos = 0;
    (void)t->proc_handler(t, 1, text.data(), &len, &pos);
    check(v4);
    for (const char* name : files) {
        const sysctl_table* r = row(name);
        char out[8192];
        size_t out_len = sizeof(out);
        s64 out_pos = 0;
        if (r->proc_handler(r, 0, out, &out_len, &out_pos))
            abort();
    }
    return 0;
}
