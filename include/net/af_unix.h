// Unix-domain sockets: the socket record `unix_sock`, its shared name record, the per-buffer
// control block, the socket table, and what descriptor passing and the in-flight collector
// share with the family (net/unix/).
//
// Lock order: a socket's `iolock`, then `bindlock`, then `unix_table_lock`; two sockets'
// state locks are taken lower address first; `unix_gc_lock` comes after a state lock and
// before any receive queue's lock (the queue locks only disable interrupts here).
#pragma once

#include <net/scm.h>
#include <net/sock.h>
#include <varnu/atomic.h>
#include <varnu/dcache.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/net.h>
#include <varnu/refcount.h>
#include <varnu/spinlock.h>
#include <varnu/wait.h>

#include <uapi/varnu/un.h>

namespace varnu {

struct filp;
struct pid;
struct pipe;

constexpr int UNIX_HASH_SIZE = 256;
constexpr int UNIX_TABLE_SIZE = 2 * UNIX_HASH_SIZE;
constexpr unsigned UNIX_PATH_HASH = UNIX_HASH_SIZE;  // `hash` of a path-bound name
constexpr int UNIX_ADDR_MAX = int(sizeof(sockaddr_un));  // 110

struct unix_addr_record {
    refcount_t refcnt;
    int len;        // bytes of `name`, family included
    unsigned hash;  // below 256 for abstract names
    u8 name[];      // family, then the path with its NUL or the abstract name
};

inline bool unix_name_is_abstract(const unix_addr_record* a) { return a->hash < UNIX_HASH_SIZE; }

// `gc_state` bits.
constexpr u32 UNIX_GC_CANDIDATE = 0;
constexpr u32 UNIX_GC_MAYBE_CYCLE = 1;

struct unix_sock {
    sock sk;
    unix_addr_record* bound_name;  // release-published; read without `bindlock`
    path fs_path;
    mutex iolock;
    mutex bindlock;
    sock* peer_sk;
    list_head inflight_link;
    atomic_t inflight_refs;
    unsigned long gc_state;
    socket_wq peer_wq;
    wait_queue_entry peer_watch;
    sock* peer_watched;     // the peer `peer_watch` is queued on, or none
    spinlock state_lock;    // peer, state, shutdown bits and queue changed together
};

inline unix_sock* unix_sk(const sock* sk) { return reinterpret_cast<unix_sock*>(const_cast<sock*>(sk)); }
inline wait_queue_head* unix_peer_wait(sock* sk) { return &unix_sk(sk)->peer_wq.wait; }
inline sock* unix_peer(const sock* sk) { return unix_sk(sk)->peer_sk; }

// The control block of every buffer a Unix socket queues.
struct unix_skb_cb {
    pid* sender_pid;
    kuid_t sender_uid;
    kgid_t sender_gid;
    passed_file_list* passed_files;
    u32 consumed;  // stream buffers: bytes already read
};
inline unix_skb_cb* UNIXCB(skbuff* skb) { return reinterpret_cast<unix_skb_cb*>(skb->control); }
static_assert(sizeof(unix_skb_cb) <= sizeof(skbuff::control));
inline u32 unix_skb_unread(skbuff* skb) { return skb->len - UNIXCB(skb)->consumed; }

inline void unix_state_lock(sock* sk) { spin_lock(&unix_sk(sk)->state_lock); }
inline void unix_state_unlock(sock* sk) { spin_unlock(&unix_sk(sk)->state_lock); }
void unix_state_double_lock(sock* a, sock* b);
void unix_state_double_unlock(sock* a, sock* b);

// The socket table (net/unix/af_unix.cpp).
extern hlist_head unix_socket_table[UNIX_TABLE_SIZE];
extern spinlock unix_table_lock;
extern atomic_t unix_sock_count;
extern unsigned unix_autobind_next;

[[nodiscard]] sock* unix_peer_get(sock* sk);
[[nodiscard]] long unix_inq_len(sock* sk);
[[nodiscard]] long unix_outq_len(sock* sk);
[[nodiscard]] int unix_make_name(const sockaddr_un* sunaddr, int len, unsigned* hashp, char* kbuf);
[[nodiscard]] int af_unix_init();
// The socket-record count limit: twice the system's file maximum.
[[nodiscard]] bool unix_sock_count_ok();
// The send core both kinds of sender share: credentials into the buffer, files attached.
[[nodiscard]] int unix_scm_to_skb(control_cookie* cookie, skbuff* skb, bool send_fds);
// The sender's credentials into a buffer that has none, when either side asks for them.
void unix_maybe_add_creds(skbuff* skb, const sock* sk, const sock* other);
// The sender's name into a receive's name buffer (nothing for an unbound sender).
void unix_copy_addr(msg_header* m, sock* sk);

// Stream transfer (net/unix/stream.cpp).
int unix_stream_sendmsg(socket* so, msg_header* m, size_t len);
int unix_stream_recvmsg(socket* so, msg_header* m, size_t size, int flags);
// The same read into a pipe, non-blocking when the file or the splice flags say so.
ssize_t unix_stream_splice_read(socket* so, s64* ppos, pipe* p, size_t size, unsigned flags);
// Appends the page range to the peer's tail buffer when that carries the same credentials.
ssize_t unix_stream_sendpage(socket* so, page* p, int offset, size_t size, int flags);
// The wait for more stream data (iolock released by the caller).
long unix_stream_data_wait(sock* sk, long timeo, skbuff* last, u32 last_len);

// Passed files and the collector (net/unix/garbage.cpp).
extern spinlock unix_gc_lock;
extern list_head gc_inflight_list;
extern unsigned unix_tot_inflight;
constexpr unsigned UNIX_INFLIGHT_TRIGGER_GC = 16000;
[[nodiscard]] sock* unix_get_socket(filp* file);
void unix_file_in_flight(user_record* user, filp* fp);
void unix_file_out_of_flight(user_record* user, filp* fp);
[[nodiscard]] int unix_attach_fds(control_cookie* cookie, skbuff* skb);
void unix_detach_fds(control_cookie* cookie, skbuff* skb);
void unix_destruct_scm(skbuff* skb);
void unix_collect_cycles();
void unix_gc_throttle();

}  // namespace varnu
