// Sockets as the file layer and the families see them: the `socket` record with its wait
// record, the family's operations table `socket_ops`, the family record `proto_family`, the
// kernel message record, and the calls of the socket layer (net/socket.cpp) that families and
// other subsystems use.
#pragma once

#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/inode.h>
#include <varnu/iov_iter.h>
#include <varnu/kernel.h>
#include <varnu/rcupdate.h>
#include <varnu/socket.h>
#include <varnu/types.h>
#include <varnu/wait.h>

#include <uapi/varnu/socket.h>

namespace varnu {

struct filp;
struct fasync_entry;
struct kiocb;
struct module;
struct mount_public;
struct file_operations;
struct net_namespace;
struct page;
struct pipe;
struct poll_table;
struct sock;
struct vm_area_struct;

constexpr int NPROTO = AF_FAMILIES;
constexpr int SOCK_MAX = SOCK_PACKET + 1;  // types are below this

// `socket::state`.
enum socket_state : s32 {
    SS_FREE = 0,
    SS_UNCONNECTED = 1,
    SS_CONNECTING = 2,
    SS_CONNECTED = 3,
    SS_DISCONNECTING = 4,
};

// `socket::flags` bits.
constexpr unsigned SOCKWQ_NOSPACE_BIT = 2;  // `socket::flags`: a sender found the buffer full
constexpr unsigned SOCK_PASSCRED_BIT = 3;
constexpr unsigned SOCK_PASSSEC_BIT = 4;
// `socket_wq::wq_flags` bits.
constexpr unsigned SOCKWQ_ASYNC_NOSPACE = 0;
constexpr unsigned SOCKWQ_ASYNC_WAITDATA = 1;

// `sock_wake_async`'s how.
enum sock_wake_how : int {
    SOCK_WAKE_IO = 0,
    SOCK_WAKE_WAITD = 1,
    SOCK_WAKE_SPACE = 2,
    SOCK_WAKE_URG = 3,
};

struct socket_wq {
    wait_queue_head wait;
    fasync_entry* fasync_list;
    unsigned long wq_flags;  // atomic bits SOCKWQ_ASYNC_*
    rcu_head rcu;
};

struct socket_ops;

struct socket {
    s32 state;
    s16 type;
    unsigned long flags;  // atomic bits
    filp* file;
    sock* sk;
    const socket_ops* ops;
    socket_wq wq;
};

// The unit the socket inode cache hands out: a socket and its inode, a fixed distance apart.
struct socket_alloc {
    socket so;
    inode vfs_inode;
};

inline socket* SOCKET_I(inode* in) { return &container_of(in, &socket_alloc::vfs_inode)->so; }
inline inode* SOCK_INODE(socket* s) { return &container_of(s, &socket_alloc::so)->vfs_inode; }

// The kernel's message record.
struct msg_header {
    void* msg_name;
    int msg_namelen;
    iov_iter msg_iter;
    void* msg_control;  // user pointer before the send core copies it, kernel pointer after
    size_t msg_controllen;
    unsigned msg_flags;
    bool msg_control_is_user;
    kiocb* msg_iocb;
};

struct socket_ops {
    int family;
    module* owner;
    int (*release)(socket* so);
    int (*bind)(socket* so, sockaddr* addr, int len);
    int (*connect)(socket* so, sockaddr* addr, int len, int flags);
    int (*socketpair)(socket* a, socket* b);
    int (*accept)(socket* so, socket* newsock, int flags, bool kern);
    int (*getname)(socket* so, sockaddr* addr, int peer);
    unsigned (*poll)(filp* file, socket* so, poll_table* wait);
    int (*ioctl)(socket* so, unsigned cmd, unsigned long arg);
    int (*gettstamp)(socket* so, void __user* userstamp, bool timeval, bool time32);
    int (*listen)(socket* so, int backlog);
    int (*shutdown)(socket* so, int how);
    int (*setsockopt)(socket* so, int level, int optname, char __user* optval, unsigned optlen);
    int (*getsockopt)(socket* so, int level, int optname, char __user* optval, int __user* optlen);
    int (*sendmsg)(socket* so, msg_header* m, size_t total_len);
    int (*recvmsg)(socket* so, msg_header* m, size_t total_len, int flags);
    int (*mmap)(filp* file, socket* so, vm_area_struct* vma);
    ssize_t (*sendpage)(socket* so, page* p, int offset, size_t size, int flags);
    ssize_t (*splice_read)(socket* so, s64* ppos, pipe* pipe, size_t len, unsigned flags);
    int (*set_peek_off)(sock* sk, int val);
    int (*peek_len)(socket* so);
    int (*read_sock)(sock* sk, void* desc, void* recv_actor);
    int (*sendpage_locked)(sock* sk, page* p, int offset, size_t size, int flags);
    int (*sendmsg_locked)(sock* sk, msg_header* m, size_t size);
    int (*set_rcvlowat)(sock* sk, int val);
};

struct proto_family {
    int family;
    int (*create)(net_namespace* net, socket* so, int protocol, int kern);
    module* owner;
};

// Lifetime (net/socket.cpp).
[[nodiscard]] socket* sock_alloc();
[[nodiscard]] int sock_create_lite(int family, int type, int protocol, socket** res);
[[nodiscard]] int __sock_create(net_namespace* net, int family, int type, int protocol, socket** res, int kern);
[[nodiscard]] int sock_create(int family, int type, int protocol, socket** res);
[[nodiscard]] int sock_create_kern(net_namespace* net, int family, int type, int protocol, socket** res);
void sock_release(socket* so);
[[nodiscard]] filp* sock_alloc_file(socket* so, int flags, const char* dname);
[[nodiscard]] socket* sock_from_file(filp* file, int* err);
[[nodiscard]] socket* sockfd_lookup(int fd, int* err);
extern const file_operations socket_file_ops;
// The socket file system: the inode cache, the file-system type and its internal mount.
[[nodiscard]] int sock_fs_init();
// Start-up: the network sysctl root, the buffer caches, the socket file system, then the
// netfilter core and the PTP classifier.
int socket_layer_start();
extern mount_public* sock_mnt;

// The family table.
[[nodiscard]] int sock_register(const proto_family* ops);
void sock_unregister(int family);
[[nodiscard]] bool sock_is_registered(int family);

// Kernel sockets.
[[nodiscard]] int kernel_bind(socket* so, sockaddr* addr, int addrlen);
[[nodiscard]] int kernel_listen(socket* so, int backlog);
[[nodiscard]] int kernel_accept(socket* so, socket** newsock, int flags);
[[nodiscard]] int kernel_connect(socket* so, sockaddr* addr, int addrlen, int flags);
[[nodiscard]] int kernel_getsockname(socket* so, sockaddr* addr);
[[nodiscard]] int kernel_getpeername(socket* so, sockaddr* addr);
[[nodiscard]] int kernel_sock_shutdown(socket* so, int how);
[[nodiscard]] int kernel_sendmsg(socket* so, msg_header* m, kernel_vec* vec, size_t num, size_t len);
[[nodiscard]] int kernel_sendmsg_locked(sock* sk, msg_header* m, kernel_vec* vec, size_t num, size_t len);
[[nodiscard]] int kernel_recvmsg(socket* so, msg_header* m, kernel_vec* vec, size_t num, size_t len, int flags);
// A message header in user space, sent or received as sendmsg and recvmsg do on a socket
// already looked up (net/socket_calls.cpp), for io_uring: a header with a control pointer or
// length is -EINVAL; otherwise bytes or a negative error.
[[nodiscard]] int sendmsg_on_socket(socket* so, ::user_msg_header __user* msg, unsigned flags);
[[nodiscard]] int recvmsg_on_socket(socket* so, ::user_msg_header __user* msg, unsigned flags);
[[nodiscard]] int kernel_setsockopt(socket* so, int level, int optname, char* optval, unsigned optlen);
[[nodiscard]] int kernel_getsockopt(socket* so, int level, int optname, char* optval, int* optlen);
[[nodiscard]] ssize_t kernel_sendpage(socket* so, page* p, int offset, size_t size, int flags);
[[nodiscard]] int kernel_sendpage_locked(sock* sk, page* p, int offset, size_t size, int flags);
[[nodiscard]] u32 kernel_sock_ip_overhead(sock* sk);
// In line: every send and receive call of every socket passes here. A send never answers
// with the queued-for-later code: no socket family here completes sends later.
constexpr int SOCK_SEND_QUEUED_NR = 529;
[[nodiscard]] inline int sock_sendmsg(socket* so, msg_header* m)
{
    int ret = so->ops->sendmsg(so, m, iov_iter_count(&m->msg_iter));
    BUG_ON(ret == -SOCK_SEND_QUEUED_NR);
    return ret;
}
[[nodiscard]] inline int sock_recvmsg(socket* so, msg_header* m, int flags)
{
    return so->ops->recvmsg(so, m, iov_iter_count(&m->msg_iter), flags);
}
int sock_wake_async(socket_wq* wq, int how, int band);

// Socket addresses between user space and the kernel (net/socket.cpp). kaddr is a buffer of
// SOCKADDR_STORAGE_SIZE bytes (a copy never goes past it: the lengths are bounded by it).
[[nodiscard]] int sockaddr_copy_in(void __user* uaddr, int ulen, void* kaddr);
[[nodiscard]] int sockaddr_copy_out(void* kaddr, int klen, void __user* uaddr, int __user* ulen);

// The per-namespace sockstat line "sockets: used %d".
struct seq_file;
int socket_seq_show(seq_file* seq, net_namespace* net);

// The bridge's handler of the device-less bridge ioctls (net/socket.cpp); null removes it.
using br_ioctl_fn = int (*)(net_namespace* net, unsigned cmd, void __user* uarg);
void brioctl_set(br_ioctl_fn hook);
// The frame-relay DLCI handler of SIOCADDDLCI and SIOCDELDLCI; null removes it.
void dlci_ioctl_set(int (*hook)(unsigned cmd, void __user* arg));

}  // namespace varnu
