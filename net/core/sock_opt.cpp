// Options of the socket level, for every family: sock_setsockopt and sock_getsockopt.
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/reuseport_prog.h>
#include <net/sock_filter.h>
#include <net/sock_reuseport.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/netdevice.h>
#include <varnu/pid.h>
#include <varnu/pid_namespace.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

#include <uapi/varnu/capability.h>

namespace varnu {

namespace {

// Timeouts and linger times are converted with this in both directions, which makes one tick 4 ms.
constexpr int HZ_TICKS = 250;
constexpr int CAP_NET_RAW_NR = 13;
constexpr int ENOTSUPP_NR = 524;
constexpr int IFNAMSIZ_BYTES = 16;
constexpr unsigned BPF_MAXINSNS_EXT = 64;  // classic-filter extension offsets
constexpr int IPPROTO_TCP_NR = 6;
constexpr int IPPROTO_UDP_NR = 17;

// Timestamping flags of the stamping option.
constexpr unsigned TSF_OPT_ID = 0x80;
constexpr unsigned TSF_RX_SOFTWARE = 0x8;
constexpr unsigned TSF_OPT_TSONLY = 0x800;
constexpr unsigned TSF_OPT_STATS = 0x1000;
// Bits outside this mask are refused, so an accepted value fits the 16 bits kept in sk_tsflags.
constexpr unsigned TSF_MASK = 0x7FFF;

// Options that are one socket flag: every one reads back as the flag; the first ones are also
// set as nothing but the flag (the others have set-side checks or effects of their own).
struct flag_option {
    int optname;
    sock_flag_bit bit;
};
constexpr flag_option plain_flag_options[] = {
    {SO_BROADCAST, SOCK_BROADCAST},        {SO_OOBINLINE, SOCK_URGINLINE},
    {SO_WANT_DROP_COUNT, SOCK_RXQ_OVFL},   {SO_WANT_WIFI_STATUS, SOCK_WIFI_STATUS},
    {SO_SEND_NO_FCS, SOCK_NOFCS},          {SO_POLL_ERR_QUEUE, SOCK_SELECT_ERR_QUEUE},
};
// These read back like the plain ones but are set in the switch of sock_setsockopt. Moving one to
// the plain table would bypass its checks there, because plain flags return before the switch.
constexpr flag_option read_flag_options[] = {
    {SO_DEBUG, SOCK_DBG},         {SO_DONTROUTE, SOCK_LOCALROUTE}, {SO_KEEPALIVE, SOCK_KEEPOPEN},
    {SO_LOCK_PROGRAM, SOCK_FILTER_LOCKED}, {SO_ZERO_COPY, SOCK_ZEROCOPY},
};

const flag_option* find_flag_option(const flag_option* table, size_t n, int optname)
{
    for (size_t i = 0; i < n; i++)
        if (table[i].optname == optname)
            return &table[i];
    return nullptr;
}

const flag_option* plain_flag(int optname)
{
    return find_flag_option(plain_flag_options, ARRAY_SIZE(plain_flag_options), optname);
}

const flag_option* read_flag(int optname)
{
    if (const flag_option* f = plain_flag(optname))
        return f;
    return find_flag_option(read_flag_options, ARRAY_SIZE(read_flag_options), optname);
}

// Works on the flags of the socket, not those of the sock, with atomic bit operations.
void socket_flag_assign(socket* so, unsigned bit, int on)
{
    if (on)
        set_bit(bit, &so->flags);
    else
        clear_bit(bit, &so->flags);
}

// Asks for the capability in the user namespace that owns the socket's network namespace, so a
// container's administrator can pass. The bare capable() calls elsewhere ask for it in the initial
// user namespace.
bool ns_admin(const sock* sk) { return ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN); }

void sock_warn_obsolete_bsdism(const char* name)
{
    static int warned;
    static char warncomm[TASK_COMM_LEN];
    // Logs at most five times, and not twice in a row for the same command name: callers A, A, B
    // give two lines.
    if (strcmp(warncomm, current->comm) && warned < 5) {
        (void)strscpy(warncomm, current->comm, sizeof(warncomm));
        pr_warn("sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
        warned++;
    }
}

// Runs without the socket lock, so the result is stored with one WRITE_ONCE. `old_timeval` selects
// which of the two user layouts is read, and both end up as 64-bit seconds and microseconds.
int sock_set_timeout(long* timeo_p, char __user* optval, unsigned optlen, bool old_timeval)
{
    s64 sec, usec;
    if (old_timeval) {
        sock_time_old tv;
        if (optlen < sizeof(tv))
            return -EINVAL;
        if (user_copy_in(&tv, optval, sizeof(tv)))
            return -EFAULT;
        sec = tv.seconds;
        usec = tv.microseconds;
    } else {
        sock_time_new tv;
        if (optlen < sizeof(tv))
            return -EINVAL;
        if (user_copy_in(&tv, optval, sizeof(tv)))
            return -EFAULT;
        sec = tv.seconds;
        usec = tv.microseconds;
    }
    if (usec < 0 || usec >= 1000000)
        return -EDOM;
    // A negative time is accepted and stored as 0 ticks, meaning do not wait, which differs from a
    // time of zero below. The log line is limited to ten in total and is rate-limited as well.
    if (sec < 0) {
        static int warned;
        WRITE_ONCE(*timeo_p, 0L);
        if (warned < 10 && net_ratelimit()) {
            warned++;
            pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout",
                    current->comm, task_pid_nr_ns(current, &init_pid_ns));
        }
        return 0;
    }
    // Zero seconds and microseconds mean no time limit, and so does a number of seconds whose tick
    // count would not fit.
    long ticks = MAX_SCHEDULE_TIMEOUT_TICKS;
    if ((sec || usec) && sec < MAX_SCHEDULE_TIMEOUT_TICKS / HZ_TICKS - 1)
        ticks = long(sec * HZ_TICKS + (usec + (1000000 / HZ_TICKS - 1)) / (1000000 / HZ_TICKS));
    WRITE_ONCE(*timeo_p, ticks);
    return 0;
}

// The time-out as a time value into `out` (16 bytes): its length.
int sock_get_timeout(long timeo, void* out, bool old_timeval)
{
    s64 sec = 0, usec = 0;
    // No time limit reads back as 0 s and 0 us, the same value that sets it.
    if (timeo != MAX_SCHEDULE_TIMEOUT_TICKS) {
        sec = timeo / HZ_TICKS;
        // 375 ticks give 1 s and 125 * 1000000 / 250 = 500000 us. A timeout set as 1 us reads back
        // as 4000 us because of the rounding up.
        usec = s64(timeo % HZ_TICKS) * 1000000 / HZ_TICKS;
    }
    if (old_timeval) {
        sock_time_old tv = {int(sec), int(usec)};
        memcpy(out, &tv, sizeof(tv));
        return int(sizeof(tv));
    }
    sock_time_new tv = {sec, usec};
    memcpy(out, &tv, sizeof(tv));
    return int(sizeof(tv));
}

// The caller holds the socket lock. Index 0 removes the binding.
int sock_bindtoindex_locked(sock* sk, int ifindex)
{
    if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW_NR))
        return -EPERM;
    if (ifindex < 0)
        return -EINVAL;
    sk->sk_bound_dev_if = ifindex;
    // A protocol that hashes its sockets by bound device has to move this one to its new place,
    // and the cached route may lead out of the old device, so it is dropped.
    if (sk->sk_prot->rehash)
        sk->sk_prot->rehash(sk);
    sk_dst_reset(sk);
    return 0;
}

int sock_bindtoindex(sock* sk, int ifindex)
{
    lock_sock(sk);
    int ret = sock_bindtoindex_locked(sk, ifindex);
    release_sock(sk);
    return ret;
}

// Must be called without the socket lock, since sock_bindtoindex takes it.
int sock_setbindtodevice(sock* sk, char __user* optval, int optlen)
{
    if (optlen < 0)
        return -EINVAL;
    char devname[IFNAMSIZ_BYTES] = {};
    // Cutting to 15 bytes leaves the last byte of the zeroed array as terminator, so the user's
    // string need not bring its own.
    if (optlen > IFNAMSIZ_BYTES - 1)
        optlen = IFNAMSIZ_BYTES - 1;
    if (user_copy_in(devname, optval, size_t(optlen)))
        return -EFAULT;
    int index = 0;
    // An empty name skips the lookup and leaves index 0, which unbinds the socket.
    if (devname[0]) {
        rcu_read_lock();
        net_device* dev = dev_get_by_name_rcu(sock_net(sk), devname);
        // The device may be used only inside the RCU section, so its index is copied out; after
        // the unlock the pointer is merely compared with null.
        if (dev)
            index = dev->ifindex;
        rcu_read_unlock();
        if (!dev)
            return -ENODEV;
    }
    return sock_bindtoindex(sk, index);
}

int sock_set_timestamping(sock* sk, int optname, unsigned val)
{
    if (val & ~TSF_MASK)
        return -EINVAL;
    // The key restarts only when the ID flag goes from off to on. Setting the flags again with it
    // already on keeps the numbering.
    if ((val & TSF_OPT_ID) && !(sk->sk_tsflags & TSF_OPT_ID)) {
        if (sk->sk_protocol == IPPROTO_TCP_NR && sk->sk_type == SOCK_STREAM) {
            if (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN)
                return -EINVAL;
            // The first unacknowledged sequence number belongs to TCP, which is not here.
            sk->sk_tskey = 0;
        } else {
            sk->sk_tskey = 0;
        }
    }
    // The statistics flag needs the timestamp-only flag beside it: 0x1000 alone is refused, 0x1800
    // passes.
    if ((val & TSF_OPT_STATS) && !(val & TSF_OPT_TSONLY))
        return -EINVAL;
    sk->sk_tsflags = u16(val);
    sock_valbool_flag(sk, SOCK_TSTAMP_NEW, optname == SO_STAMPING_FLAGS_NEW);
    // The two calls take different arguments: turning on takes the flag's bit number, turning off
    // takes a mask.
    if (val & TSF_RX_SOFTWARE)
        sock_timestamp_on(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    else
        sock_timestamp_off(sk, 1ul << SOCK_TIMESTAMPING_RX_SOFTWARE);
    return 0;
}

// The buffer sizes: the plain options are cut to the core maximum (compared unsigned), the
// privileged ones need the capability and take negative values as 0; the value is doubled for
// the buffer's bookkeeping and kept above the minimum.
int set_buffer_size(sock* sk, int optname, int val)
{
    const bool send = optname == SO_SNDBUF || optname == SO_SNDBUF_PRIVILEGED;
    u32 v;
    if (optname == SO_SNDBUF || optname == SO_RCVBUF) {
        u32 max = u32(send ? sysctl_wmem_max : sysctl_rmem_max);
        // Because of the unsigned comparison, -1 counts as 4294967295 and yields the maximum, not
        // an error.
        v = u32(val) < max ? u32(val) : max;
    } else {
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        v = val < 0 ? 0u : u32(val);
    }
    // The cap is 2^30 - 1, so the doubled value, 2147483646 at most, still fits an int.
    if (v > 1073741823u)
        v = 1073741823u;
    int doubled = int(v * 2);
    if (send) {
        // Marks the size as chosen by the user, which stops sk_stream_moderate_sndbuf from
        // shrinking it later.
        sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
        WRITE_ONCE(sk->sk_sndbuf, doubled > SOCK_MIN_SNDBUF ? doubled : SOCK_MIN_SNDBUF);
        // A larger buffer may have made room, so writers waiting for space are notified.
        sk->sk_write_space(sk);
    } else {
        sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        WRITE_ONCE(sk->sk_rcvbuf, doubled > SOCK_MIN_RCVBUF ? doubled : SOCK_MIN_RCVBUF);
    }
    return 0;
}

bool zerocopy_allowed(const sock* sk)
{
    if (sk->sk_family == AF_INET || sk->sk_family == AF_INET6)
        return (sk->sk_type == SOCK_STREAM && sk->sk_protocol == IPPROTO_TCP_NR) ||
               (sk->sk_type == SOCK_DGRAM && sk->sk_protocol == IPPROTO_UDP_NR);
    return sk->sk_family == 21;
}

}  // namespace

int sock_setsockopt(socket* so, int level, int optname, char __user* optval, unsigned optlen)
{
    sock* sk = so->sk;
    // Handled first because its value is a name, which may be shorter than the int required below,
    // and because the handler takes the socket lock itself.
    if (optname == SO_BIND_DEVICE)
        return sock_setbindtodevice(sk, optval, int(optlen));
    // Options with a larger record pass through this test too, then check their own size in their
    // case.
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (get_user(val, reinterpret_cast<int __user*>(optval)))
        return -EFAULT;
    // A timeout is one word, read without the socket lock by every user of it: it is stored
    // whole, without taking the lock.
    switch (optname) {
    case SO_RCVTIMEO_OLD:
    case SO_RCVTIMEO_NEW:
        return sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen, optname == SO_RCVTIMEO_OLD);
    case SO_SNDTIMEO_OLD:
    case SO_SNDTIMEO_NEW:
        return sock_set_timeout(&sk->sk_sndtimeo, optval, optlen, optname == SO_SNDTIMEO_OLD);
    default:
        break;
    }
    // Flag-like options see any nonzero value as 1; the others use `val` itself.
    int valbool = val ? 1 : 0;
    int ret = 0;

    lock_sock(sk);
    if (const flag_option* f = plain_flag(optname)) {
        sock_valbool_flag(sk, f->bit, valbool);
        release_sock(sk);
        return 0;
    }
    // The socket lock is held throughout the switch, so a case reports failure through `ret` and
    // breaks; a return here would leave the socket locked.
    switch (optname) {
    case SO_DEBUG:
        // Only turning debugging on needs the capability; anyone may turn it off.
        if (val && !capable(CAP_NET_ADMIN))
            ret = -EACCES;
        else
            sock_valbool_flag(sk, SOCK_DBG, valbool);
        break;
    case SO_REUSEADDR:
        sk->sk_reuse = valbool ? 1 : 0;
        break;
    case SO_SHARE_PORT:
        sk->sk_reuseport = valbool;
        break;
    case SO_DONTROUTE:
        sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
        // The cached route was chosen under the old setting, so the next send has to look it up
        // again.
        sk_dst_reset(sk);
        break;
    case SO_SNDBUF:
    case SO_RCVBUF:
    case SO_SNDBUF_PRIVILEGED:
    case SO_RCVBUF_PRIVILEGED:
        ret = set_buffer_size(sk, optname, val);
        break;
    case SO_KEEPALIVE:
        // The hook runs while the flag still has its old value, so the protocol can tell a change
        // from a repeat.
        if (sk->sk_prot->keepalive)
            sk->sk_prot->keepalive(sk, valbool);
        sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
        break;
    case SO_SKIP_CHECKSUM:
        sk->sk_no_check_tx = u32(valbool);
        break;
    case SO_QUEUE_PRIORITY:
        // The unsigned cast sends negative values to the privileged side: 0 to 6 are open to
        // everyone, while 7 and -1 need the capability.
        if ((unsigned(val) <= 6) || ns_admin(sk))
            sk->sk_priority = u32(val);
        else
            ret = -EPERM;
        break;
    case SO_LINGER: {
        sock_linger_value ling;
        if (optlen < sizeof(ling)) {
            ret = -EINVAL;
            break;
        }
        if (user_copy_in(&ling, optval, sizeof(ling))) {
            ret = -EFAULT;
            break;
        }
        // Turning lingering off clears just the flag; the stored time stays and still shows in
        // sock_getsockopt.
        if (!ling.on) {
            sock_reset_flag(sk, SOCK_LINGER);
        } else {
            if (unsigned(ling.seconds) >= MAX_SCHEDULE_TIMEOUT_TICKS / HZ_TICKS)
                sk->sk_lingertime = u32(MAX_SCHEDULE_TIMEOUT_TICKS);
            else
                sk->sk_lingertime = unsigned(ling.seconds) * HZ_TICKS;
            sock_set_flag(sk, SOCK_LINGER);
        }
        break;
    }
    case SO_BSDCOMPAT:
        sock_warn_obsolete_bsdism("setsockopt");
        break;
    case SO_WANT_CREDENTIALS:
        socket_flag_assign(so, SOCK_PASSCRED_BIT, valbool);
        break;
    case SO_RECV_STAMP_US:
    case SO_RECV_STAMP_NS:
    case SO_RECV_STAMP_US64:
    case SO_RECV_STAMP_NS64:
        // Four options share three flags: SOCK_RCVTSTAMP is set for all, SOCK_RCVTSTAMPNS selects
        // nanoseconds and SOCK_TSTAMP_NEW the 64-bit layout. The option set last decides the
        // format, and clearing any one of them stops the stamps whichever was in use.
        if (valbool) {
            bool ns = optname == SO_RECV_STAMP_NS || optname == SO_RECV_STAMP_NS64;
            bool new64 = optname == SO_RECV_STAMP_US64 || optname == SO_RECV_STAMP_NS64;
            sock_valbool_flag(sk, SOCK_TSTAMP_NEW, new64);
            sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, ns);
            sock_set_flag(sk, SOCK_RCVTSTAMP);
            sock_timestamp_on(sk, SOCK_TIMESTAMP);
        } else {
            sock_reset_flag(sk, SOCK_RCVTSTAMP);
            sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
        }
        break;
    case SO_STAMPING_FLAGS_OLD:
    case SO_STAMPING_FLAGS_NEW:
        ret = sock_set_timestamping(sk, optname, unsigned(val));
        break;
    case SO_RCVLOWAT:
        // A negative mark becomes the largest int. The default store turns 0 into 1, whereas a
        // family's own handler receives 0 unchanged.
        if (val < 0)
            val = 2147483647;
        if (so->ops->set_rcvlowat)
            ret = so->ops->set_rcvlowat(sk, val);
        else
            WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);
        break;
    case SO_ATTACH_CLASSIC_FILTER:
    case SO_ATTACH_GROUP_CLASSIC_FILTER:
    case SO_ATTACH_PROGRAM:
    case SO_ATTACH_GROUP_PROGRAM: {
        const bool classic = optname == SO_ATTACH_CLASSIC_FILTER || optname == SO_ATTACH_GROUP_CLASSIC_FILTER;
        alignas(8) u8 record[sizeof(classic_prog_desc)];
        // The length must match exactly: the whole descriptor for a classic filter, 4 bytes for a
        // program's descriptor number. This also keeps the copy within `record`.
        if (optlen != (classic ? sizeof(classic_prog_desc) : 4u))
            ret = -EINVAL;
        else if (user_copy_in(record, optval, optlen))
            ret = -EFAULT;
        else if (optname == SO_ATTACH_CLASSIC_FILTER) {
            classic_prog_desc udesc;
            memcpy(&udesc, record, sizeof(udesc));
            // Only the descriptor has been copied so far. Its filter pointer still refers to user
            // memory, and sk_attach_filter fetches the instructions through it.
            const classic_prog_kdesc desc = {udesc.len, reinterpret_cast<const ::classic_insn __user*>(udesc.filter)};
            ret = sk_attach_filter(&desc, sk);
        } else if (optname == SO_ATTACH_PROGRAM) {
            int fd;
            memcpy(&fd, record, sizeof(fd));
            ret = sk_attach_loaded_prog(fd, sk);
        } else if (optname == SO_ATTACH_GROUP_CLASSIC_FILTER) {
            classic_prog_desc udesc;
            memcpy(&udesc, record, sizeof(udesc));
            const classic_prog_kdesc desc = {udesc.len, reinterpret_cast<const ::classic_insn __user*>(udesc.filter)};
            ret = sk_reuseport_attach_classic(&desc, sk);
        } else {
            int fd;
            memcpy(&fd, record, sizeof(fd));
            ret = sk_reuseport_attach_loaded(fd, sk);
        }
        break;
    }
    case SO_DETACH_GROUP_PROGRAM:
        ret = reuseport_detach_prog(sk);
        break;
    case SO_DETACH_PROGRAM:
        ret = sk_detach_filter(sk);
        break;
    case SO_LOCK_PROGRAM:
        // The lock is one-way: once set it cannot be cleared, and from then on attaching or
        // detaching the socket's filter fails with -EPERM. Setting it again succeeds.
        if (sock_flag(sk, SOCK_FILTER_LOCKED) && !valbool)
            ret = -EPERM;
        else
            sock_valbool_flag(sk, SOCK_FILTER_LOCKED, valbool);
        break;
    case SO_WANT_SECURITY_LABEL:
        socket_flag_assign(so, SOCK_PASSSEC_BIT, valbool);
        break;
    case SO_PACKET_MARK:
        if (!ns_admin(sk)) {
            ret = -EPERM;
        } else if (u32(val) != sk->sk_mark) {
            sk->sk_mark = u32(val);
            sk_dst_reset(sk);
        }
        break;
    case SO_PEEK_OFFSET:
        if (so->ops->set_peek_off)
            ret = so->ops->set_peek_off(sk, val);
        else
            ret = -EOPNOTSUPP;
        break;
    case SO_BUSY_POLL_USECS:
        // Raising the value needs the capability, lowering it does not. With a current value of
        // 50, setting 20 is open to all and 100 is privileged; -1 counts as a huge unsigned value,
        // so it gives -EPERM without the capability and -EINVAL with it.
        if (unsigned(val) > sk->sk_ll_usec && !capable(CAP_NET_ADMIN)) {
            ret = -EPERM;
        } else if (val < 0) {
            ret = -EINVAL;
        } else {
            WRITE_ONCE(sk->sk_ll_usec, u32(val));
        }
        break;
    case SO_PACING_RATE_LIMIT: {
        u32 ulval = u32(val);
        // Any value but all ones asks for pacing. The exchange changes the status from 0 to 1
        // only, so a status already set by someone else is kept.
        if (ulval != ~0u) {
            u32 none = 0;
            try_cmpxchg(&sk->sk_pacing_status, &none, 1u);
        }
        sk->sk_max_pacing_rate = ulval;
        // The current rate is lowered to the new ceiling if it exceeds it, but is not raised.
        sk->sk_pacing_rate = sk->sk_pacing_rate < ulval ? sk->sk_pacing_rate : ulval;
        break;
    }
    case SO_RECV_CPU:
        WRITE_ONCE(sk->sk_incoming_cpu, val);
        break;
    case SO_CONNECTION_ADVICE:
        // Other values are accepted without effect, as is 1 on a socket that has no hash yet. The
        // new hash can move the flow to another path.
        if (val == 1 && sk->sk_txhash) {
            u32 h;
            do
                h = get_random_u32();
            while (!h);
            sk->sk_txhash = h;
        }
        break;
    case SO_ZERO_COPY:
        // Support is tested before the value, so an unsupported socket gets this error even for 0.
        if (!zerocopy_allowed(sk))
            ret = -ENOTSUPP_NR;
        else if (unsigned(val) > 1)
            ret = -EINVAL;
        else
            sock_valbool_flag(sk, SOCK_ZEROCOPY, valbool);
        break;
    case SO_SEND_TIME: {
        sock_send_time st;
        if (!ns_admin(sk)) {
            ret = -EPERM;
        } else if (optlen != sizeof(st)) {
            ret = -EINVAL;
        } else if (user_copy_in(&st, optval, sizeof(st))) {
            ret = -EFAULT;
        } else if (st.flags & ~3u) {
            ret = -EINVAL;
        } else {
            sock_valbool_flag(sk, SOCK_TXTIME, 1);
            sk->sk_clockid = u8(st.clockid);
            sk->sk_txtime_deadline_mode = st.flags & 1 ? 1 : 0;
            sk->sk_txtime_report_errors = st.flags & 2 ? 1 : 0;
        }
        break;
    }
    case SO_BIND_DEVICE_INDEX:
        // The socket lock is already held, so the locked variant is needed; sock_bindtoindex would
        // try to take it again.
        ret = sock_bindtoindex_locked(sk, val);
        break;
    default:
        ret = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return ret;
}

// `optlen` carries the buffer size in and the result length out. A case either fills `v` and falls
// through to the common copy at the end, or copies its own data and jumps to lenout. The socket
// lock is not taken here, so each value is a snapshot.
int sock_getsockopt(socket* so, int level, int optname, char __user* optval, int __user* optlen)
{
    sock* sk = so->sk;
    union {
        int val;
        u64 val64;
        sock_linger_value ling;
        sock_peer_credentials cred;
        sock_send_time txtime;
        // Keeps the union at no less than the 16 bytes that sock_get_timeout may write.
        u8 bytes[16];
    } v;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    // Everything copied out comes from this union or a case's own buffer, so zeroing it keeps
    // stale stack bytes from reaching the user.
    memset(&v, 0, sizeof(v));
    int lv = sizeof(int);

    if (const flag_option* f = read_flag(optname))
        v.val = sock_flag(sk, f->bit);
    else switch (optname) {
    case SO_SNDBUF:
        v.val = sk->sk_sndbuf;
        break;
    case SO_RCVBUF:
        v.val = sk->sk_rcvbuf;
        break;
    case SO_REUSEADDR:
        v.val = sk->sk_reuse;
        break;
    case SO_SHARE_PORT:
        v.val = sk->sk_reuseport;
        break;
    case SO_TYPE:
        v.val = int(sk->sk_type);
        break;
    case SO_GET_PROTOCOL:
        v.val = int(sk->sk_protocol);
        break;
    case SO_GET_FAMILY:
        v.val = sk->sk_family;
        break;
    case SO_ERROR:
        // Reading consumes the error: sock_error takes the pending one as a negative number, and
        // only if there was none is the soft error fetched and reset to 0.
        v.val = -sock_error(sk);
        if (v.val == 0)
            v.val = xchg(&sk->sk_err_soft, 0);
        break;
    case SO_SKIP_CHECKSUM:
        v.val = int(sk->sk_no_check_tx);
        break;
    case SO_QUEUE_PRIORITY:
        v.val = int(sk->sk_priority);
        break;
    case SO_LINGER:
        lv = sizeof(v.ling);
        v.ling.on = sock_flag(sk, SOCK_LINGER);
        v.ling.seconds = int(sk->sk_lingertime / HZ_TICKS);
        break;
    case SO_BSDCOMPAT:
        sock_warn_obsolete_bsdism("getsockopt");
        break;
    case SO_RECV_STAMP_US:
        // SOCK_RCVTSTAMP is set for all four stamp options, so the other two flags must be ruled
        // out before this one reads as on.
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_TSTAMP_NEW) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
        break;
    case SO_RECV_STAMP_NS:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && !sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case SO_RECV_STAMP_US64:
        v.val = sock_flag(sk, SOCK_RCVTSTAMP) && sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case SO_RECV_STAMP_NS64:
        v.val = sock_flag(sk, SOCK_RCVTSTAMPNS) && sock_flag(sk, SOCK_TSTAMP_NEW);
        break;
    case SO_STAMPING_FLAGS_OLD:
        v.val = sk->sk_tsflags;
        break;
    case SO_RCVTIMEO_OLD:
    case SO_RCVTIMEO_NEW:
        lv = sock_get_timeout(sk->sk_rcvtimeo, &v, optname == SO_RCVTIMEO_OLD);
        break;
    case SO_SNDTIMEO_OLD:
    case SO_SNDTIMEO_NEW:
        lv = sock_get_timeout(sk->sk_sndtimeo, &v, optname == SO_SNDTIMEO_OLD);
        break;
    case SO_RCVLOWAT:
        v.val = sk->sk_rcvlowat;
        break;
    case SO_SNDLOWAT:
        v.val = 1;
        break;
    case SO_WANT_CREDENTIALS:
        v.val = test_bit(SOCK_PASSCRED_BIT, &so->flags);
        break;
    case SO_PEER_CREDENTIALS: {
        // This case does its own copy, so it limits the length itself; a shorter buffer receives
        // only the first bytes of the record.
        if (len > int(sizeof(v.cred)))
            len = sizeof(v.cred);
        user_namespace* ns = current_user_ns();
        // The IDs are translated for the reader: the pid into its pid namespace, the user and
        // group into its user namespace. Without a recorded peer they read as pid 0 and all-ones
        // IDs.
        v.cred.pid = sk->sk_peer_pid ? pid_vnr(sk->sk_peer_pid) : 0;
        if (sk->sk_peer_cred) {
            v.cred.uid = from_kuid_munged(ns, sk->sk_peer_cred->euid);
            v.cred.gid = from_kgid_munged(ns, sk->sk_peer_cred->egid);
        } else {
            v.cred.uid = ~0u;
            v.cred.gid = ~0u;
        }
        if (user_copy_out(optval, &v.cred, size_t(len)))
            return -EFAULT;
        goto lenout;
    }
    case SO_PEER_GROUPS: {
        if (!sk->sk_peer_cred)
            return -ENODATA;
        const group_info* gi = sk->sk_peer_cred->group_info;
        int n = gi ? gi->ngroups : 0;
        // A buffer that is too small gets the needed size along with the error, so the caller can
        // retry. With 5 groups and 8 bytes offered, optlen becomes 20 and the call returns
        // -ERANGE.
        if (len < int(sizeof(u32)) * n) {
            len = int(sizeof(u32)) * n;
            if (put_user(len, optlen))
                return -EFAULT;
            return -ERANGE;
        }
        user_namespace* ns = current_user_ns();
        for (int i = 0; i < n; i++) {
            u32 id = from_kgid_munged(ns, gi->gid[i]);
            if (put_user(id, reinterpret_cast<u32 __user*>(optval) + i))
                return -EFAULT;
        }
        len = int(sizeof(u32)) * n;
        goto lenout;
    }
    case SO_PEER_ADDRESS: {
        alignas(8) u8 address[SOCKADDR_STORAGE_SIZE];
        lv = so->ops->getname(so, reinterpret_cast<sockaddr*>(address), 2);
        if (lv < 0)
            return -ENOTCONN;
        // Asking for more than the address holds is an error, unlike the cut at the end of the
        // function. It also keeps the copy within the bytes that getname filled in.
        if (lv < len)
            return -EINVAL;
        if (user_copy_out(optval, address, size_t(len)))
            return -EFAULT;
        goto lenout;
    }
    case SO_ACCEPTCONN:
        v.val = sk->sk_state == TCP_LISTEN;
        break;
    case SO_WANT_SECURITY_LABEL:
        v.val = test_bit(SOCK_PASSSEC_BIT, &so->flags);
        break;
    case SO_PACKET_MARK:
        v.val = int(sk->sk_mark);
        break;
    case SO_PEEK_OFFSET:
        if (!so->ops->set_peek_off)
            return -EOPNOTSUPP;
        v.val = sk->sk_peek_off;
        break;
    case SO_BIND_DEVICE: {
        // An unbound socket succeeds with length 0 and leaves the buffer untouched.
        if (!sk->sk_bound_dev_if) {
            len = 0;
            goto lenout;
        }
        // Room for the longest possible name is demanded even when the actual one is short.
        if (len < IFNAMSIZ_BYTES)
            return -EINVAL;
        char name[IFNAMSIZ_BYTES] = {};
        rcu_read_lock();
        net_device* dev = dev_get_by_index_rcu(sock_net(sk), sk->sk_bound_dev_if);
        // The name is copied to the stack inside the RCU section because the copy to user memory
        // may fault and sleep, which is not allowed there.
        if (dev)
            (void)strscpy(name, dev->name, sizeof(name));
        rcu_read_unlock();
        if (!dev)
            return -ENODEV;
        // The length includes the terminator: "eth0" gives 5.
        len = int(strlen(name)) + 1;
        if (user_copy_out(optval, name, size_t(len)))
            return -EFAULT;
        goto lenout;
    }
    case SO_ATTACH_CLASSIC_FILTER: {
        // The length counts instructions.
        int n = sk_filter_copy_out(sk, reinterpret_cast<::classic_insn __user*>(optval), unsigned(len));
        // A count of 0 copies nothing and returns the number of instructions, so a caller can size
        // its buffer first; a socket without a filter also gives 0.
        if (n < 0)
            return n;
        len = n;
        goto lenout;
    }
    case SO_FILTER_EXTENSIONS:
        v.val = int(BPF_MAXINSNS_EXT);
        break;
    case SO_BUSY_POLL_USECS:
        v.val = int(sk->sk_ll_usec);
        break;
    case SO_PACING_RATE_LIMIT:
        v.val = int(sk->sk_max_pacing_rate);
        break;
    case SO_RECV_CPU:
        v.val = READ_ONCE(sk->sk_incoming_cpu);
        break;
    case SO_MEMORY_INFO: {
        u32 meminfo[9];
        sk_get_meminfo(sk, meminfo);
        // A shorter buffer gets the leading counters only, and a longer one is told how much was
        // written.
        if (len > int(sizeof(meminfo)))
            len = sizeof(meminfo);
        if (user_copy_out(optval, meminfo, size_t(len)))
            return -EFAULT;
        goto lenout;
    }
    case SO_RECV_POLL_ID:
        // Values 0 and 1 are not reported as IDs and read as 0.
        v.val = sk->sk_napi_id >= 2 ? int(sk->sk_napi_id) : 0;
        break;
    case SO_SOCKET_COOKIE:
        lv = sizeof(u64);
        // The cookie is not cut to fit: fewer than 8 bytes is an error, where other values would
        // be truncated.
        if (len < lv)
            return -EINVAL;
        v.val64 = sock_cookie_assign(sk);
        break;
    case SO_SEND_TIME:
        lv = sizeof(v.txtime);
        v.txtime.clockid = sk->sk_clockid;
        v.txtime.flags = (sk->sk_txtime_deadline_mode ? 1u : 0u) | (sk->sk_txtime_report_errors ? 2u : 0u);
        break;
    case SO_BIND_DEVICE_INDEX:
        v.val = sk->sk_bound_dev_if;
        break;
    default:
        return -ENOPROTOOPT;
    }

    // Limits the copy to the smaller of buffer and value: with a 4-byte value, a length of 100
    // becomes 4, and a length of 2 delivers only the first 2 bytes without an error.
    if (len > lv)
        len = lv;
    if (user_copy_out(optval, &v, size_t(len)))
        return -EFAULT;
// Cases that did their own copy arrive here with `len` already set to what they wrote; only the
// length remains to be stored.
lenout:
    if (put_user(len, optlen))
        return -EFAULT;
    return 0;
}

}  // namespace varnu
