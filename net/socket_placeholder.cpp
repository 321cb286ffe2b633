// PLACEHOLDER of the socket system calls until the socket layer is built, which replaces this
// file. No protocol family is registered yet, so every call answers as the real layer does
// with an empty family table and no socket files: creating a socket or a pair fails with
// EAFNOSUPPORT after the same argument checks (the C library's user and group lookups try a
// socket first and go on to the files on that answer, but fail on ENOSYS), and a call on a
// descriptor finds no socket behind it (EBADF, or ENOTSOCK for any other open file). The
// family's module is not requested: there is no module of one to load.
#include <varnu/socket.h>

#include <uapi/varnu/fcntl.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/time.h>
#include <varnu/time64.h>
#include <varnu/uaccess.h>
#include <varnu/uio.h>

namespace varnu {

namespace {

constexpr unsigned SOCK_TYPE_MASK = 0xf;
constexpr unsigned SOCK_FLAGS = O_CLOEXEC | O_NONBLOCK;
constexpr unsigned NR_PROTOCOL_FAMILIES = 45;
constexpr unsigned SOCK_TYPE_LAST = 10;

// The type word's flag bits, then the creation's checks of family and type: 0 would go on to
// the family's table slot, which is empty.
long socket_create_checks(int family, int type)
{
    if (unsigned(type) & ~(SOCK_TYPE_MASK | SOCK_FLAGS))
        return -EINVAL;
    if (unsigned(family) >= NR_PROTOCOL_FAMILIES)
        return -EAFNOSUPPORT;
    if ((unsigned(type) & SOCK_TYPE_MASK) > SOCK_TYPE_LAST)
        return -EINVAL;
    return 0;
}

// The light lookup of a socket descriptor: nothing open is a socket.
long socket_lookup(int fd)
{
    fd_ref f = fd_ref_from_word(__fdget(unsigned(fd)));
    if (!f.file)
        return -EBADF;
    fdput(f);
    return -ENOTSOCK;
}

// send and recv make the user buffer an iterator before the lookup.
long socket_buffer_lookup(int fd, unsigned rw, void __user* buf, size_t len)
{
    iovec iov;
    iov_iter iter;
    int err = import_single_range(int(rw), buf, len, &iov, &iter);
    if (err)
        return err;
    return socket_lookup(fd);
}

}  // namespace

long sys_socket(int family, int type, int protocol)
{
    long err = socket_create_checks(family, type);
    return err ? err : -EAFNOSUPPORT;
}

long sys_socketpair(int family, int type, int protocol, int __user* usockvec)
{
    if (unsigned(type) & ~(SOCK_TYPE_MASK | SOCK_FLAGS))
        return -EINVAL;
    const unsigned fd_flags = unsigned(type) & O_CLOEXEC;
    int fd1 = get_unused_fd_flags(fd_flags);
    if (fd1 < 0)
        return fd1;
    int fd2 = get_unused_fd_flags(fd_flags);
    if (fd2 < 0) {
        put_unused_fd(unsigned(fd1));
        return fd2;
    }
    // Both numbers reach the user before the sockets are made.
    long err = 0;
    if (put_user(fd1, &usockvec[0]) || put_user(fd2, &usockvec[1]))
        err = -EFAULT;
    if (!err)
        err = socket_create_checks(family, type);
    put_unused_fd(unsigned(fd2));
    put_unused_fd(unsigned(fd1));
    return err ? err : -EAFNOSUPPORT;
}

long sys_bind(int fd, sockaddr __user* addr, int addrlen) { return socket_lookup(fd); }
long sys_connect(int fd, sockaddr __user* addr, int addrlen) { return socket_lookup(fd); }
long sys_listen(int fd, int backlog) { return socket_lookup(fd); }
long sys_accept(int fd, sockaddr __user* addr, int __user* addrlen) { return socket_lookup(fd); }

long sys_accept4(int fd, sockaddr __user* addr, int __user* addrlen, int flags)
{
    if (unsigned(flags) & ~SOCK_FLAGS)
        return -EINVAL;
    return socket_lookup(fd);
}

long sys_getsockname(int fd, sockaddr __user* addr, int __user* addrlen) { return socket_lookup(fd); }
long sys_getpeername(int fd, sockaddr __user* addr, int __user* addrlen) { return socket_lookup(fd); }

long sys_send(int fd, void __user* buf, size_t len, unsigned flags)
{
    return socket_buffer_lookup(fd, unsigned(ITER_DIR_OUT), buf, len);
}

long sys_sendto(int fd, void __user* buf, size_t len, unsigned flags, sockaddr __user* addr, int addrlen)
{
    return socket_buffer_lookup(fd, unsigned(ITER_DIR_OUT), buf, len);
}

long sys_recv(int fd, void __user* buf, size_t len, unsigned flags)
{
    return socket_buffer_lookup(fd, unsigned(ITER_DIR_IN), buf, len);
}

long sys_recvfrom(int fd, void __user* buf, size_t len, unsigned flags, sockaddr __user* addr,
                  int __user* addrlen)
{
    return socket_buffer_lookup(fd, unsigned(ITER_DIR_IN), buf, len);
}

long sys_shutdown(int fd, int how) { return socket_lookup(fd); }

long sys_setsockopt(int fd, int level, int optname, char __user* optval, int optlen)
{
    if (optlen < 0)
        return -EINVAL;
    return socket_lookup(fd);
}

long sys_getsockopt(int fd, int level, int optname, char __user* optval, int __user* optlen)
{
    return socket_lookup(fd);
}

long sys_sendmsg(int fd, void __user* msg, unsigned flags) { return socket_lookup(fd); }
long sys_recvmsg(int fd, void __user* msg, unsigned flags) { return socket_lookup(fd); }
long sys_sendmmsg(int fd, void __user* mmsg, unsigned vlen, unsigned flags) { return socket_lookup(fd); }

namespace {

// recvmmsg reads and checks its time-out, in the call's layout, before the lookup.
template <typename R>
long recvmmsg_lookup(int fd, R __user* timeout, int (*get)(timespec64*, const R __user*))
{
    if (timeout) {
        timespec64 ts;
        if (get(&ts, timeout))
            return -EFAULT;
        if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC_PER_SEC)
            return -EINVAL;
    }
    return socket_lookup(fd);
}

}  // namespace

long sys_recvmmsg(int fd, void __user* mmsg, unsigned vlen, unsigned flags, timespec32_record __user* timeout)
{
    return recvmmsg_lookup(fd, timeout, get_old_timespec32);
}

long sys_recvmmsg_time64(int fd, void __user* mmsg, unsigned vlen, unsigned flags,
                         timespec64_record __user* timeout)
{
    return recvmmsg_lookup(fd, timeout, get_timespec64);
}

// The multiplexed call of the old interface: the bytes of argument words of each call.
long sys_socketcall(int call, unsigned long __user* args)
{
    static constexpr u8 arg_bytes[21] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16,
                                         24, 24, 8, 20, 20, 12, 12, 16, 20, 16};
    if (call < 1 || call > 20)
        return -EINVAL;
    unsigned long a[6] = {};
    if (user_copy_in(a, args, arg_bytes[call]))
        return -EFAULT;
    auto p = [&](int i) { return reinterpret_cast<void __user*>(a[i]); };
    const int fd = int(a[0]);
    switch (call) {
    case 1:
        return sys_socket(int(a[0]), int(a[1]), int(a[2]));
    case 8:
        return sys_socketpair(int(a[0]), int(a[1]), int(a[2]), static_cast<int __user*>(p(3)));
    case 9:
    case 11:
        return socket_buffer_lookup(fd, unsigned(ITER_DIR_OUT), p(1), a[2]);
    case 10:
    case 12:
        return socket_buffer_lookup(fd, unsigned(ITER_DIR_IN), p(1), a[2]);
    case 14:
        return sys_setsockopt(fd, int(a[1]), int(a[2]), static_cast<char __user*>(p(3)), int(a[4]));
    case 18:
        return sys_accept4(fd, static_cast<sockaddr __user*>(p(1)), static_cast<int __user*>(p(2)), int(a[3]));
    case 19:
        return sys_recvmmsg(fd, p(1), unsigned(a[2]), unsigned(a[3]), static_cast<timespec32_record __user*>(p(4)));
    default:
        return socket_lookup(fd);
    }
}

}  // namespace varnu
