// A socket message as message programs (type 16) see it (net/core/filter_msg.cpp): the bytes
// a sender hands to a socket, held in a ring of scatter entries (a page, an offset and a
// length each) from `start` up to, not including, `end`; the program's data pointers cover
// part of one entry. The message helpers change the ring and the pointers; the apply and
// cork byte counts tell the sender how many bytes the verdict covers and how many to gather
// before running the program again.
#pragma once

#include <varnu/bpf.h>
#include <varnu/types.h>

namespace varnu {

struct page;
struct sock;

// Entries in the ring. One is always left free, so a ring with start == end is empty and one
// holds at most SK_MSG_RING_SIZE - 1 entries.
constexpr u32 SK_MSG_RING_SIZE = 18;

struct sk_msg_entry {
    page* pg;  // counted
    u32 offset;
    u32 length;
};

struct sk_msg {
    void* data;  // the bytes a program may read, within one entry
    void* data_end;
    sock* sk;
    u32 size;  // bytes in the whole ring
    u32 apply_bytes;
    u32 cork_bytes;
    u32 start;  // first entry
    u32 end;  // one past the last
    u32 copy;  // bit i: entry i holds the sender's own page, which a program may not write
    sk_msg_entry ring[SK_MSG_RING_SIZE];
};

// The index after (and before) `i` in the ring.
constexpr u32 sk_msg_next(u32 i) { return i + 1 == SK_MSG_RING_SIZE ? 0 : i + 1; }
constexpr u32 sk_msg_prev(u32 i) { return i == 0 ? SK_MSG_RING_SIZE - 1 : i - 1; }
// Entries in use.
constexpr u32 sk_msg_entries(const sk_msg* m)
{
    return m->end >= m->start ? m->end - m->start : m->end + SK_MSG_RING_SIZE - m->start;
}

// The message helpers (message, then their arguments): 0 or a negative error.
u64 bpf_msg_apply_bytes(u64 msg, u64 bytes, u64, u64, u64);
u64 bpf_msg_cork_bytes(u64 msg, u64 bytes, u64, u64, u64);
// Makes bytes [start, end) readable at data..data_end, copying entries into one new page when
// they are spread or marked as copies: -EINVAL (flags, an empty range, a range past the
// message), -ENOMEM.
u64 bpf_msg_pull_data(u64 msg, u64 start, u64 end, u64 flags, u64);
// Inserts `len` zero bytes at `start` (at most the message size): -EINVAL, -ENOMEM.
u64 bpf_msg_push_data(u64 msg, u64 start, u64 len, u64 flags, u64);
// Removes `len` bytes at `start`; start + len must stay below the size: -EINVAL, -ENOMEM.
u64 bpf_msg_pop_data(u64 msg, u64 start, u64 len, u64 flags, u64);

extern const bpf_func_proto bpf_msg_apply_bytes_proto;
extern const bpf_func_proto bpf_msg_cork_bytes_proto;
extern const bpf_func_proto bpf_msg_pull_data_proto;
extern const bpf_func_proto bpf_msg_push_data_proto;
extern const bpf_func_proto bpf_msg_pop_data_proto;

// Drops every entry's page and empties the ring.
void sk_msg_free(sk_msg* msg);

}  // namespace varnu
