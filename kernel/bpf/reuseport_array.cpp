// The reuseport socket array (map type 20): slots naming listening TCP or bound UDP sockets of
// port-reuse groups, from which a group's program picks the socket for a new connection or
// datagram. User space stores socket descriptors and reads back socket cookies.
//
// A socket sits in at most one slot of one map: its user-data pointer holds the address of
// that slot (the back-pointer), so that a socket leaving its group (on close, too) empties the
// slot. The map holds no reference on the sockets; they are freed through RCU, which is what
// lets a program's lookup read a slot without a lock.
//
// Lock order: the reuseport group lock, then one socket's callback lock (never two callback
// locks at once). Slots change under the group lock; back-pointers change only under the
// owning socket's callback lock.

#include "map_types.h"
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/socket.h>
#include <varnu/bpf.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kernel.h>
#include <varnu/net.h>
#include <varnu/rcupdate.h>
#include <varnu/socket.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

struct reuseport_array {
    bpf_map map;
    sock* ptrs[];  // max_entries slots; null when empty
};

reuseport_array* to_reuseport_array(bpf_map* map) { return container_of(map, &reuseport_array::map); }

u32 key_index(const void* key)
{
    u32 index;
    memcpy(&index, key, sizeof(index));
    return index;
}

bool sk_is_hashed(const sock* sk) { return !hlist_unlinked(&sk->sk_node); }

int reuseport_array_alloc_check(const ::bpf_attr* attr)
{
    u32 value_size = attr->map_create.value_size;
    if (value_size != sizeof(u32) && value_size != sizeof(u64))
        return -EINVAL;
    return array_map_alloc_check(attr);
}

bpf_map* reuseport_array_alloc(const ::bpf_attr* attr)
{
    const auto& a = attr->map_create;
    int numa_node = (a.map_flags & BPF_MAPF_NUMA_NODE) ? int(a.numa_node) : -1;
    if (!capable(CAP_SYS_ADMIN))
        return ERR_PTR<bpf_map>(-EPERM);
    u64 size = sizeof(reuseport_array) + u64(a.max_entries) * sizeof(sock*);
    bpf_map_charge mem{};
    int err = bpf_map_charge_memlock(&mem, size);
    if (err)
        return ERR_PTR<bpf_map>(err);
    auto* array = static_cast<reuseport_array*>(bpf_map_mem_alloc(size, numa_node));
    if (!array) {
        bpf_map_uncharge_memlock(&mem);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    bpf_map_fill_from_attr(&array->map, attr);
    bpf_map_charge_move(&array->map.memory, &mem);
    return &array->map;
}

// Empties a slot and the back-pointer of its socket, under that socket's callback lock. The
// socket may have left its slot meanwhile; then the pointer names something else and stays.
void clear_slot(sock* sk, sock** slot)
{
    spin_lock_bh(&sk->sk_callback_lock);
    if (sk->sk_user_data == slot) {
        WRITE_ONCE(sk->sk_user_data, static_cast<void*>(nullptr));
        WRITE_ONCE(*slot, static_cast<sock*>(nullptr));
    }
    spin_unlock_bh(&sk->sk_callback_lock);
}

void reuseport_array_free(bpf_map* map)
{
    reuseport_array* array = to_reuseport_array(map);
    // Programs that may still look slots up finish first.
    synchronize_rcu();
    // Sockets may leave their groups meanwhile (which empties their slots under their callback
    // locks): RCU keeps each socket readable while its slot is checked again under its lock.
    // The group lock is not needed: nothing can store into a dying map.
    rcu_read_lock();
    for (u32 i = 0; i < map->max_entries; i++) {
        sock* sk = READ_ONCE(array->ptrs[i]);
        if (sk)
            clear_slot(sk, &array->ptrs[i]);
    }
    rcu_read_unlock();
    bpf_map_mem_free(array);
}

void* reuseport_array_lookup_elem(bpf_map* map, const void* key)
{
    u32 index = key_index(key);
    if (index >= map->max_entries)
        return nullptr;
    return rcu_dereference(to_reuseport_array(map)->ptrs[index]);
}

int reuseport_array_delete_elem(bpf_map* map, const void* key)
{
    reuseport_array* array = to_reuseport_array(map);
    u32 index = key_index(key);
    if (index >= map->max_entries)
        return -E2BIG;
    if (!READ_ONCE(array->ptrs[index]))
        return -ENOENT;
    spin_lock_bh_guard group(&reuseport_group_lock);
    sock* sk = array->ptrs[index];
    if (!sk)
        return -ENOENT;
    spin_lock_bh(&sk->sk_callback_lock);
    WRITE_ONCE(sk->sk_user_data, static_cast<void*>(nullptr));
    WRITE_ONCE(array->ptrs[index], static_cast<sock*>(nullptr));
    spin_unlock_bh(&sk->sk_callback_lock);
    return 0;
}

// Whether `nsk` may go into a slot that now holds `osk` (or nothing) under `flags`.
int reuseport_array_update_check(const sock* nsk, const sock* osk, u64 flags)
{
    if (osk && flags == BPF_ELEM_NOEXIST)
        return -EEXIST;
    if (!osk && flags == BPF_ELEM_EXIST)
        return -ENOENT;
    if (nsk->sk_protocol != IPPROTO_UDP && nsk->sk_protocol != IPPROTO_TCP)
        return -ENOTSUPP;
    if (nsk->sk_family != AF_INET && nsk->sk_family != AF_INET6)
        return -ENOTSUPP;
    if (nsk->sk_type != SOCK_STREAM && nsk->sk_type != SOCK_DGRAM)
        return -ENOTSUPP;
    // Only a socket freed through RCU may be read by a lockless lookup; only a listening or
    // bound one in a group can ever be selected.
    if (!sock_flag(nsk, SOCK_RCU_FREE) || !sk_is_hashed(nsk) || !READ_ONCE(nsk->sk_reuseport_cb))
        return -EINVAL;
    if (READ_ONCE(nsk->sk_user_data))
        return -EBUSY;
    return 0;
}

}  // namespace

int reuseport_array_update_sock(bpf_map* map, const void* key, sock* nsk, u64 flags)
{
    reuseport_array* array = to_reuseport_array(map);
    u32 index = key_index(key);
    if (flags > BPF_ELEM_EXIST)  // also any bit of the high word
        return -EINVAL;
    if (index >= map->max_entries)
        return -E2BIG;

    // A first look without locks spares the group lock for the common refusals.
    int err = reuseport_array_update_check(nsk, READ_ONCE(array->ptrs[index]), flags);
    if (err)
        return err;

    spin_lock_bh(&reuseport_group_lock);
    spin_lock_bh(&nsk->sk_callback_lock);
    sock* osk = array->ptrs[index];
    err = reuseport_array_update_check(nsk, osk, flags);
    if (!err) {
        int id = __reuseport_get_id(nsk);
        if (id < 0)
            err = id;
    }
    if (err) {
        spin_unlock_bh(&nsk->sk_callback_lock);
        spin_unlock_bh(&reuseport_group_lock);
        return err;
    }
    WRITE_ONCE(nsk->sk_user_data, static_cast<void*>(&array->ptrs[index]));
    rcu_assign_pointer(array->ptrs[index], nsk);
    spin_unlock_bh(&nsk->sk_callback_lock);
    if (osk) {
        spin_lock_bh(&osk->sk_callback_lock);
        WRITE_ONCE(osk->sk_user_data, static_cast<void*>(nullptr));
        spin_unlock_bh(&osk->sk_callback_lock);
    }
    spin_unlock_bh(&reuseport_group_lock);
    return 0;
}

int reuseport_array_update_fd(bpf_map* map, const void* key, const void* value, u64 flags)
{
    int fd;
    if (map->value_size == sizeof(u64)) {
        u64 v;
        memcpy(&v, value, sizeof(v));
        if (v > u64(0x7fffffff))
            return -EINVAL;
        fd = int(v);
    } else {
        u32 v;
        memcpy(&v, value, sizeof(v));
        fd = int(v);
    }
    int err = 0;
    socket* so = sockfd_lookup(fd, &err);
    if (!so)
        return err;
    err = so->sk ? reuseport_array_update_sock(map, key, so->sk, flags) : -EINVAL;
    fput(so->file);
    return err;
}

int reuseport_array_lookup_cookie(bpf_map* map, const void* key, void* value)
{
    if (map->value_size != sizeof(u64))
        return -ENOSPC;
    u32 index = key_index(key);
    if (index >= map->max_entries)
        return -ENOENT;
    rcu_read_lock();
    sock* sk = rcu_dereference(to_reuseport_array(map)->ptrs[index]);
    u64 cookie = sk ? sock_cookie_assign(sk) : 0;
    rcu_read_unlock();
    if (!sk)
        return -ENOENT;
    memcpy(value, &cookie, sizeof(cookie));
    return 0;
}

void reuseport_array_detach_sock(sock* sk)
{
    spin_lock_bh(&sk->sk_callback_lock);
    auto** slot = static_cast<sock**>(sk->sk_user_data);
    if (slot) {
        WRITE_ONCE(sk->sk_user_data, static_cast<void*>(nullptr));
        WRITE_ONCE(*slot, static_cast<sock*>(nullptr));
    }
    spin_unlock_bh(&sk->sk_callback_lock);
}

const bpf_map_ops reuseport_array_ops = {
    .alloc_check = reuseport_array_alloc_check,
    .alloc = reuseport_array_alloc,
    .free = reuseport_array_free,
    .get_next_key = array_map_get_next_key,
    .lookup = reuseport_array_lookup_elem,
    .delete_elem = reuseport_array_delete_elem,
};

}  // namespace varnu
