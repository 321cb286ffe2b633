// The message helpers of message programs (type 16): a program that inspects what a sender
// hands to a socket may say how many bytes its verdict covers, gather more first, make a
// range of bytes readable in one piece, and insert or remove bytes. The message is a ring of
// scatter entries; each helper takes the entries in order into a flat list, changes that, and
// writes the list back from the ring's start. The program runs in atomic context, so new
// pages come from atomic allocations.
#include <net/sk_msg.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/string.h>

namespace varnu {

namespace {

u64 int_result(int v) { return u64(s64(v)); }
sk_msg* arg_msg(u64 v) { return reinterpret_cast<sk_msg*>(uintptr_t(v)); }

constexpr u32 SK_MSG_MAX_ENTRIES = SK_MSG_RING_SIZE - 1;

// The ring's entries in order, with their copy flags.
struct flat_msg {
    sk_msg_entry e[SK_MSG_MAX_ENTRIES];
    bool copy[SK_MSG_MAX_ENTRIES];
    u32 n;

    void load(const sk_msg* m)
    {
        n = 0;
        for (u32 i = m->start; i != m->end && n < SK_MSG_MAX_ENTRIES; i = sk_msg_next(i)) {
            e[n] = m->ring[i];
            copy[n++] = m->copy & (1u << i);
        }
    }
    void store(sk_msg* m) const
    {
        u32 i = m->start;
        m->copy = 0;
        for (u32 k = 0; k < n; k++, i = sk_msg_next(i)) {
            m->ring[i] = e[k];
            if (copy[k])
                m->copy |= 1u << i;
        }
        m->end = i;
    }
    // Opens a slot at k (n < SK_MSG_MAX_ENTRIES).
    void insert(u32 k, const sk_msg_entry& entry)
    {
        for (u32 j = n; j > k; j--) {
            e[j] = e[j - 1];
            copy[j] = copy[j - 1];
        }
        e[k] = entry;
        copy[k] = false;
        n++;
    }
    // Closes `count` slots from k.
    void erase(u32 k, u32 count)
    {
        for (u32 j = k; j + count < n; j++) {
            e[j] = e[j + count];
            copy[j] = copy[j + count];
        }
        n -= count;
    }
};

u8* entry_address(const sk_msg_entry& e) { return static_cast<u8*>(page_address(e.pg)) + e.offset; }

// A compound block of at least `bytes` bytes, or null. Sizes past the largest block fail as an
// allocation failure would, without asking.
page* alloc_room(u64 bytes)
{
    unsigned order = 0;
    while ((u64(PAGE_SIZE) << order) < bytes) {
        if (++order >= MAX_ORDER)
            return nullptr;
    }
    return alloc_pages(GFP_ATOMIC | __GFP_COMP, order);
}

// The program's view after the ring changed: the first entry.
void reset_data_pointers(sk_msg* m, const flat_msg& f)
{
    if (!f.n) {
        m->data = m->data_end = nullptr;
        return;
    }
    m->data = entry_address(f.e[0]);
    m->data_end = entry_address(f.e[0]) + f.e[0].length;
}

// The entry holding byte `at` (for `at` == size with `end_ok`, the last entry), and the bytes
// before it in *before; f.n when none does.
u32 entry_of(const flat_msg& f, u64 at, u64* before, bool end_ok)
{
    u64 off = 0;
    for (u32 k = 0; k < f.n; k++) {
        if (at < off + f.e[k].length || (end_ok && at == off + f.e[k].length)) {
            *before = off;
            return k;
        }
        off += f.e[k].length;
    }
    return f.n;
}

}  // namespace

void sk_msg_free(sk_msg* msg)
{
    for (u32 i = msg->start; i != msg->end; i = sk_msg_next(i))
        if (msg->ring[i].pg)
            put_page(msg->ring[i].pg);
    msg->start = msg->end = 0;
    msg->copy = 0;
    msg->size = 0;
    msg->data = msg->data_end = nullptr;
}

u64 bpf_msg_apply_bytes(u64 msg, u64 bytes, u64, u64, u64)
{
    arg_msg(msg)->apply_bytes = u32(bytes);
    return 0;
}

u64 bpf_msg_cork_bytes(u64 msg, u64 bytes, u64, u64, u64)
{
    arg_msg(msg)->cork_bytes = u32(bytes);
    return 0;
}

u64 bpf_msg_pull_data(u64 arg, u64 start, u64 end, u64 flags, u64)
{
    sk_msg* msg = arg_msg(arg);
    if (flags || start >= end)
        return int_result(-EINVAL);
    flat_msg f;
    f.load(msg);
    u64 first_off;
    const u32 first = entry_of(f, start, &first_off, false);
    if (first == f.n)
        return int_result(-EINVAL);
    if (!f.copy[first] && end <= first_off + f.e[first].length) {
        u8* base = entry_address(f.e[first]);
        msg->data = base + (start - first_off);
        msg->data_end = base + (end - first_off);
        return 0;
    }
    // The entries from `first` up to the one holding byte end - 1 go into one new block.
    u64 bytes = f.e[first].length;
    u32 last = first;
    while (first_off + bytes < end) {
        if (++last == f.n)
            return int_result(-EINVAL);
        bytes += f.e[last].length;
    }
    page* pg = alloc_room(bytes);
    if (!pg)
        return int_result(-ENOMEM);
    u8* to = static_cast<u8*>(page_address(pg));
    for (u32 k = first; k <= last; k++) {
        memcpy(to, entry_address(f.e[k]), f.e[k].length);
        to += f.e[k].length;
        put_page(f.e[k].pg);
    }
    f.e[first] = {pg, 0, u32(bytes)};
    f.copy[first] = false;
    f.erase(first + 1, last - first);
    f.store(msg);
    u8* base = static_cast<u8*>(page_address(pg));
    msg->data = base + (start - first_off);
    msg->data_end = base + (end - first_off);
    return 0;
}

u64 bpf_msg_push_data(u64 arg, u64 start, u64 len, u64 flags, u64)
{
    sk_msg* msg = arg_msg(arg);
    if (flags)
        return int_result(-EINVAL);
    flat_msg f;
    f.load(msg);
    u64 off;
    const u32 k = entry_of(f, start, &off, true);
    if (k == f.n)
        return int_result(-EINVAL);
    if (!len)
        return 0;
    if (u64(msg->size) + len > 0xffffffffu)
        return int_result(-EINVAL);
    sk_msg_entry& at = f.e[k];
    const u32 front = u32(start - off), back = at.length - front;
    const u32 free_slots = SK_MSG_MAX_ENTRIES - f.n;
    const bool split = front && back;
    if (free_slots < (split ? 2u : 1u)) {
        // No slot for the new bytes: the entry, with them in place, becomes one new block.
        page* pg = alloc_room(u64(at.length) + len);
        if (!pg)
            return int_result(-ENOMEM);
        u8* to = static_cast<u8*>(page_address(pg));
        memcpy(to, entry_address(at), front);
        memset(to + front, 0, len);
        memcpy(to + front + len, entry_address(at) + front, back);
        put_page(at.pg);
        at = {pg, 0, u32(at.length + len)};
        f.copy[k] = false;
    } else {
        page* pg = alloc_room(len);
        if (!pg)
            return int_result(-ENOMEM);
        memset(page_address(pg), 0, len);
        const sk_msg_entry zeros = {pg, 0, u32(len)};
        if (split) {
            // Front and back share the old page: each holds a reference.
            get_page(at.pg);
            const sk_msg_entry tail = {at.pg, at.offset + front, back};
            const bool was_copy = f.copy[k];
            at.length = front;
            f.insert(k + 1, zeros);
            f.insert(k + 2, tail);
            f.copy[k + 2] = was_copy;
        } else {
            f.insert(front ? k + 1 : k, zeros);
        }
    }
    msg->size += u32(len);
    f.store(msg);
    reset_data_pointers(msg, f);
    return 0;
}

u64 bpf_msg_pop_data(u64 arg, u64 start, u64 len, u64 flags, u64)
{
    sk_msg* msg = arg_msg(arg);
    if (flags || start + len >= msg->size || start >= msg->size || len >= msg->size)
        return int_result(-EINVAL);
    if (!len)
        return 0;
    flat_msg f;
    f.load(msg);
    u64 off;
    u32 k = entry_of(f, start, &off, false);
    if (k == f.n)
        return int_result(-EINVAL);
    sk_msg_entry& at = f.e[k];
    const u32 front = u32(start - off);
    if (front && start + len < off + at.length) {
        // The bytes lie inside one entry, with some kept on both sides: split it.
        const u32 back = u32(off + at.length - start - len);
        if (f.n < SK_MSG_MAX_ENTRIES) {
            get_page(at.pg);
            const sk_msg_entry tail = {at.pg, u32(at.offset + front + len), back};
            at.length = front;
            f.insert(k + 1, tail);
            f.copy[k + 1] = f.copy[k];
        } else {
            page* pg = alloc_room(u64(front) + back);
            if (!pg)
                return int_result(-ENOMEM);
            u8* to = static_cast<u8*>(page_address(pg));
            memcpy(to, entry_address(at), front);
            memcpy(to + front, entry_address(at) + front + len, back);
            put_page(at.pg);
            at = {pg, 0, front + back};
            f.copy[k] = false;
        }
    } else {
        u64 rem = len;
        if (front) {
            // The entry's tail goes; the rest comes off the following entries.
            rem -= at.length - front;
            at.length = front;
            k++;
        }
        u32 gone = 0;
        while (rem) {
            sk_msg_entry& e = f.e[k + gone];
            if (e.length <= rem) {
                rem -= e.length;
                put_page(e.pg);
                gone++;
            } else {
                e.offset += u32(rem);
                e.length -= u32(rem);
                rem = 0;
            }
        }
        f.erase(k, gone);
    }
    msg->size -= u32(len);
    f.store(msg);
    reset_data_pointers(msg, f);
    return 0;
}

const bpf_func_proto bpf_msg_apply_bytes_proto = {bpf_msg_apply_bytes, false, RET_INT,
                                                  {ARG_CTX, ARG_ANY, ARG_NONE, ARG_NONE, ARG_NONE}};
const bpf_func_proto bpf_msg_cork_bytes_proto = {bpf_msg_cork_bytes, false, RET_INT,
                                                 {ARG_CTX, ARG_ANY, ARG_NONE, ARG_NONE, ARG_NONE}};
const bpf_func_proto bpf_msg_pull_data_proto = {bpf_msg_pull_data, false, RET_INT,
                                                {ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY, ARG_NONE}};
const bpf_func_proto bpf_msg_push_data_proto = {bpf_msg_push_data, false, RET_INT,
                                                {ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY, ARG_NONE}};
const bpf_func_proto bpf_msg_pop_data_proto = {bpf_msg_pop_data, false, RET_INT,
                                               {ARG_CTX, ARG_ANY, ARG_ANY, ARG_ANY, ARG_NONE}};

}  // namespace varnu
