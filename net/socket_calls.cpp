// The socket system calls and the multiplexed call of the old interface: each looks its
// descriptor up, brings addresses, message headers and vectors into the kernel, and hands
// over to the family's operations or the generic option code.
#include <net/net_namespace.h>
#include <net/sock.h>
#include <varnu/bpf_cgroup_progs.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/iov_iter.h>
#include <varnu/module.h>
#include <varnu/net.h>
#include <varnu/nsproxy.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/time64.h>
#include <varnu/timekeeping.h>
#include <varnu/preempt.h>
#include <varnu/uaccess.h>

#include <uapi/varnu/bpf.h>
#include <uapi/varnu/fcntl.h>

namespace varnu {

namespace {

// Carries out the socket system calls. A descriptor is turned into a socket by on_socket or
// sockfd_lookup_light and held until fput_light; in between, user data is brought into kernel
// buffers, so->ops or the generic functions do the work, and results are copied out. sys_sendto
// and sys_recvfrom build a message for one buffer, while the header-based calls go through
// msghdr_copy_in and then send_core or recv_core, once or in a loop. New descriptors are reserved
// before their file is made and installed last, when nothing more can fail. sys_socketcall unpacks
// an array of words and forwards to the other calls.
constexpr unsigned SOCK_FLAG_BITS = SOCK_CLOEXEC | SOCK_NONBLOCK;
constexpr unsigned UIO_MAXIOV = 1024;
// Messages of up to 8 vectors use an array on the caller's stack; longer ones, up to UIO_MAXIOV,
// make import_iovec allocate.
constexpr unsigned UIO_FASTIOV = 8;
constexpr unsigned SEND_CONTROL_FAST = 32;  // a control-message header (12) and 20 bytes

// The light lookup: the socket, whether a put is owed.
socket* sockfd_lookup_light(int fd, int* err, unsigned* fput_needed)
{
    // fput_needed is written only on success. When null is returned nothing is owed: there was no
    // file, or the file was no socket and is put here.
    fd_ref f = fd_ref_from_word(__fdget(unsigned(fd)));
    *err = -EBADF;
    if (!f.file)
        return nullptr;
    // sock_from_file's test, in line: every socket call makes it.
    if (f.file->f_op == &socket_file_ops) {
        *fput_needed = f.flags;
        return static_cast<socket*>(f.file->private_data);
    }
    *err = -ENOTSOCK;
    fdput(f);
    return nullptr;
}

void fput_light(socket* so, unsigned fput_needed) { fdput({so->file, fput_needed}); }

// The header of a one-buffer call, less its iterator, which the import fills: zeroing the
// whole record first would write the iterator twice on every send and receive.
void single_buffer_header(msg_header* msg)
{
    // Callers pass an uninitialised record, so a field added to msg_header must be set here as
    // well. msg_iter stays undefined until import_single_range has run.
    msg->msg_name = nullptr;
    msg->msg_namelen = 0;
    msg->msg_control = nullptr;
    msg->msg_controllen = 0;
    msg->msg_flags = 0;
    msg->msg_control_is_user = false;
    msg->msg_iocb = nullptr;
}

// Runs `body` on the socket behind a descriptor, held by the light lookup for the call.
template <typename Body>
long on_socket(int fd, Body body)
{
    // A return inside a body leaves only the body, so the put still runs. A failed lookup returns
    // its error without calling the body.
    int err;
    unsigned fput_needed;
    socket* so = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!so)
        return err;
    long ret = body(so);
    fput_light(so, fput_needed);
    return ret;
}

// True if a bit lies outside the type and the two flags. Without this test such bits would be
// masked off later and silently ignored.
bool type_flags_bad(int type) { return unsigned(type) & ~(SOCK_TYPE_MASK | SOCK_FLAG_BITS); }

// Takes over the socket whatever happens. If no descriptor is free it releases the socket itself;
// if the file fails, sock_alloc_file has done so and only the descriptor is given back. fd_install
// comes last, because from then on other threads can use or close the descriptor.
int sock_map_fd(socket* so, int flags)
{
    int fd = get_unused_fd_flags(unsigned(flags) & O_CLOEXEC);
    if (fd < 0) {
        sock_release(so);
        return fd;
    }
    filp* file = sock_alloc_file(so, flags, nullptr);
    if (IS_ERR(file)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(file));
    }
    fd_install(unsigned(fd), file);
    return fd;
}

// A file's non-blocking flag as a message flag.
unsigned nonblock_flag(const socket* so) { return (so->file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0; }

// Fills the record from a user header; for receiving, `uaddr` gets the user's name pointer.
int msghdr_copy_in(msg_header* kmsg, user_msg_header __user* umsg, void __user** uaddr, iovec** iov)
{
    // For a send, uaddr is null and the name is copied into the buffer that kmsg->msg_name already
    // points to. For a receive, the user's pointer is only noted, as the address is written once a
    // message has come. iov must enter pointing to UIO_FASTIOV entries and may leave pointing to
    // an allocated array, which the caller frees.
    user_msg_header msg;
    if (user_copy_in(&msg, umsg, sizeof(msg)))
        return -EFAULT;
    kmsg->msg_control = msg.control;
    kmsg->msg_control_is_user = true;
    kmsg->msg_controllen = msg.control_len;
    kmsg->msg_flags = msg.flags;
    kmsg->msg_namelen = msg.name_len;
    // Without a name its length means nothing and is dropped before the sign check, so a null name
    // with length -1 is accepted; with a name, -1 gives -EINVAL. A length above the storage size
    // is cut, not refused.
    if (!msg.name)
        kmsg->msg_namelen = 0;
    if (kmsg->msg_namelen < 0)
        return -EINVAL;
    if (kmsg->msg_namelen > SOCKADDR_STORAGE_SIZE)
        kmsg->msg_namelen = SOCKADDR_STORAGE_SIZE;
    if (uaddr) {
        *uaddr = msg.name;
    } else if (msg.name && kmsg->msg_namelen) {
        int err = sockaddr_copy_in(msg.name, kmsg->msg_namelen, kmsg->msg_name);
        if (err < 0)
            return err;
    }
    if (!msg.name || (uaddr && !kmsg->msg_namelen))
        kmsg->msg_name = nullptr;
    if (msg.iov_len > UIO_MAXIOV)
        return -EMSGSIZE;
    kmsg->msg_iocb = nullptr;
    ssize_t r = import_iovec(uaddr ? int(ITER_DIR_IN) : int(ITER_DIR_OUT),
                             static_cast<const iovec __user*>(msg.iov), msg.iov_len, UIO_FASTIOV, iov,
                             &kmsg->msg_iter);
    return r < 0 ? int(r) : 0;
}

int send_core(socket* so, msg_header* msg_sys, unsigned flags, unsigned allowed_msghdr_flags)
{
    alignas(8) u8 ctl[SEND_CONTROL_FAST];
    u8* ctl_buf = ctl;
    int err;
    // The length is handled as an int below, so larger values are refused before the cast could
    // make them negative.
    if (msg_sys->msg_controllen > 2147483647u)
        return -ENOBUFS;
    // Of the flags in the user's header only the allowed ones pass: sys_sendmsg allows none,
    // sys_sendmmsg only MSG_EOR.
    flags |= msg_sys->msg_flags & allowed_msghdr_flags;
    int ctl_len = int(msg_sys->msg_controllen);
    if (ctl_len) {
        // Up to 32 bytes fit the stack buffer; 48 bytes, say, come from sock_kmalloc, which
        // charges them to the sock, so sock_kfree_s must be given the same length.
        if (ctl_len > int(sizeof(ctl))) {
            ctl_buf = static_cast<u8*>(sock_kmalloc(so->sk, ctl_len, GFP_KERNEL));
            if (!ctl_buf)
                return -ENOBUFS;
        }
        err = -EFAULT;
        if (user_copy_in(ctl_buf, static_cast<const void __user*>(msg_sys->msg_control), size_t(ctl_len)))
            goto out_freectl;
        // From here on the message names a kernel copy, and msg_control_is_user must say so. The
        // user can no longer change the data while the protocol reads it.
        msg_sys->msg_control = ctl_buf;
        msg_sys->msg_control_is_user = false;
    }
    msg_sys->msg_flags = flags;
    if (so->file->f_flags & O_NONBLOCK)
        msg_sys->msg_flags |= MSG_DONTWAIT;
    err = sock_sendmsg(so, msg_sys);
out_freectl:
    if (ctl_buf != ctl)
        sock_kfree_s(so->sk, ctl_buf, ctl_len);
    return err;
}

// Whether a header may carry control messages: the io_uring entry points take none.
enum class msg_control { allowed, refused };

bool refuses_control(const msg_header* msg_sys, msg_control control)
{
    // A pointer without a length, or a length without a pointer, counts as control data too.
    return control == msg_control::refused && (msg_sys->msg_control || msg_sys->msg_controllen);
}

int sendmsg_one(socket* so, user_msg_header __user* msg, msg_header* msg_sys, unsigned flags,
                unsigned allowed_msghdr_flags, msg_control control = msg_control::allowed)
{
    alignas(8) u8 address[SOCKADDR_STORAGE_SIZE];
    iovec iovstack[UIO_FASTIOV];
    iovec* iov = iovstack;
    msg_sys->msg_name = address;
    int err = msghdr_copy_in(msg_sys, msg, nullptr, &iov);
    if (err < 0)
        goto out;
    if (refuses_control(msg_sys, control)) {
        err = -EINVAL;
        goto out;
    }
    err = send_core(so, msg_sys, flags, allowed_msghdr_flags);
out:
    // If the header copy failed before the import, iov still points to the stack array, which must
    // not reach kfree.
    if (iov != iovstack)
        kfree(iov);
    return err;
}

int recv_core(socket* so, msg_header* msg_sys, user_msg_header __user* msg, void __user* uaddr, unsigned flags)
{
    alignas(8) u8 address[SOCKADDR_STORAGE_SIZE];
    msg_sys->msg_name = address;
    void* cmsg_start = msg_sys->msg_control;
    size_t ctl_before = msg_sys->msg_controllen;
    // The request's flags travel as the argument of sock_recvmsg, while this field collects the
    // result flags for the user. Only MSG_CMSG_CLOEXEC is preset, for the code that passes
    // descriptors in control messages.
    msg_sys->msg_flags = flags & MSG_CMSG_CLOEXEC;
    msg_sys->msg_namelen = 0;
    if (so->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    int len = sock_recvmsg(so, msg_sys, int(flags));
    if (len < 0)
        return len;
    if (uaddr) {
        int err = sockaddr_copy_out(address, msg_sys->msg_namelen, uaddr, &msg->name_len);
        if (err < 0)
            return err;
    }
    if (put_user(msg_sys->msg_flags, &msg->flags))
        return -EFAULT;
    // The control bytes produced: the advance of the control pointer.
    size_t produced = size_t(static_cast<u8*>(msg_sys->msg_control) - static_cast<u8*>(cmsg_start));
    // With 64 bytes offered, a pointer moved from 0x1000 to 0x1014 reports 20. An advance beyond
    // the offered length, or a backward move that wraps round to a huge value, is reported as 0.
    if (produced > ctl_before)
        produced = 0;
    if (put_user(unsigned(produced), &msg->control_len))
        return -EFAULT;
    return len;
}

int recvmsg_one(socket* so, user_msg_header __user* msg, msg_header* msg_sys, unsigned flags,
                msg_control control = msg_control::allowed)
{
    iovec iovstack[UIO_FASTIOV];
    iovec* iov = iovstack;
    void __user* uaddr = nullptr;
    int err = msghdr_copy_in(msg_sys, msg, &uaddr, &iov);
    if (err < 0)
        goto out;
    if (refuses_control(msg_sys, control)) {
        err = -EINVAL;
        goto out;
    }
    err = recv_core(so, msg_sys, msg, uaddr, flags);
out:
    if (iov != iovstack)
        kfree(iov);
    return err;
}

}  // namespace

int sockaddr_copy_in(void __user* uaddr, int ulen, void* kaddr)
{
    if (ulen < 0 || ulen > SOCKADDR_STORAGE_SIZE)
        return -EINVAL;
    // An empty address is accepted at this stage and kaddr stays unwritten, so the family has to
    // go by the length.
    if (ulen == 0)
        return 0;
    // The kernel side is a buffer of SOCKADDR_STORAGE_SIZE bytes (the callers' contract) and
    // the length was bounded by it just above, so the object-size check of the generic front
    // end could only agree: the copy goes straight to the range-checked routine.
    if (_copy_from_user(kaddr, uaddr, size_t(ulen)))
        return -EFAULT;
    return 0;
}

// Copies as much as the user's buffer holds but reports the full length, so a caller can tell that
// the address was cut: with klen 28 and a user length of 16, 16 bytes are copied and 28 is stored.
// A negative user length gives -EINVAL.
int sockaddr_copy_out(void* kaddr, int klen, void __user* uaddr, int __user* ulen)
{
    BUG_ON(klen > SOCKADDR_STORAGE_SIZE);
    int len;
    if (get_user(len, ulen))
        return -EFAULT;
    if (len > klen)
        len = klen;
    if (len < 0)
        return -EINVAL;
    // len <= klen <= SOCKADDR_STORAGE_SIZE, within the caller's buffer: as for the copy in.
    if (len && _copy_to_user(uaddr, kaddr, size_t(len)))
        return -EFAULT;
    // The length word passed the range check in get_user above: only a fault is left to catch.
    return __put_user_4(ulen, u32(klen)) ? -EFAULT : 0;
}

long sys_socket(int family, int type, int protocol)
{
    if (type_flags_bad(type))
        return -EINVAL;
    socket* so;
    int err = sock_create(family, type & SOCK_TYPE_MASK, protocol, &so);
    if (err < 0)
        return err;
    return sock_map_fd(so, type & int(SOCK_FLAG_BITS));
}

long sys_socketpair(int family, int type, int protocol, int __user* usockvec)
{
    if (type_flags_bad(type))
        return -EINVAL;
    int flags = type & int(SOCK_FLAG_BITS);
    type &= SOCK_TYPE_MASK;
    int fd1 = get_unused_fd_flags(unsigned(flags) & O_CLOEXEC);
    if (fd1 < 0)
        return fd1;
    int fd2 = get_unused_fd_flags(unsigned(flags) & O_CLOEXEC);
    if (fd2 < 0) {
        put_unused_fd(unsigned(fd1));
        return fd2;
    }
    socket *sock1 = nullptr, *sock2 = nullptr;
    filp *newfile1, *newfile2;
    int err = -EFAULT;
    // The numbers go to user memory before any socket exists, so a bad pointer leaves only the two
    // reservations to undo. Until the installs below they refer to no file.
    if (put_user(fd1, &usockvec[0]) || put_user(fd2, &usockvec[1]))
        goto out;
    err = sock_create(family, type, protocol, &sock1);
    if (err < 0)
        goto out;
    err = sock_create(family, type, protocol, &sock2);
    if (err < 0) {
        sock_release(sock1);
        goto out;
    }
    err = sock1->ops->socketpair(sock1, sock2);
    if (err < 0) {
        sock_release(sock2);
        sock_release(sock1);
        goto out;
    }
    // Each end changes owner as it gets a file. If the first file fails, sock1 is already released
    // and only sock2 is left to release; if the second fails, sock2 is gone and fput ends sock1
    // through its file.
    newfile1 = sock_alloc_file(sock1, flags, nullptr);
    if (IS_ERR(newfile1)) {
        err = int(PTR_ERR(newfile1));
        sock_release(sock2);
        goto out;
    }
    newfile2 = sock_alloc_file(sock2, flags, nullptr);
    if (IS_ERR(newfile2)) {
        err = int(PTR_ERR(newfile2));
        fput(newfile1);
        goto out;
    }
    // Both ends become visible only now that nothing can fail; an installed descriptor could not
    // be taken back with put_unused_fd.
    fd_install(unsigned(fd1), newfile1);
    fd_install(unsigned(fd2), newfile2);
    return 0;
out:
    put_unused_fd(unsigned(fd2));
    put_unused_fd(unsigned(fd1));
    return err;
}

long sys_bind(int fd, sockaddr __user* umyaddr, int addrlen)
{
    return on_socket(fd, [&](socket* so) -> long {
        alignas(8) u8 address[SOCKADDR_STORAGE_SIZE];
        int err = sockaddr_copy_in(umyaddr, addrlen, address);
        return err < 0 ? err : so->ops->bind(so, reinterpret_cast<sockaddr*>(address), addrlen);
    });
}

long sys_connect(int fd, sockaddr __user* uservaddr, int addrlen)
{
    return on_socket(fd, [&](socket* so) -> long {
        alignas(8) u8 address[SOCKADDR_STORAGE_SIZE];
        int err = sockaddr_copy_in(uservaddr, addrlen, address);
        if (err < 0)
            return err;
        // The file's flags go along so that the family can see O_NONBLOCK.
        return so->ops->connect(so, reinterpret_cast<sockaddr*>(address), addrlen, int(so->file->f_flags));
    });
}

long sys_listen(int fd, int backlog)
{
    return on_socket(fd, [&](socket* so) -> long {
        int somaxconn = sock_net(so->sk)->somaxconn;
        // Compared as unsigned, so a negative backlog counts as huge and gets the limit: with
        // somaxconn at 128, both -1 and 500 become 128.
        if (unsigned(backlog) > unsigned(somaxconn))
            backlog = somaxconn;
        return so->ops->listen(so, backlog);
    });
}

// The socket, the descriptor and the file are made before the family's accept is called, so
// running out of one of them does not cost a connection already taken from the queue.
long sys_accept4(int fd, sockaddr __user* upeer_sockaddr, int __user* upeer_addrlen, int flags)
{
    if (unsigned(flags) & ~SOCK_FLAG_BITS)
        return -EINVAL;
    int err;
    unsigned fput_needed;
    socket* so = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!so)
        return err;
    filp* newfile;
    int newfd;
    socket* newsock = sock_alloc();
    if (!newsock) {
        err = -ENFILE;
        goto out_put;
    }
    newsock->type = so->type;
    newsock->ops = so->ops;
    // The listener's own reference keeps the module loaded, so this one needs no failure check.
    // __sock_release drops it, on the error paths too.
    __module_get(newsock->ops->owner);
    newfd = get_unused_fd_flags(unsigned(flags) & O_CLOEXEC);
    if (newfd < 0) {
        err = newfd;
        sock_release(newsock);
        goto out_put;
    }
    newfile = sock_alloc_file(newsock, flags, so->sk->sk_prot_creator->name);
    if (IS_ERR(newfile)) {
        err = int(PTR_ERR(newfile));
        put_unused_fd(unsigned(newfd));
        goto out_put;
    }
    err = so->ops->accept(so, newsock, int(so->file->f_flags), false);
    if (err < 0)
        goto out_fd;
    if (upeer_sockaddr) {
        alignas(8) u8 address[SOCKADDR_STORAGE_SIZE];
        int len = newsock->ops->getname(newsock, reinterpret_cast<sockaddr*>(address), 2);
        if (len < 0) {
            err = -ECONNABORTED;
            goto out_fd;
        }
        err = sockaddr_copy_out(address, len, upeer_sockaddr, upeer_addrlen);
        if (err < 0)
            goto out_fd;
    }
    fd_install(unsigned(newfd), newfile);
    err = newfd;
out_put:
    fput_light(so, fput_needed);
    return err;
// The file owns the new socket here, so fput releases it through sock_close, and a sock_release of
// its own would release it twice.
out_fd:
    fput(newfile);
    put_unused_fd(unsigned(newfd));
    goto out_put;
}

long sys_accept(int fd, sockaddr __user* addr, int __user* addrlen) { return sys_accept4(fd, addr, addrlen, 0); }

namespace {

long getname_call(int fd, sockaddr __user* usockaddr, int __user* usockaddr_len, int peer)
{
    return on_socket(fd, [&](socket* so) -> long {
        alignas(8) u8 address[SOCKADDR_STORAGE_SIZE];
        int len = so->ops->getname(so, reinterpret_cast<sockaddr*>(address), peer);
        return len < 0 ? len : sockaddr_copy_out(address, len, usockaddr, usockaddr_len);
    });
}

}  // namespace

long sys_getsockname(int fd, sockaddr __user* a, int __user* l) { return getname_call(fd, a, l, 0); }
long sys_getpeername(int fd, sockaddr __user* a, int __user* l) { return getname_call(fd, a, l, 1); }

long sys_sendto(int fd, void __user* buff, size_t len, unsigned flags, sockaddr __user* addr, int addr_len)
{
    msg_header msg;
    single_buffer_header(&msg);
    iovec iov;
    // The import comes before the lookup, so a bad buffer is reported even for a bad descriptor.
    // The iterator may point at the local iov, which therefore has to outlive the send.
    int err = import_single_range(int(ITER_DIR_OUT), buff, len, &iov, &msg.msg_iter);
    if (err)
        return err;
    return on_socket(fd, [&](socket* so) -> long {
        alignas(8) u8 address[SOCKADDR_STORAGE_SIZE];
        if (addr) {
            int e = sockaddr_copy_in(addr, addr_len, address);
            if (e < 0)
                return e;
            msg.msg_name = address;
            msg.msg_namelen = addr_len;
        }
        msg.msg_flags = flags | nonblock_flag(so);
        return sock_sendmsg(so, &msg);
    });
}

long sys_send(int fd, void __user* buff, size_t len, unsigned flags)
{
    return sys_sendto(fd, buff, len, flags, nullptr, 0);
}

long sys_recvfrom(int fd, void __user* ubuf, size_t size, unsigned flags, sockaddr __user* addr,
                  int __user* addr_len)
{
    msg_header msg;
    single_buffer_header(&msg);
    iovec iov;
    int err = import_single_range(int(ITER_DIR_IN), ubuf, size, &iov, &msg.msg_iter);
    if (err)
        return err;
    return on_socket(fd, [&](socket* so) -> long {
        alignas(8) u8 address[SOCKADDR_STORAGE_SIZE];
        msg.msg_name = addr ? address : nullptr;
        int len = sock_recvmsg(so, &msg, int(flags | nonblock_flag(so)));
        // single_buffer_header left the name length at 0, so if the protocol supplies no address,
        // the user gets a length of 0 and no address bytes.
        if (len >= 0 && addr) {
            int e = sockaddr_copy_out(address, msg.msg_namelen, addr, addr_len);
            if (e < 0)
                return e;
        }
        return len;
    });
}

long sys_recv(int fd, void __user* ubuf, size_t size, unsigned flags)
{
    return sys_recvfrom(fd, ubuf, size, flags, nullptr, nullptr);
}

long sys_shutdown(int fd, int how)
{
    return on_socket(fd, [&](socket* so) -> long { return so->ops->shutdown(so, how); });
}

long sys_setsockopt(int fd, int level, int optname, char __user* optval, int optlen)
{
    if (optlen < 0)
        return -EINVAL;
    return on_socket(fd, [&](socket* so) -> long {
        // The socket-option programs of the socket's group see the option first: they may
        // refuse it, answer it themselves or hand the handler another one.
        char* kernel_optval = nullptr;
        if (cgroup_bpf_hooks_enabled()) {
            // A positive answer means the programs have dealt with the option themselves, and the
            // call ends with 0 without the handler. level, optname and optlen go by pointer, so
            // the handler below sees changed values.
            int err = __cgroup_bpf_run_filter_setsockopt(so->sk, &level, &optname, optval, &optlen, &kernel_optval);
            if (err)
                return err < 0 ? err : 0;
        }
        // A replaced value lies in kernel memory, which the handlers' user copies accept only
        // under the kernel limit. The limit is restored and the buffer freed whatever the handler
        // returns.
        unsigned long limit = get_addr_limit();
        if (kernel_optval) {
            optval = reinterpret_cast<char __user*>(kernel_optval);
            set_addr_limit(KERNEL_ADDR_LIMIT);
        }
        long r = level == SOL_SOCKET ? sock_setsockopt(so, level, optname, optval, unsigned(optlen))
                                     : so->ops->setsockopt(so, level, optname, optval, unsigned(optlen));
        if (kernel_optval) {
            set_addr_limit(limit);
            kfree(kernel_optval);
        }
        return r;
    });
}

long sys_getsockopt(int fd, int level, int optname, char __user* optval, int __user* optlen)
{
    return on_socket(fd, [&](socket* so) -> long {
        // Read once, so that the length fetch and the program run below agree even if the setting
        // changes in between. max_optlen is fetched before the handler, which may overwrite the
        // user's length with the size of its answer.
        const bool hooked = cgroup_bpf_hooks_enabled();
        int max_optlen = 0;
        if (hooked && get_user(max_optlen, optlen))
            return -EFAULT;
        long r = level == SOL_SOCKET ? sock_getsockopt(so, level, optname, optval, optlen)
                                     : so->ops->getsockopt(so, level, optname, optval, optlen);
        // The programs run after the handler and may change its answer.
        if (hooked)
            r = __cgroup_bpf_run_filter_getsockopt(so->sk, level, optname, optval, optlen, max_optlen, int(r));
        return r;
    });
}

// For callers that already hold the socket: there is no descriptor lookup or put here, and a
// header with control data gets -EINVAL.
int sendmsg_on_socket(socket* so, user_msg_header __user* msg, unsigned flags)
{
    msg_header msg_sys = {};
    return sendmsg_one(so, msg, &msg_sys, flags, 0, msg_control::refused);
}

int recvmsg_on_socket(socket* so, user_msg_header __user* msg, unsigned flags)
{
    msg_header msg_sys = {};
    return recvmsg_one(so, msg, &msg_sys, flags, msg_control::refused);
}

long sys_sendmsg(int fd, void __user* msg, unsigned flags)
{
    return on_socket(fd, [&](socket* so) -> long {
        msg_header msg_sys = {};
        return sendmsg_one(so, static_cast<user_msg_header __user*>(msg), &msg_sys, flags, 0);
    });
}

long sys_recvmsg(int fd, void __user* msg, unsigned flags)
{
    return on_socket(fd, [&](socket* so) -> long {
        msg_header msg_sys = {};
        return recvmsg_one(so, static_cast<user_msg_header __user*>(msg), &msg_sys, flags);
    });
}

long sys_sendmmsg(int fd, void __user* mmsg, unsigned vlen, unsigned flags)
{
    // A larger count is cut to 1024 rather than refused; the return value tells the caller how
    // many messages went.
    if (vlen > UIO_MAXIOV)
        vlen = UIO_MAXIOV;
    int err;
    unsigned fput_needed;
    socket* so = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!so)
        return err;
    auto* entry = static_cast<user_mmsg_header __user*>(mmsg);
    unsigned datagrams = 0;
    err = 0;
    while (datagrams < vlen) {
        // Each message but the last tells the protocol that more will follow: with vlen 3,
        // messages 0 and 1 carry MSG_BATCH.
        unsigned f = datagrams == vlen - 1 ? flags : flags | MSG_BATCH;
        msg_header msg_sys = {};
        err = sendmsg_one(so, &entry->hdr, &msg_sys, f, MSG_EOR);
        if (err < 0)
            break;
        if (put_user(unsigned(err), &entry->len)) {
            err = -EFAULT;
            break;
        }
        ++entry;
        ++datagrams;
        err = 0;
        // Bytes left in the iterator mean a partial send. The message is counted, but the next one
        // is not started, as its data would follow an incomplete one.
        if (iov_iter_count(&msg_sys.msg_iter))
            break;
        cond_resched();
    }
    fput_light(so, fput_needed);
    // Once a message has gone out, the count is returned in place of a later error. With vlen 0
    // the loop does not run and the result is 0.
    return datagrams ? long(datagrams) : err;
}

namespace {

// The multi-message receive: `timeout` is the end time in the caller's clock, or null.
long recvmmsg_core(int fd, user_mmsg_header __user* mmsg, unsigned vlen, unsigned flags, timespec64* timeout)
{
    // timeout enters as a duration and is overwritten with the time left after each message: 5
    // seconds given and a message after 2 leave 3. It is looked at only after a message has come,
    // so a duration of 0 ends the call after the first one.
    timespec64 end_time = {};
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= NSEC_PER_SEC)
            return -EINVAL;
        timespec64 now;
        ktime_get_ts64(&now);
        end_time = timespec64_add_saturate(now, *timeout);
    }
    int err;
    unsigned fput_needed;
    socket* so = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!so)
        return err;
    if (!(flags & MSG_ERRQUEUE)) {
        // An error left on the sock, for instance by an earlier call that returned a count, is
        // reported before anything is received. Reading the error queue skips this step.
        err = sock_error(so->sk);
        if (err) {
            fput_light(so, fput_needed);
            return err;
        }
    }
    auto* entry = mmsg;
    unsigned datagrams = 0;
    err = 0;
    while (datagrams < vlen) {
        msg_header msg_sys = {};
        // MSG_WAITFORONE belongs to this loop and is not passed down. After the first message it
        // adds MSG_DONTWAIT, so the call waits for one message at most and then takes what is
        // already queued.
        err = recvmsg_one(so, &entry->hdr, &msg_sys, flags & ~MSG_WAITFORONE);
        if (err < 0)
            break;
        if (put_user(unsigned(err), &entry->len)) {
            err = -EFAULT;
            break;
        }
        ++entry;
        ++datagrams;
        err = 0;
        if (flags & MSG_WAITFORONE)
            flags |= MSG_DONTWAIT;
        if (timeout) {
            timespec64 now;
            ktime_get_ts64(&now);
            *timeout = timespec64_sub(end_time, now);
            // A deadline already passed gives negative seconds; zero is stored instead, which also
            // ends the loop through the next test.
            if (timeout->tv_sec < 0) {
                timeout->tv_sec = 0;
                timeout->tv_nsec = 0;
            }
            if (timeout->tv_nsec == 0 && timeout->tv_sec == 0)
                break;
        }
        // Out-of-band data ends the batch, so the caller gets to it without waiting for further
        // messages.
        if (msg_sys.msg_flags & MSG_OOB)
            break;
        cond_resched();
    }
    long ret;
    if (err == 0 || datagrams == 0)
        ret = datagrams ? long(datagrams) : err;
    else {
        // Kept for the next call or the error option, unless the queue merely ran dry.
        if (err != -EAGAIN)
            so->sk->sk_err = -err;
        ret = long(datagrams);
    }
    fput_light(so, fput_needed);
    return ret;
}

}  // namespace

long sys_recvmmsg(int fd, void __user* mmsg, unsigned vlen, unsigned flags, timespec32_record __user* timeout)
{
    timespec64 ts;
    if (timeout && get_old_timespec32(&ts, timeout))
        return -EFAULT;
    long ret = recvmmsg_core(fd, static_cast<user_mmsg_header __user*>(mmsg), vlen, flags, timeout ? &ts : nullptr);
    // The time left is written back only if a message came; after an error or a result of 0 the
    // user's record stays as it was.
    if (ret > 0 && timeout && put_old_timespec32(&ts, timeout))
        return -EFAULT;
    return ret;
}

long sys_recvmmsg_time64(int fd, void __user* mmsg, unsigned vlen, unsigned flags,
                         timespec64_record __user* timeout)
{
    timespec64 ts;
    if (timeout && get_timespec64(&ts, timeout))
        return -EFAULT;
    long ret = recvmmsg_core(fd, static_cast<user_mmsg_header __user*>(mmsg), vlen, flags, timeout ? &ts : nullptr);
    if (ret > 0 && timeout && put_timespec64(&ts, timeout))
        return -EFAULT;
    return ret;
}

// The multiplexed call of the old interface: the bytes of argument words of each call.
long sys_socketcall(int call, unsigned long __user* args)
{
    static constexpr u8 arg_bytes[21] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16,
                                         24, 24, 8, 20, 20, 12, 12, 16, 20, 16};
    // The call number indexes the table, so it is checked first; the length test then keeps the
    // copy within the six words of a. Words that a call does not pass stay 0.
    if (call < 1 || call > SOCKCALL_SENDMMSG)
        return -EINVAL;
    unsigned len = arg_bytes[call];
    if (len > 6 * sizeof(u32))
        return -EINVAL;
    u32 a[6] = {};
    if (user_copy_in(a, args, len))
        return -EFAULT;
    // The words are 32 bits wide and become pointers without sign extension, while numbers go
    // through int, so that 0xFFFFFFFF is -1 again.
    auto p = [&](int i) { return reinterpret_cast<void __user*>(static_cast<unsigned long>(a[i])); };
    auto ip = [&](int i) { return static_cast<int __user*>(p(i)); };
    auto sa = [&](int i) { return static_cast<sockaddr __user*>(p(i)); };
    const int a0 = int(a[0]);
    switch (call) {
    case SOCKCALL_SOCKET:
        return sys_socket(a0, int(a[1]), int(a[2]));
    case SOCKCALL_BIND:
        return sys_bind(a0, sa(1), int(a[2]));
    case SOCKCALL_CONNECT:
        return sys_connect(a0, sa(1), int(a[2]));
    case SOCKCALL_LISTEN:
        return sys_listen(a0, int(a[1]));
    case SOCKCALL_ACCEPT:
        return sys_accept4(a0, sa(1), ip(2), 0);
    case SOCKCALL_GETSOCKNAME:
        return sys_getsockname(a0, sa(1), ip(2));
    case SOCKCALL_GETPEERNAME:
        return sys_getpeername(a0, sa(1), ip(2));
    case SOCKCALL_SOCKETPAIR:
        return sys_socketpair(a0, int(a[1]), int(a[2]), ip(3));
    case SOCKCALL_SEND:
        return sys_sendto(a0, p(1), a[2], a[3], nullptr, 0);
    case SOCKCALL_SENDTO:
        return sys_sendto(a0, p(1), a[2], a[3], sa(4), int(a[5]));
    case SOCKCALL_RECV:
        return sys_recvfrom(a0, p(1), a[2], a[3], nullptr, nullptr);
    case SOCKCALL_RECVFROM:
        return sys_recvfrom(a0, p(1), a[2], a[3], sa(4), ip(5));
    case SOCKCALL_SHUTDOWN:
        return sys_shutdown(a0, int(a[1]));
    case SOCKCALL_SETSOCKOPT:
        return sys_setsockopt(a0, int(a[1]), int(a[2]), static_cast<char __user*>(p(3)), int(a[4]));
    case SOCKCALL_GETSOCKOPT:
        return sys_getsockopt(a0, int(a[1]), int(a[2]), static_cast<char __user*>(p(3)), ip(4));
    case SOCKCALL_SENDMSG:
        return sys_sendmsg(a0, p(1), a[2]);
    case SOCKCALL_RECVMSG:
        return sys_recvmsg(a0, p(1), a[2]);
    case SOCKCALL_ACCEPT4:
        return sys_accept4(a0, sa(1), ip(2), int(a[3]));
    case SOCKCALL_RECVMMSG:
        return sys_recvmmsg(a0, p(1), a[2], a[3], static_cast<timespec32_record __user*>(p(4)));
    case SOCKCALL_SENDMMSG:
        return sys_sendmmsg(a0, p(1), a[2], a[3]);
    }
    return -EINVAL;
}

}  // namespace varnu
