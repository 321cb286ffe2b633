// Control messages of the socket level. On send the control buffer is a kernel copy (the
// send core copied it in); on receive it is the caller's buffer, user memory for system
// calls and kernel memory for in-kernel receivers, and every writer advances the control
// pointer and shrinks the remaining length, so that the system call can report the bytes
// produced. Passed files are referenced from the moment they are parsed until they are
// installed in the receiver or dropped; any error on the way releases all of them.
#include <net/scm.h>
#include <net/sock.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/net.h>
#include <varnu/pid.h>
#include <varnu/pid_namespace.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/seqlock.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/time64.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>

#include <net/net_namespace.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>

namespace varnu {

namespace {

constexpr u32 TX_RECORD_MASK = 0x303;  // hardware, software, scheduler, acknowledgement
constexpr int CMSG_HDR = int(sizeof(user_cmsg_header));
// `sk_tsflags` report requests.
constexpr u16 TSREPORT_RX_SOFTWARE = 0x8;
constexpr u16 TSREPORT_SOFTWARE = 0x10;
constexpr u16 TSREPORT_RAW_HARDWARE = 0x40;

cmsg_walk walk_of(const msg_header* m) { return {static_cast<u8*>(m->msg_control), m->msg_controllen}; }

// Turns one descriptor array into file references appended to *fplp, creating the list when
// needed, so several messages of one send share it. On failure the references taken so far stay
// counted in the list, for __scm_send to release through scm_destroy.
int scm_fp_copy(user_cmsg_header* c, passed_file_list** fplp)
{
    int num = int(cmsg_walk::data_len(c) / sizeof(int));
    if (num <= 0)
        return 0;
    if (num > SCM_FILES_MAX)
        return -EINVAL;
    passed_file_list* fpl = *fplp;
    if (!fpl) {
        fpl = static_cast<passed_file_list*>(kmalloc(sizeof(*fpl), GFP_KERNEL));
        if (!fpl)
            return -ENOMEM;
        *fplp = fpl;
        // The cookie owns the list from here on, so the fields that __scm_destroy reads must be
        // valid before the next error return.
        fpl->count = 0;
        fpl->max = SCM_FILES_MAX;
        fpl->user = nullptr;
    }
    // The limit holds for the whole send, not for one message. It comes before the loop, which
    // stores into fp without a check of its own.
    if (fpl->count + num > fpl->max)
        return -EINVAL;
    const u8* fdp = cmsg_walk::data(c);
    for (int i = 0; i < num; i++) {
        int fd;
        memcpy(&fd, fdp + 4 * i, sizeof(fd));
        filp* file = fd >= 0 ? fget_raw(unsigned(fd)) : nullptr;
        if (!file)
            return -EBADF;
        // The count rises with each reference, so in a new list a bad third descriptor leaves
        // exactly the first two to be dropped.
        fpl->fp[fpl->count++] = file;
    }
    if (!fpl->user)
        fpl->user = get_current_user_record();
    return num;
}

// Each of the three ids must be the sender's own or be covered by a capability. The ids are read
// in the sender's user namespace, and a uid or gid without a mapping there gives -EINVAL before
// permission is considered.
int scm_check_creds(const sock_peer_credentials* creds)
{
    const cred* cr = current_cred();
    kuid_t uid = make_kuid(cr->user_ns, creds->uid);
    kgid_t gid = make_kgid(cr->user_ns, creds->gid);
    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    // The pid capability is asked in the user namespace that owns the active pid namespace, the
    // uid and gid ones in the sender's own.
    bool pid_ok = creds->pid == task_tgid_vnr(current) ||
                  ns_capable(task_active_pid_ns(current)->user_ns, CAP_SYS_ADMIN);
    // Real, effective and saved ids all count as own: with uid 1000 and euid 0, both 1000 and 0
    // pass without CAP_SETUID.
    bool uid_ok = uid_eq(uid, cr->uid) || uid_eq(uid, cr->euid) || uid_eq(uid, cr->suid) ||
                  ns_capable_setid(cr->user_ns, CAP_SETUID);
    bool gid_ok = gid_eq(gid, cr->gid) || gid_eq(gid, cr->egid) || gid_eq(gid, cr->sgid) ||
                  ns_capable_setid(cr->user_ns, CAP_SETGID);
    return pid_ok && uid_ok && gid_ok ? 0 : -EPERM;
}

// Writes to the receiver's control buffer, user or kernel memory.
bool control_write(msg_header* m, size_t at, const void* from, size_t n)
{
    // The offset counts from the current control pointer, which control_advance moves. Callers
    // keep the write within msg_controllen; nothing is checked here.
    u8* to = static_cast<u8*>(m->msg_control) + at;
    if (!m->msg_control_is_user) {
        memcpy(to, from, n);
        return true;
    }
    return user_copy_out(static_cast<void __user*>(to), from, n) == 0;
}

// The step is clamped because put_cmsg passes the padded size of the whole message even when it
// was cut: with 20 bytes left and a step of 24, the length becomes 0 instead of wrapping around.
void control_advance(msg_header* m, size_t n)
{
    if (n > m->msg_controllen)
        n = m->msg_controllen;
    m->msg_control = static_cast<u8*>(m->msg_control) + n;
    m->msg_controllen -= n;
}

}  // namespace

// Applies one socket-level message to the cookie of this send. Each case makes its checks before
// it writes, so a refused message leaves the cookie as it was.
int __sock_cmsg_send(sock* sk, msg_header* m, user_cmsg_header* c, send_cookie* cookie)
{
    switch (c->type) {
    case SO_PACKET_MARK: {
        if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if (c->len != CMSG_LEN_FOR(sizeof(u32)))
            return -EINVAL;
        memcpy(&cookie->mark, cmsg_walk::data(c), sizeof(u32));
        return 0;
    }
    case SO_STAMPING_FLAGS_OLD: {
        if (c->len != CMSG_LEN_FOR(sizeof(u32)))
            return -EINVAL;
        u32 flags;
        memcpy(&flags, cmsg_walk::data(c), sizeof(flags));
        if (flags & ~TX_RECORD_MASK)
            return -EINVAL;
        // Only the record bits are replaced: a cookie with 0x13 and a message with 0x200 give 0x10
        // | 0x200 = 0x210.
        cookie->tsflags = u16((cookie->tsflags & ~TX_RECORD_MASK) | flags);
        return 0;
    }
    case SO_SEND_TIME:
        if (!sock_flag(sk, SOCK_TXTIME))
            return -EINVAL;
        if (c->len != CMSG_LEN_FOR(sizeof(u64)))
            return -EINVAL;
        memcpy(&cookie->transmit_time, cmsg_walk::data(c), sizeof(u64));
        return 0;
    case SCM_RIGHTS:
    case SCM_PEER_CREDENTIALS:
        return 0;  // the Unix-domain layer's
    default:
        return -EINVAL;
    }
}

// Messages apply in buffer order, so a later one overrides an earlier one of the same type. An
// error stops the walk without undoing what was already applied to the cookie.
int sock_cmsg_send(sock* sk, msg_header* m, send_cookie* cookie)
{
    cmsg_walk w = walk_of(m);
    for (user_cmsg_header* c = w.first(); c; c = w.next(c)) {
        if (!w.well_formed(c))
            return -EINVAL;
        if (c->level != SOL_SOCKET)
            continue;
        int err = __sock_cmsg_send(sk, m, c, cookie);
        if (err)
            return err;
    }
    return 0;
}

// Expects a cookie initialized by scm_send, since its pid reference and file list are read and
// replaced here. On error everything the cookie holds is released, also the reference that
// scm_send took, so the caller has nothing to clean up. Types that only __sock_cmsg_send handles,
// such as SO_PACKET_MARK, are refused.
int __scm_send(socket* so, msg_header* m, control_cookie* cookie)
{
    cmsg_walk w = walk_of(m);
    int err = 0;
    for (user_cmsg_header* c = w.first(); c; c = w.next(c)) {
        err = -EINVAL;
        if (!w.well_formed(c))
            goto error;
        if (c->level != SOL_SOCKET)
            continue;
        switch (c->type) {
        case SCM_RIGHTS:
            if (!so->ops || so->ops->family != AF_UNIX)
                goto error;
            err = scm_fp_copy(c, &cookie->fp);
            if (err < 0)
                goto error;
            break;
        case SCM_PEER_CREDENTIALS: {
            if (c->len != CMSG_LEN_FOR(sizeof(sock_peer_credentials)))
                goto error;
            sock_peer_credentials creds;
            memcpy(&creds, cmsg_walk::data(c), sizeof(creds));
            err = scm_check_creds(&creds);
            if (err)
                goto error;
            cookie->creds.pid = creds.pid;
            // The reference changes only if the message names another process. After
            // scm_set_current_creds it already names the sender, so stating one's own pid changes
            // nothing.
            if (!cookie->pid_ref || pid_vnr(cookie->pid_ref) != creds.pid) {
                // The caller's own process needs no lookup.
                bool own = creds.pid == task_tgid_vnr(current);
                pid* p = own ? get_task_pid(current, PIDTYPE_TGID) : find_get_pid(creds.pid);
                // A privileged sender may name another pid, but the process has to exist.
                err = -ESRCH;
                if (!p && !own)
                    goto error;
                put_pid(cookie->pid_ref);
                cookie->pid_ref = p;
            }
            err = -EINVAL;
            // The message holds numbers of the sender's namespace; the cookie keeps kernel ids,
            // which scm_recv maps into the receiver's namespace.
            cookie->creds.uid = make_kuid(current_user_ns(), creds.uid);
            cookie->creds.gid = make_kgid(current_user_ns(), creds.gid);
            if (!uid_valid(cookie->creds.uid) || !gid_valid(cookie->creds.gid))
                goto error;
            break;
        }
        default:
            goto error;
        }
    }
    if (cookie->fp && !cookie->fp->count) {
        if (cookie->fp->user)
            user_record_put(cookie->fp->user);
        kfree(cookie->fp);
        cookie->fp = nullptr;
    }
    return 0;
error:
    scm_destroy(cookie);
    return err;
}

// The new reference is taken before the old one is dropped, so a cookie that already names this
// process keeps at least one throughout.
void scm_set_current_creds(control_cookie* cookie)
{
    pid* p = get_task_pid(current, PIDTYPE_TGID);
    put_pid(cookie->pid_ref);
    cookie->pid_ref = p;
    cookie->creds.pid = pid_vnr(p);
    cookie->creds.uid = current_uid();
    cookie->creds.gid = current_gid();
}

// The cookie may come uninitialized: it is emptied first, so that a release finds either null or a
// reference it holds. With forcecreds the sender's credentials are filled in first, and a
// credentials message may then override them. After success the caller owns what the cookie holds
// and has to hand it on or call scm_destroy.
int scm_send(socket* so, msg_header* m, control_cookie* cookie, bool forcecreds)
{
    cookie->pid_ref = nullptr;
    cookie->fp = nullptr;
    cookie->creds = {0, INVALID_UID, INVALID_GID};
    if (forcecreds)
        scm_set_current_creds(cookie);
    if (m->msg_controllen == 0)
        return 0;
    return __scm_send(so, m, cookie);
}

// Appends one message at the control pointer. Lack of room is no error: it sets MSG_CTRUNC and
// returns 0. A failed write returns -EFAULT and leaves the pointer in place, so the next message
// starts at the same spot.
int put_cmsg(msg_header* m, int level, int type, int len, const void* data)
{
    if (!m->msg_control || m->msg_controllen < sizeof(user_cmsg_header)) {
        m->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    // The header reports the bytes written, not the size wanted. If the header takes 12 bytes, an
    // 8-byte payload makes full 20; with 16 bytes left, cmlen is 16 and 4 payload bytes are
    // copied. The test above guarantees room for the header, so cmlen - sizeof(h) cannot wrap.
    size_t full = size_t(CMSG_HDR) + size_t(len);
    size_t cmlen = full;
    if (m->msg_controllen < cmlen) {
        m->msg_flags |= MSG_CTRUNC;
        cmlen = m->msg_controllen;
    }
    user_cmsg_header h = {unsigned(cmlen), level, type};
    if (!control_write(m, 0, &h, sizeof(h)) ||
        !control_write(m, sizeof(h), data, cmlen - sizeof(h)))
        return -EFAULT;
    // A 5-byte payload is followed by 3 bytes of padding, skipped but not written. After a cut the
    // clamped step uses up the buffer, so any later message only sets MSG_CTRUNC.
    control_advance(m, (full + 3) & ~size_t(3));
    return 0;
}

// Installs as many files as fit and writes the header last, when their number is known. The
// cookie's list is gone afterwards in every case; installed files live on through the reference
// that get_file took for the table.
void scm_detach_fds(msg_header* m, control_cookie* cookie)
{
    passed_file_list* fpl = cookie->fp;
    // With a 12-byte header and 22 bytes left, (22 - 12) / 4 gives room for 2 descriptors. The
    // comparison keeps the unsigned subtraction from wrapping when not even the header fits.
    int fdmax = m->msg_controllen > sizeof(user_cmsg_header)
                    ? int((m->msg_controllen - sizeof(user_cmsg_header)) / sizeof(int))
                    : 0;
    int count = fpl ? fpl->count : 0;
    if (fdmax > count)
        fdmax = count;
    unsigned o_flags = (m->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
    int i = 0;
    for (; i < fdmax; i++) {
        int fd = get_unused_fd_flags(o_flags);
        if (fd < 0)
            break;
        // The number is written before the file is installed: a reserved number can still be given
        // back, but after fd_install other threads of the receiver may already use it.
        if (!control_write(m, sizeof(user_cmsg_header) + size_t(i) * sizeof(int), &fd, sizeof(fd))) {
            put_unused_fd(unsigned(fd));
            break;
        }
        fd_install(unsigned(fd), get_file(fpl->fp[i]));
    }
    if (i > 0) {
        size_t cmlen = sizeof(user_cmsg_header) + size_t(i) * sizeof(int);
        user_cmsg_header h = {unsigned(cmlen), SOL_SOCKET, SCM_RIGHTS};
        if (control_write(m, 0, &h, sizeof(h)))
            control_advance(m, cmlen);
    }
    // Covers a small buffer, a full descriptor table and a failed write alike: fewer files arrived
    // than were sent.
    if (i < count || (count && fdmax <= 0))
        m->msg_flags |= MSG_CTRUNC;
    __scm_destroy(cookie);
}

// The copy has its own reference on each file and on the user record. It is allocated for just the
// files present, and max is set to match, so that scm_fp_copy cannot append past the allocation.
// Null means no list or no memory; only a look at fpl tells them apart.
passed_file_list* scm_fp_dup(const passed_file_list* fpl)
{
    if (!fpl)
        return nullptr;
    size_t bytes = offsetof(passed_file_list, fp) + size_t(fpl->count) * sizeof(filp*);
    auto* n = static_cast<passed_file_list*>(kmalloc(bytes, GFP_KERNEL));
    if (!n)
        return nullptr;
    n->count = fpl->count;
    n->max = fpl->count;
    for (unsigned i = 0; i < fpl->count; i++)
        n->fp[i] = get_file(fpl->fp[i]);
    n->user = fpl->user ? user_record_ref(fpl->user) : nullptr;
    return n;
}

// Drops the files but not the pid reference. The cookie's pointer is cleared first, so a second
// call does nothing.
void __scm_destroy(control_cookie* cookie)
{
    passed_file_list* fpl = cookie->fp;
    if (!fpl)
        return;
    cookie->fp = nullptr;
    for (int i = fpl->count - 1; i >= 0; i--)
        fput(fpl->fp[i]);
    if (fpl->user)
        user_record_put(fpl->user);
    kfree(fpl);
}

void scm_destroy(control_cookie* cookie)
{
    put_pid(cookie->pid_ref);
    cookie->pid_ref = nullptr;
    __scm_destroy(cookie);
}

namespace {

// The three times of a timestamping report (software, unused, raw hardware), as seconds and
// nanoseconds: 32-bit words in the old layout, 64-bit in the new.
void put_cmsg_scm_timestamping(msg_header* m, const s64 times[3])
{
    s32 v[6];
    for (int i = 0; i < 3; i++)
        v[2 * i] = s32(times[i] / NSEC_PER_SEC), v[2 * i + 1] = s32(times[i] % NSEC_PER_SEC);
    (void)put_cmsg(m, SOL_SOCKET, SO_STAMPING_FLAGS_OLD, int(sizeof(v)), v);
}

void put_cmsg_scm_timestamping64(msg_header* m, const s64 times[3])
{
    s64 v[6];
    for (int i = 0; i < 3; i++)
        v[2 * i] = times[i] / NSEC_PER_SEC, v[2 * i + 1] = times[i] % NSEC_PER_SEC;
    (void)put_cmsg(m, SOL_SOCKET, SO_STAMPING_FLAGS_NEW, int(sizeof(v)), v);
}

}  // namespace

// May produce two messages for one buffer: the plain receive time, and a report of three times if
// the flags select one that the buffer has. SOCK_TSTAMP_NEW picks the 64-bit layout for both.
void __sock_recv_timestamp(msg_header* m, sock* sk, skbuff* skb)
{
    bool want = sock_flag(sk, SOCK_RCVTSTAMP);
    // Stored in the buffer, so that the report below gives the same time as the plain message.
    if (want && !skb->stamp)
        skb->stamp = u64(ktime_get_real());  // a buffer that came without a time
    bool new64 = sock_flag(sk, SOCK_TSTAMP_NEW);
    if (want) {
        bool nsec = sock_flag(sk, SOCK_RCVTSTAMPNS);
        s64 ns = s64(skb->stamp);
        s64 sec = ns / NSEC_PER_SEC;
        s64 frac = ns % NSEC_PER_SEC;
        // Without SOCK_RCVTSTAMPNS the fraction is in microseconds: 1234567 ns becomes 1234.
        if (!nsec)
            frac /= 1000;
        if (new64) {
            s64 v[2] = {sec, frac};
            (void)put_cmsg(m, SOL_SOCKET, nsec ? SO_RECV_STAMP_NS64 : SO_RECV_STAMP_US64, int(sizeof(v)), v);
        } else {
            s32 v[2] = {s32(sec), s32(frac)};
            (void)put_cmsg(m, SOL_SOCKET, nsec ? SO_RECV_STAMP_NS : SO_RECV_STAMP_US, int(sizeof(v)), v);
        }
    }
    // Timestamping reports: the software time first, the raw hardware time third.
    s64 times[3] = {0, 0, 0};
    bool any = false;
    if ((sk->sk_tsflags & TSREPORT_SOFTWARE) && skb->stamp) {
        times[0] = s64(skb->stamp);
        any = true;
    }
    u64 hw = skb_shinfo(skb)->hw_stamp;
    if ((sk->sk_tsflags & TSREPORT_RAW_HARDWARE) && hw) {
        times[2] = s64(hw);
        any = true;
    }
    if (!any)
        return;
    if (new64)
        put_cmsg_scm_timestamping64(m, times);
    else
        put_cmsg_scm_timestamping(m, times);
}

// Either delivers the times as control messages or, when none is wanted, only remembers the
// buffer's time in sk_stamp. The message path leaves sk_stamp alone.
void sock_recv_timestamps(msg_header* m, sock* sk, skbuff* skb)
{
    if (sock_flag(sk, SOCK_RCVTSTAMP) || (sk->sk_tsflags & TSREPORT_RX_SOFTWARE) ||
        (skb->stamp && (sk->sk_tsflags & TSREPORT_SOFTWARE)) ||
        (skb_shinfo(skb)->hw_stamp && (sk->sk_tsflags & TSREPORT_RAW_HARDWARE))) {
        __sock_recv_timestamp(m, sk, skb);
        return;
    }
    // Most buffers bring the time the last one brought (none at all, for local ones).
    if (READ_ONCE(sk->sk_stamp) == s64(skb->stamp))
        return;
    // The time is 64 bits wide; the sequence count lets a reader that needs two loads notice a
    // half-done update and retry.
    write_seqcount_begin(&sk->sk_stamp_seq);
    sk->sk_stamp = s64(skb->stamp);
    write_seqcount_end(&sk->sk_stamp_seq);
}

namespace {

void __sock_recv_wifi_status(msg_header* m, sock*, skbuff* skb)
{
    int acked = skb->hdr.wifi_acked;
    (void)put_cmsg(m, SOL_SOCKET, SO_WANT_WIFI_STATUS, int(sizeof(acked)), &acked);
}

__noinline void __sock_recv_ts_and_drops(msg_header* m, sock* sk, skbuff* skb)
{
    // The stamps go first, so with little control room the wifi status and the drop count are cut
    // before them.
    sock_recv_timestamps(m, sk, skb);
    if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->hdr.wifi_ack_valid)
        __sock_recv_wifi_status(m, sk, skb);
    if (!sock_flag(sk, SOCK_RXQ_OVFL))
        return;
    u32 drops;
    memcpy(&drops, skb_drop_count_slot(skb), sizeof(drops));
    if (drops)
        (void)put_cmsg(m, SOL_SOCKET, SO_WANT_DROP_COUNT, int(sizeof(drops)), &drops);
}

}  // namespace

void sock_recv_ts_and_drops(msg_header* m, sock* sk, skbuff* skb)
{
    // A reader that asked for no stamp, status or drop count, given a buffer with no stamp
    // of any kind that brings the time the last one brought: nothing to do (the tests of
    // the steps below, each of which would do nothing).
    if (!sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_WIFI_STATUS) && !sock_flag(sk, SOCK_RXQ_OVFL) &&
        !(sk->sk_tsflags & TSREPORT_RX_SOFTWARE) && !skb->stamp && !skb_shinfo(skb)->hw_stamp &&
        READ_ONCE(sk->sk_stamp) == 0)
        return;
    __sock_recv_ts_and_drops(m, sk, skb);
}

// Turns the cookie into control messages and leaves it empty on every path. Without a control
// buffer everything is dropped, and MSG_CTRUNC tells the reader if credentials it asked for or
// files were lost.
void scm_recv(socket* so, msg_header* m, control_cookie* cookie, unsigned flags)
{
    bool want_creds = test_bit(SOCK_PASSCRED_BIT, &so->flags);
    if (!m->msg_control) {
        if (want_creds || cookie->fp)
            m->msg_flags |= MSG_CTRUNC;
        if (cookie->pid_ref || cookie->fp)
            scm_destroy(cookie);
        return;
    }
    if (want_creds) {
        // The ids are translated for the reader; the munged conversions give an overflow id where
        // it has no mapping, instead of failing.
        user_namespace* ns = current_user_ns();
        sock_peer_credentials ucreds = {
            cookie->pid_ref ? pid_vnr(cookie->pid_ref) : 0,
            from_kuid_munged(ns, cookie->creds.uid),
            from_kgid_munged(ns, cookie->creds.gid),
        };
        (void)put_cmsg(m, SOL_SOCKET, SCM_PEER_CREDENTIALS, int(sizeof(ucreds)), &ucreds);
    }
    put_pid(cookie->pid_ref);
    cookie->pid_ref = nullptr;
    scm_detach_fds(m, cookie);
}

}  // namespace varnu
