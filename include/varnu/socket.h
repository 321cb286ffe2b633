// Socket addresses of the IPv4 and IPv6 families.
//
// The address records the network stack and the code printing an address share. Everything is
// in network byte order except the IPv6 scope id; this machine is big-endian, so network order
// is also the order the processor reads.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

struct timespec32_record;
struct timespec64_record;

namespace varnu {

using sa_family_t = u16;

constexpr sa_family_t AF_INET = 2;
constexpr sa_family_t AF_INET6 = 10;

struct sockaddr {
    sa_family_t sa_family;
    char sa_data[14];
};

struct in_addr {
    u32 s_addr;  // network order
};

struct sockaddr_in {
    sa_family_t sin_family;
    u16 sin_port;  // network order
    in_addr sin_addr;
    u8 sin_zero[8];
};

struct in6_addr {
    u8 s6_addr[16];
};

struct sockaddr_in6 {
    sa_family_t sin6_family;
    u16 sin6_port;      // network order
    u32 sin6_flowinfo;  // network order
    in6_addr sin6_addr;
    u32 sin6_scope_id;  // host order
};

static_assert(sizeof(sockaddr) == 16 && sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28);

// The socket system calls (net/socket_calls.cpp).
long sys_socketcall(int call, unsigned long __user* args);                                     // 102
long sys_socket(int family, int type, int protocol);                                           // 326
long sys_bind(int fd, sockaddr __user* addr, int addrlen);                                     // 327
long sys_connect(int fd, sockaddr __user* addr, int addrlen);                                  // 328
long sys_listen(int fd, int backlog);                                                          // 329
long sys_accept(int fd, sockaddr __user* addr, int __user* addrlen);                           // 330
long sys_getsockname(int fd, sockaddr __user* addr, int __user* addrlen);                      // 331
long sys_getpeername(int fd, sockaddr __user* addr, int __user* addrlen);                      // 332
long sys_socketpair(int family, int type, int protocol, int __user* usockvec);                 // 333
long sys_send(int fd, void __user* buf, size_t len, unsigned flags);                           // 334
long sys_sendto(int fd, void __user* buf, size_t len, unsigned flags, sockaddr __user* addr,
                int addrlen);                                                                  // 335
long sys_recv(int fd, void __user* buf, size_t len, unsigned flags);                           // 336
long sys_recvfrom(int fd, void __user* buf, size_t len, unsigned flags, sockaddr __user* addr,
                  int __user* addrlen);                                                        // 337
long sys_shutdown(int fd, int how);                                                            // 338
long sys_setsockopt(int fd, int level, int optname, char __user* optval, int optlen);          // 339
long sys_getsockopt(int fd, int level, int optname, char __user* optval, int __user* optlen);  // 340
long sys_sendmsg(int fd, void __user* msg, unsigned flags);                                    // 341
long sys_recvmsg(int fd, void __user* msg, unsigned flags);                                    // 342
long sys_recvmmsg(int fd, void __user* mmsg, unsigned vlen, unsigned flags,
                  timespec32_record __user* timeout);                                          // 343
long sys_accept4(int fd, sockaddr __user* addr, int __user* addrlen, int flags);               // 344
long sys_sendmmsg(int fd, void __user* mmsg, unsigned vlen, unsigned flags);                   // 349
long sys_recvmmsg_time64(int fd, void __user* mmsg, unsigned vlen, unsigned flags,
                         timespec64_record __user* timeout);                                   // 417

}  // namespace varnu
