/* The numbers of the socket interface as user space sees them on 32-bit PowerPC: address
 * families, socket types and their flags, message flags, the socket level and its options,
 * and the records the options and the message calls exchange. Shared with usr/. */
#ifndef _UAPI_VARNU_SOCKET_H
#define _UAPI_VARNU_SOCKET_H

/* Address families (the table of families has 45 entries, 0 to 44). */
#define AF_UNSPEC 0
#define AF_UNIX 1
/* The IP families (2 and 10) come with their address records, in the kernel's socket.h. */
#define AF_NETLINK 16
#define AF_PACKET 17
#define AF_FAMILIES 45

/* Socket types: the low four bits of the type word; the two flags may ride along. */
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_PACKET 10
#define SOCK_TYPE_MASK 0xf
#define SOCK_CLOEXEC 0x80000
#define SOCK_NONBLOCK 0x800

/* Message flags. */
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_CTRUNC 0x8
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_ERRQUEUE 0x2000
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#define MSG_WAITFORONE 0x10000
#define MSG_BATCH 0x40000
#define MSG_ZEROCOPY 0x4000000
#define MSG_CMSG_CLOEXEC 0x40000000

/* shutdown's how. */
#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

/* The socket level and its options. */
#define SOL_SOCKET 1

#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_DONTROUTE 5
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_OOBINLINE 10
#define SO_SKIP_CHECKSUM 11
#define SO_QUEUE_PRIORITY 12
#define SO_LINGER 13
#define SO_BSDCOMPAT 14
#define SO_SHARE_PORT 15
#define SO_RCVLOWAT 16
#define SO_SNDLOWAT 17
#define SO_RCVTIMEO_OLD 18
#define SO_SNDTIMEO_OLD 19
#define SO_WANT_CREDENTIALS 20
#define SO_PEER_CREDENTIALS 21
#define SO_BIND_DEVICE 25
#define SO_ATTACH_CLASSIC_FILTER 26
#define SO_DETACH_PROGRAM 27
#define SO_PEER_ADDRESS 28
#define SO_RECV_STAMP_US 29
#define SO_ACCEPTCONN 30
#define SO_SNDBUF_PRIVILEGED 32
#define SO_RCVBUF_PRIVILEGED 33
#define SO_WANT_SECURITY_LABEL 34
#define SO_RECV_STAMP_NS 35
#define SO_PACKET_MARK 36
#define SO_STAMPING_FLAGS_OLD 37
#define SO_GET_PROTOCOL 38
#define SO_GET_FAMILY 39
#define SO_WANT_DROP_COUNT 40
#define SO_WANT_WIFI_STATUS 41
#define SO_PEEK_OFFSET 42
#define SO_SEND_NO_FCS 43
#define SO_LOCK_PROGRAM 44
#define SO_POLL_ERR_QUEUE 45
#define SO_BUSY_POLL_USECS 46
#define SO_PACING_RATE_LIMIT 47
#define SO_FILTER_EXTENSIONS 48
#define SO_RECV_CPU 49
#define SO_ATTACH_PROGRAM 50
#define SO_ATTACH_GROUP_CLASSIC_FILTER 51
#define SO_ATTACH_GROUP_PROGRAM 52
#define SO_CONNECTION_ADVICE 53
#define SO_MEMORY_INFO 55
#define SO_RECV_POLL_ID 56
#define SO_SOCKET_COOKIE 57
#define SO_PEER_GROUPS 59
#define SO_ZERO_COPY 60
#define SO_SEND_TIME 61
#define SO_BIND_DEVICE_INDEX 62
#define SO_RECV_STAMP_US64 63
#define SO_RECV_STAMP_NS64 64
#define SO_STAMPING_FLAGS_NEW 65
#define SO_RCVTIMEO_NEW 66
#define SO_SNDTIMEO_NEW 67
#define SO_DETACH_GROUP_PROGRAM 68

/* Multiplexed call numbers of the old interface (socketcall). */
#define SOCKCALL_SOCKET 1
#define SOCKCALL_BIND 2
#define SOCKCALL_CONNECT 3
#define SOCKCALL_LISTEN 4
#define SOCKCALL_ACCEPT 5
#define SOCKCALL_GETSOCKNAME 6
#define SOCKCALL_GETPEERNAME 7
#define SOCKCALL_SOCKETPAIR 8
#define SOCKCALL_SEND 9
#define SOCKCALL_RECV 10
#define SOCKCALL_SENDTO 11
#define SOCKCALL_RECVFROM 12
#define SOCKCALL_SHUTDOWN 13
#define SOCKCALL_SETSOCKOPT 14
#define SOCKCALL_GETSOCKOPT 15
#define SOCKCALL_SENDMSG 16
#define SOCKCALL_RECVMSG 17
#define SOCKCALL_ACCEPT4 18
#define SOCKCALL_RECVMMSG 19
#define SOCKCALL_SENDMMSG 20

/* The largest socket address. */
#define SOCKADDR_STORAGE_SIZE 128

/* Option values. */
struct sock_linger_value {
    int on;
    int seconds;
};

struct sock_time_old {
    int seconds;
    int microseconds;
};

struct sock_time_new {
    long long seconds;
    long long microseconds;
};

struct sock_peer_credentials {
    int pid;
    unsigned uid;
    unsigned gid;
};

struct sock_send_time {
    int clockid;
    unsigned flags; /* bit 0 deadline mode, bit 1 report errors */
};

/* The message header of sendmsg and recvmsg (28 bytes) and a multi-message entry (32). */
struct user_msg_header {
    void* name;
    int name_len;
    void* iov;
    unsigned iov_len;
    void* control;
    unsigned control_len;
    unsigned flags;
};

/* A control message in the control buffer: a 12-byte header (the length counts it) and the
 * data; each message starts at the previous one's length rounded up to 4. */
struct user_cmsg_header {
    unsigned len;
    int level;
    int type;
};

#define CMSG_ALIGN_TO 4
#define CMSG_HEADER_LEN 12
#define CMSG_SPACE_FOR(data_len) (CMSG_HEADER_LEN + (((data_len) + CMSG_ALIGN_TO - 1) & ~(CMSG_ALIGN_TO - 1)))
#define CMSG_LEN_FOR(data_len) (CMSG_HEADER_LEN + (data_len))

/* Socket-level control-message types beside the option numbers they share. */
#define SCM_RIGHTS 1
#define SCM_PEER_CREDENTIALS 2
#define SCM_MAX_FD 253

struct user_mmsg_header {
    struct user_msg_header hdr;
    unsigned len;
};

#endif
