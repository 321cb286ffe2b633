// Control messages of the socket level: the walk over a message's control buffer, the send
// cookie every family reads (mark, transmit-time requests, transmit time), the list of files
// passed in a rights message with the credentials beside it (the control cookie of one
// Unix-domain send or receive), and the receive side's writers (put_cmsg, installing passed
// files). net/core/scm.cpp.
#pragma once

#include <asm/image_layout.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

#include <uapi/varnu/socket.h>

namespace varnu {

struct filp;
struct msg_header;
struct pid;
struct skbuff;
struct sock;
struct socket;
struct user_record;

constexpr int SCM_FILES_MAX = SCM_MAX_FD;

struct passed_file_list {
    u16 count;
    u16 max;
    user_record* user;  // the sender's account, referenced
    filp* fp[SCM_FILES_MAX];
};
IMAGE_LAYOUT_ASSERT(sizeof(passed_file_list) == 1020);

struct scm_creds {
    int pid;
    kuid_t uid;
    kgid_t gid;
};

struct control_cookie {
    pid* pid_ref;  // the sender's process, referenced, or none
    passed_file_list* fp;
    scm_creds creds;
};

struct send_cookie {
    u64 transmit_time;
    u32 mark;
    u16 tsflags;
};

// The walk over a kernel copy of a control buffer. `first` gives the first well-placed
// header or none, `next` the one after `c` or none.
struct cmsg_walk {
    u8* base;
    size_t len;

    user_cmsg_header* first() const
    {
        return len >= sizeof(user_cmsg_header) ? reinterpret_cast<user_cmsg_header*>(base) : nullptr;
    }
    user_cmsg_header* next(const user_cmsg_header* c) const
    {
        size_t here = size_t(reinterpret_cast<const u8*>(c) - base);
        size_t at = here + ((size_t(c->len) + 3) & ~size_t(3));
        // A length that wraps the sum, or no room for another header, ends the walk.
        if (at <= here || at > len || len - at < sizeof(user_cmsg_header))
            return nullptr;
        return reinterpret_cast<user_cmsg_header*>(base + at);
    }
    // At least a header long and ending inside the buffer.
    bool well_formed(const user_cmsg_header* c) const
    {
        size_t at = size_t(reinterpret_cast<const u8*>(c) - base);
        return c->len >= sizeof(user_cmsg_header) && c->len <= len - at;
    }
    static u8* data(user_cmsg_header* c) { return reinterpret_cast<u8*>(c + 1); }
    static size_t data_len(const user_cmsg_header* c) { return c->len - sizeof(user_cmsg_header); }
};

// Send side.
[[nodiscard]] int sock_cmsg_send(sock* sk, msg_header* m, send_cookie* cookie);
[[nodiscard]] int __sock_cmsg_send(sock* sk, msg_header* m, user_cmsg_header* c, send_cookie* cookie);
// Adds the transmit stamps a send asks for (SO_TIMESTAMPING's hardware, software and scheduler
// bits) to a packet's or a cork's transmit flags. In line: most sends ask for none, and the
// call cost more than the test.
inline void __sock_tx_timestamp(u16 tsflags, u8* tx_flags)
{
    u8 flags = *tx_flags;
    if (tsflags & 0x1)
        flags |= 0x1;
    if (tsflags & 0x2)
        flags |= 0x2;
    if (tsflags & 0x100)
        flags |= 0x40;
    *tx_flags = flags;
}
[[nodiscard]] int __scm_send(socket* so, msg_header* m, control_cookie* cookie);
// Starts a cookie for one send (no pid, invalid ids; with `forcecreds` the caller's) and
// parses the message's control buffer into it: 0, or the error with the cookie emptied.
[[nodiscard]] int scm_send(socket* so, msg_header* m, control_cookie* cookie, bool forcecreds);
// The caller's thread-group pid (referenced) and current ids into the cookie.
void scm_set_current_creds(control_cookie* cookie);

// Receive side.
[[nodiscard]] int put_cmsg(msg_header* m, int level, int type, int len, const void* data);
void scm_detach_fds(msg_header* m, control_cookie* cookie);
[[nodiscard]] passed_file_list* scm_fp_dup(const passed_file_list* fpl);
void __scm_destroy(control_cookie* cookie);
// The receive timestamps a socket asked for, as control messages (a buffer without a time
// gets the current one); without a request the buffer's time becomes the socket's last.
void __sock_recv_timestamp(msg_header* m, sock* sk, skbuff* skb);
void sock_recv_timestamps(msg_header* m, sock* sk, skbuff* skb);
// The timestamps, the wireless acknowledgement status and the drop count recorded when the
// buffer was queued, as far as the socket asked for each.
void sock_recv_ts_and_drops(msg_header* m, sock* sk, skbuff* skb);
// Drops the pid reference and every passed file.
void scm_destroy(control_cookie* cookie);
// Delivers a receive's cookie as control messages: the credentials when the socket wants
// them, the passed files installed; without a control buffer MSG_CTRUNC when either was due.
// The cookie is emptied.
void scm_recv(socket* so, msg_header* m, control_cookie* cookie, unsigned flags);

}  // namespace varnu
