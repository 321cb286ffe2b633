// Keys: allocation with quota accounting, serial numbers, instantiation and rejection,
// create-or-update, update, revocation, invalidation, expiry, the owners' quota records and
// the type registry.
//
// A key is born uninstantiated (state 0) with one reference and a serial number. Only an
// uninstantiated key becomes positive or negative, under the construction mutex, so
// instantiation and rejection never interleave on one key. The last key_put only wakes the
// collector (gc.cpp), which unlinks the key from the serial tree and frees it.
#include "internal.h"

#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/wait_bit.h>
#include <net/net_namespace.h>
#include <varnu/nsproxy.h>

namespace varnu {

kmem_cache* key_jar;
rb_root key_serial_tree;
rb_root key_user_tree;
DEFINE_MUTEX(key_build_mutex);

// uid 0's record: never freed. Its counts start as the boot leaves them.
key_user_quota key_root_user = {
    .node = {},
    .cons_lock = __MUTEX_INITIALIZER(key_root_user.cons_lock),
    .usage = ATOMIC_INIT(3),
    .nkeys = ATOMIC_INIT(2),
    .nikeys = ATOMIC_INIT(2),
    .uid = GLOBAL_ROOT_UID,
    .qnkeys = 0,
    .qnbytes = 0,
};

// The type of keys whose own type was unregistered: it does nothing.
key_type dead_key_type = {
    .name = ".dead",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = nullptr,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = nullptr,
    .destroy = nullptr,
    .describe = nullptr,
    .read = nullptr,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .link = {},
};

// The domain of every key whose type does not live in a network namespace's domain.
key_domain_tag key_default_domain_tag = {.rcu = {}, .usage = ATOMIC_INIT(1), .removed = false};

unsigned key_setting_maxkeys = 200;
unsigned key_setting_maxbytes = 20000;
unsigned key_setting_root_maxkeys = 1000000;
unsigned key_setting_root_maxbytes = 25000000;

namespace {

DECLARE_RWSEM(type_registry_sem);
constinit list_head type_registry = list_head_init(type_registry);

constexpr u64 KEY_HASH_MULT = 9207;

// x folded with y: both halves of x multiplied by y and added back together.
u64 key_hash_fold(u64 x, u64 y)
{
    u64 lo = u64(u32(x)) * y;
    u64 hi = (x >> 32) * y;
    return lo + (u64(u32(hi)) << 32) + (hi >> 32);
}

}  // namespace

s64 key_now() { return ktime_get_real_seconds(); }

// ---- index keys ----

void key_index_key_prepare(key_index* ik)
{
    size_t len = ik->desc_len();
    const auto* d = reinterpret_cast<const u8*>(ik->description);
    u32 prefix = 0;
    if (len >= 1)
        prefix |= u32(d[0]) << 24;
    if (len >= 2)
        prefix |= u32(d[1]) << 16;
    ik->len_desc = prefix | u32(len);

    if (!ik->domain_tag) {
        // A type that lives in a network namespace takes the caller's namespace's domain.
        if (ik->type->flags & KEY_TYPE_NET_DOMAIN)
            ik->domain_tag = current->nsproxy->net_ns->key_domain;
        else
            ik->domain_tag = &key_default_domain_tag;
    }

    u64 acc = u64(reinterpret_cast<uintptr_t>(ik->type)) * (u64(len) + 13);
    acc = key_hash_fold(acc, KEY_HASH_MULT);
    acc = key_hash_fold(acc, reinterpret_cast<uintptr_t>(ik->domain_tag));
    acc = key_hash_fold(acc, KEY_HASH_MULT);
    for (size_t at = 0; at < len; at += 4) {
        u32 piece = 0;
        for (size_t i = 0; i < 4; i++)
            piece = (piece << 8) | (at + i < len ? d[at + i] : 0);
        acc = key_hash_fold(acc, piece);
        acc = key_hash_fold(acc, KEY_HASH_MULT);
    }
    u32 hash = u32(acc) ^ u32(acc >> 32);

    // Keyrings always get a zero low nibble and other keys never do, so that all keyrings
    // of an array sit in the branch for nibble 0, where a nested search looks for them.
    if (ik->type != &key_type_keyring) {
        if ((hash & 0xf) == 0)
            hash |= (hash >> 28) | 1;
    } else if (hash & 0xf) {
        hash = (hash + (hash << 4)) & ~u32(0xf);
    }
    ik->hash = hash;
}

void key_index_set(key_index* ik, key_type* type, const char* description, size_t desc_len)
{
    ik->type = type;
    ik->description = description;
    ik->len_desc = u32(desc_len) & 0xffff;
    key_index_key_prepare(ik);
}

bool key_index_equal(const key_index* a, const key_index* b)
{
    return a->type == b->type && a->domain_tag == b->domain_tag && a->len_desc == b->len_desc &&
           memcmp(a->description, b->description, a->desc_len()) == 0;
}

// ---- owners' quota records ----

key_user_quota* key_user_get(kuid_t uid)
{
    key_user_quota* candidate = nullptr;
    for (;;) {
        rb_node** p = &key_user_tree.node;
        rb_node* parent = nullptr;
        while (*p) {
            parent = *p;
            key_user_quota* u = rb_entry(parent, &key_user_quota::node);
            if (uid.val < u->uid.val) {
                p = &parent->rb_left;
            } else if (uid.val > u->uid.val) {
                p = &parent->rb_right;
            } else {
                atomic_inc(&u->usage);
                kfree(candidate);
                return u;
            }
        }
        if (candidate) {
            rb_link_node(&candidate->node, parent, p);
            rb_insert_color(&candidate->node, &key_user_tree);
            return candidate;
        }
        // The allocation may sleep: look again afterwards, someone may have made it meanwhile.
        candidate = static_cast<key_user_quota*>(kzalloc(sizeof(key_user_quota), GFP_KERNEL));
        if (!candidate)
            return nullptr;
        mutex_init(&candidate->cons_lock);
        atomic_set(&candidate->usage, 1);
        candidate->uid = uid;
    }
}

void key_user_release(key_user_quota* user)
{
    if (atomic_dec_and_test(&user->usage)) {
        rb_erase(&user->node, &key_user_tree);
        kfree(user);
    }
}

// ---- serial numbers ----

namespace {

// Inserts the key under a fresh serial: a random one, moved upward past numbers in use.
void assign_serial(key* k)
{
    s32 serial;
    do {
        get_random_bytes(&serial, sizeof(serial));
        serial >>= 1;
    } while (serial < 3);

    for (;;) {
        rb_node** p = &key_serial_tree.node;
        rb_node* parent = nullptr;
        key* taken = nullptr;
        while (*p) {
            parent = *p;
            key* x = rb_entry(parent, &key::serial_node);
            if (serial < x->serial) {
                p = &parent->rb_left;
            } else if (serial > x->serial) {
                p = &parent->rb_right;
            } else {
                taken = x;
                break;
            }
        }
        if (!taken) {
            k->serial = serial;
            rb_link_node(&k->serial_node, parent, p);
            rb_insert_color(&k->serial_node, &key_serial_tree);
            return;
        }
        // Taken: try the next number, skipping the run of numbers in use after it.
        for (;;) {
            serial = s32(u32(serial) + 1);
            if (serial < 3)
                serial = 3;
            rb_node* next = rb_next(&taken->serial_node);
            if (!next)
                break;
            taken = rb_entry(next, &key::serial_node);
            if (taken->serial > serial)
                break;
        }
    }
}

}  // namespace

key* key_find_by_serial(key_number_t serial)
{
    rb_node* n = key_serial_tree.node;
    while (n) {
        key* k = rb_entry(n, &key::serial_node);
        if (serial < k->serial) {
            n = n->rb_left;
        } else if (serial > k->serial) {
            n = n->rb_right;
        } else {
            // A key whose last reference went is only waiting for the collector.
            if (!atomic_inc_not_zero(&k->usage))
                return ERR_PTR<key>(-ENOKEY);
            return k;
        }
    }
    return ERR_PTR<key>(-ENOKEY);
}

// ---- allocation ----

key* key_alloc(key_type* type, const char* description, kuid_t uid, kgid_t gid, const cred* creds,
               key_mask_t perm, unsigned flags, keyring_restriction* restrict_link)
{
    if (!description || !*description)
        return ERR_PTR<key>(-EINVAL);
    if (type->vet_description) {
        if (int ret = type->vet_description(description); ret < 0)
            return ERR_PTR<key>(ret);
    }

    size_t desclen = strlen(description);
    size_t quotalen = desclen + 1 + type->def_datalen;

    key_user_quota* user = key_user_get(uid);
    if (!user)
        return ERR_PTR<key>(-ENOMEM);

    if (!(flags & KEY_ALLOC_UNCHARGED)) {
        unsigned maxkeys = key_limit_keys(uid);
        unsigned maxbytes = key_limit_bytes(uid);
        if (!(flags & KEY_ALLOC_MAY_EXCEED)) {
            if (unsigned(user->qnkeys) + 1 > maxkeys || user->qnbytes + quotalen > maxbytes ||
                user->qnbytes + quotalen < user->qnbytes) {
                key_user_release(user);
                return ERR_PTR<key>(-EDQUOT);
            }
        }
        user->qnkeys++;
        user->qnbytes += unsigned(quotalen);
    }

    auto undo_charge = [&] {
        if (!(flags & KEY_ALLOC_UNCHARGED)) {
            user->qnkeys--;
            user->qnbytes -= unsigned(quotalen);
        }
        key_user_release(user);
    };

    key* k = static_cast<key*>(kmem_cache_zalloc(key_jar, GFP_KERNEL));
    if (!k) {
        undo_charge();
        return ERR_PTR<key>(-ENOMEM);
    }
    char* desc = static_cast<char*>(kmemdup(description, desclen + 1, GFP_KERNEL));
    if (!desc) {
        kmem_cache_free(key_jar, k);
        undo_charge();
        return ERR_PTR<key>(-ENOMEM);
    }

    k->index_key.type = type;
    k->index_key.description = desc;
    k->index_key.len_desc = u32(desclen) & 0xffff;
    key_index_key_prepare(&k->index_key);
    atomic_set(&k->usage, 1);
    init_rwsem(&k->sem);
    k->user = user;
    k->quotalen = u16(quotalen);
    k->datalen = u16(type->def_datalen);
    k->uid = uid;
    k->gid = gid;
    k->perm = perm;
    k->restrict_link = restrict_link;
    k->last_used_at = key_now();
    if (!(flags & KEY_ALLOC_UNCHARGED))
        k->flags |= 1ul << KEY_IS_CHARGED;
    if (flags & KEY_ALLOC_MARK_BUILT_IN)
        k->flags |= 1ul << KEY_IS_BUILT_IN;
    if (flags & KEY_ALLOC_USER_KEYRING)
        k->flags |= 1ul << KEY_IS_USER_KEYRING;
    if (flags & KEY_ALLOC_SET_KEPT)
        k->flags |= 1ul << KEY_IS_KEPT;
    key_tag_get(k->index_key.domain_tag);
    atomic_inc(&user->nkeys);
    (void)creds;  // no security module keeps state of its own for keys

    assign_serial(k);
    return k;
}
EXPORT_SYMBOL(key_alloc);

int key_payload_reserve(key* k, size_t datalen)
{
    int delta = int(datalen) - int(k->datalen);
    if (delta != 0 && key_flag(k, KEY_IS_CHARGED)) {
        key_user_quota* user = k->user;
        unsigned limit = key_limit_bytes(user->uid);
        if (delta > 0 && (user->qnbytes + unsigned(delta) > limit ||
                          user->qnbytes + unsigned(delta) < user->qnbytes))
            return -EDQUOT;
        user->qnbytes += unsigned(delta);
        k->quotalen = u16(k->quotalen + delta);
    }
    k->datalen = u16(datalen);
    return 0;
}
EXPORT_SYMBOL(key_payload_reserve);

// ---- instantiation and rejection ----

int key_instantiate_core(key* k, key_prep_payload* prep, key* keyring, key* auth_key, assoc_edit** edit)
{
    int ret = -EBUSY;
    bool awaken = false;
    {
        mutex_guard g(&key_build_mutex);
        if (key_read_state(k) == 0) {
            ret = k->type()->instantiate(k, prep);
            if (ret == 0) {
                atomic_inc(&k->user->nikeys);
                key_set_state(k, 1);
                awaken = test_and_clear_bit(KEY_IS_CONSTRUCTING, &k->flags);
                if (keyring) {
                    if (key_flag(keyring, KEY_IS_KEPT))
                        set_bit(KEY_IS_KEPT, &k->flags);
                    link_step_commit(keyring, edit, k);
                }
                if (auth_key && !key_flag(auth_key, KEY_IS_INVALIDATED))
                    key_invalidate_core(auth_key);
                if (prep->expiry != KEY_EXPIRY_UNSET) {
                    k->expiry = prep->expiry;
                    key_gc_arm(prep->expiry + key_setting_gc_delay);
                }
            }
        }
    }
    if (awaken)
        wake_up_bit(&k->flags, KEY_IS_CONSTRUCTING);
    return ret;
}

namespace {

void key_prep_init(key_prep_payload* prep, const key_type* type, const void* data, size_t datalen)
{
    memset(prep, 0, sizeof(*prep));
    prep->data = data;
    prep->datalen = datalen;
    prep->quotalen = type->def_datalen;
    prep->expiry = KEY_EXPIRY_UNSET;
}

void key_prep_free(key_prep_payload* prep, const key_type* type)
{
    if (type->free_preparse)
        type->free_preparse(prep);
    kfree(prep->description);
    prep->description = nullptr;
}

}  // namespace

int key_instantiate_and_link(key* k, const void* data, size_t datalen, key* keyring, key* auth_key)
{
    key_type* type = k->type();
    key_prep_payload prep;
    key_prep_init(&prep, type, data, datalen);
    int ret = 0;
    if (type->preparse)
        ret = type->preparse(&prep);
    if (ret < 0) {
        key_prep_free(&prep, type);
        return ret;
    }

    if (keyring) {
        ret = link_step_lock(keyring, &k->index_key);
        if (ret == 0) {
            assoc_edit* edit = nullptr;
            ret = link_step_begin(keyring, &k->index_key, &edit);
            if (ret == 0) {
                keyring_restriction* r = keyring->restrict_link;
                if (r && r->check)
                    ret = r->check(keyring, type, &prep.payload, r->restrict_key);
                if (ret == 0)
                    ret = key_instantiate_core(k, &prep, keyring, auth_key, &edit);
            }
            link_step_end(keyring, &k->index_key, edit);
        }
    } else {
        ret = key_instantiate_core(k, &prep, nullptr, auth_key, nullptr);
    }
    key_prep_free(&prep, type);
    return ret;
}
EXPORT_SYMBOL(key_instantiate_and_link);

int key_reject_and_link(key* k, unsigned timeout, unsigned error, key* keyring, key* auth_key)
{
    if (keyring && keyring->restrict_link)
        return -EPERM;

    int link_ret = 0;
    bool locked = false;
    assoc_edit* edit = nullptr;
    if (keyring) {
        link_ret = link_step_lock(keyring, &k->index_key);
        if (link_ret == 0) {
            locked = true;
            link_ret = link_step_begin(keyring, &k->index_key, &edit);
        }
    }

    int ret = -EBUSY;
    bool awaken = false;
    {
        mutex_guard g(&key_build_mutex);
        if (key_read_state(k) == 0) {
            atomic_inc(&k->user->nikeys);
            // A rejected key is negative whatever it was given: no error reads as error 1.
            key_set_state(k, s16(int(error) > 0 ? -int(error) : -1));
            k->expiry = key_now() + timeout;
            key_gc_arm(k->expiry + key_setting_gc_delay);
            awaken = test_and_clear_bit(KEY_IS_CONSTRUCTING, &k->flags);
            ret = 0;
            if (keyring && link_ret == 0)
                link_step_commit(keyring, &edit, k);
            if (auth_key && !key_flag(auth_key, KEY_IS_INVALIDATED))
                key_invalidate_core(auth_key);
        }
    }
    if (locked)
        link_step_end(keyring, &k->index_key, edit);
    if (awaken)
        wake_up_bit(&k->flags, KEY_IS_CONSTRUCTING);
    return ret == 0 ? link_ret : ret;
}
EXPORT_SYMBOL(key_reject_and_link);

int generic_key_instantiate(key* k, key_prep_payload* prep)
{
    int ret = key_payload_reserve(k, prep->quotalen);
    if (ret == 0) {
        rcu_assign_pointer(k->payload.data[0], prep->payload.data[0]);
        for (int i = 1; i < 4; i++)
            k->payload.data[i] = prep->payload.data[i];
        for (void*& w : prep->payload.data)
            w = nullptr;
    }
    return ret;
}
EXPORT_SYMBOL(generic_key_instantiate);

// ---- create or update ----

key_handle* key_create_or_update(key_handle* keyring_h, const char* type_name, const char* description,
                                 const void* payload, size_t plen, key_mask_t perm, unsigned flags)
{
    key_type* type = key_type_find(type_name);
    if (IS_ERR(type))
        return ERR_PTR<key_handle>(-ENODEV);

    key_handle* result = ERR_PTR<key_handle>(-EINVAL);
    key* keyring = key_handle_key(keyring_h);
    key_prep_payload prep;
    key_prep_init(&prep, type, payload, plen);
    key_index index_key = {};
    assoc_edit* edit = nullptr;
    const cred* creds = current_cred();
    bool locked = false;
    int ret;

    if (!type->instantiate || (!description && !type->preparse))
        goto out_type;
    if (keyring->type() != &key_type_keyring) {
        result = ERR_PTR<key_handle>(-ENOTDIR);
        goto out_type;
    }

    if (type->preparse) {
        ret = type->preparse(&prep);
        if (ret < 0) {
            result = ERR_PTR<key_handle>(ret);
            goto out_prep;
        }
    }
    if (!description)
        description = prep.description;
    if (!description)
        goto out_prep;

    index_key.domain_tag = nullptr;
    key_index_set(&index_key, type, description, strlen(description));

    ret = link_step_lock(keyring, &index_key);
    if (ret < 0) {
        result = ERR_PTR<key_handle>(ret);
        goto out_prep;
    }
    locked = true;
    ret = link_step_begin(keyring, &index_key, &edit);
    if (ret < 0) {
        result = ERR_PTR<key_handle>(ret);
        goto out_link;
    }

    if (!(flags & KEY_ALLOC_SKIP_RESTRICTION)) {
        keyring_restriction* r = keyring->restrict_link;
        if (r && r->check) {
            ret = r->check(keyring, type, &prep.payload, r->restrict_key);
            if (ret < 0) {
                result = ERR_PTR<key_handle>(ret);
                goto out_link;
            }
        }
    }
    ret = key_task_permission(keyring_h, creds, KEY_PERM_WRITE);
    if (ret < 0) {
        result = ERR_PTR<key_handle>(ret);
        goto out_link;
    }

    if (type->update) {
        key_handle* found = keyring_lookup_exact(keyring_h, &index_key);
        if (found) {
            // An update of the key already there; the link is not needed.
            link_step_end(keyring, &index_key, edit);
            locked = false;
            key* k = key_handle_key(found);
            ret = 0;
            if (key_flag(k, KEY_IS_CONSTRUCTING)) {
                ret = wait_on_bit(&k->flags, KEY_IS_CONSTRUCTING, TASK_INTERRUPTIBLE);
                if (ret)
                    ret = -ERESTARTSYS;
            }
            if (ret == 0)
                ret = key_task_permission(found, creds, KEY_PERM_WRITE);
            if (ret == 0) {
                rwsem_write_guard g(&k->sem);
                ret = type->update(k, &prep);
                if (ret == 0)
                    key_set_state(k, 1);
            }
            if (ret < 0) {
                key_handle_put(found);
                result = ERR_PTR<key_handle>(ret);
            } else {
                result = found;
            }
            goto out_prep;
        }
    }

    if (perm == KEY_PERM_DEFAULT) {
        perm = key_perm_possessor(KEY_PERM_VIEW | KEY_PERM_SEARCH | KEY_PERM_LINK | KEY_PERM_SETATTR) |
               key_perm_owner(KEY_PERM_VIEW);
        if (type->read)
            perm |= key_perm_possessor(KEY_PERM_READ);
        if (type == &key_type_keyring || type->update)
            perm |= key_perm_possessor(KEY_PERM_WRITE);
    }

    {
        key* k = key_alloc(type, description, creds->fsuid, creds->fsgid, creds, perm, flags, nullptr);
        if (IS_ERR(k)) {
            result = ERR_PTR<key_handle>(PTR_ERR(k));
            goto out_link;
        }
        ret = key_instantiate_core(k, &prep, keyring, nullptr, &edit);
        if (ret < 0) {
            key_put(k);
            result = ERR_PTR<key_handle>(ret);
            goto out_link;
        }
        result = make_key_handle(k, key_handle_possessed(keyring_h));
    }

out_link:
    if (locked)
        link_step_end(keyring, &index_key, edit);
out_prep:
    key_prep_free(&prep, type);
out_type:
    key_type_release(type);
    return result;
}
EXPORT_SYMBOL(key_create_or_update);

int key_update(key_handle* h, const void* payload, size_t plen)
{
    key* k = key_handle_key(h);
    if (int ret = key_task_permission(h, current_cred(), KEY_PERM_WRITE); ret < 0)
        return ret;
    key_type* type = k->type();
    if (!type->update)
        return -EOPNOTSUPP;

    key_prep_payload prep;
    key_prep_init(&prep, type, payload, plen);
    int ret = 0;
    if (type->preparse)
        ret = type->preparse(&prep);
    if (ret == 0) {
        rwsem_write_guard g(&k->sem);
        ret = type->update(k, &prep);
        if (ret == 0)
            key_set_state(k, 1);
    }
    key_prep_free(&prep, type);
    return ret;
}
EXPORT_SYMBOL(key_update);

// ---- revocation, invalidation, expiry, references ----

void key_revoke(key* k)
{
    rwsem_write_guard g(&k->sem);
    if (!test_and_set_bit(KEY_IS_REVOKED, &k->flags) && k->type()->revoke)
        k->type()->revoke(k);
    // The expiry becomes the revocation time, so that the collector unlinks the key after
    // the delay. An expiry of 0 means none: a key revoked in the clock's first second (a board
    // whose clock starts at the epoch) takes second 1, or it would never be collected.
    s64 now = max<s64>(key_now(), 1);
    if (k->expiry == 0 || k->expiry > now) {
        k->expiry = now;
        key_gc_arm(now + key_setting_gc_delay);
    }
}
EXPORT_SYMBOL(key_revoke);

void key_invalidate_core(key* k)
{
    if (!test_and_set_bit(KEY_IS_INVALIDATED, &k->flags))
        key_gc_kick_links();
}

void key_invalidate(key* k)
{
    if (key_flag(k, KEY_IS_INVALIDATED))
        return;
    rwsem_write_guard g(&k->sem);
    key_invalidate_core(k);
}
EXPORT_SYMBOL(key_invalidate);

void key_set_timeout(key* k, unsigned seconds)
{
    rwsem_write_guard g(&k->sem);
    k->expiry = seconds ? key_now() + seconds : 0;
    // With no expiry this moment lies in the past, and the collector runs at once.
    key_gc_arm(k->expiry + key_setting_gc_delay);
}
EXPORT_SYMBOL(key_set_timeout);

void key_put(key* k)
{
    if (k && atomic_dec_and_test(&k->usage))
        schedule_work(&key_collector_work);
}
EXPORT_SYMBOL(key_put);

// ---- domain tags ----

namespace {

void key_tag_free(rcu_head* head) { kfree(container_of(head, &key_domain_tag::rcu)); }

}  // namespace

bool key_tag_release(key_domain_tag* tag)
{
    if (!atomic_dec_and_test(&tag->usage))
        return false;
    call_rcu(&tag->rcu, key_tag_free);
    return true;
}

void key_domain_tag_remove(key_domain_tag* tag)
{
    tag->removed = true;
    if (!key_tag_release(tag))
        key_gc_kick_links();
}
EXPORT_SYMBOL(key_domain_tag_remove);

// ---- the type registry ----

key_type* key_type_find(const char* name)
{
    down_read(&type_registry_sem);
    for (key_type* t : list_entries(&type_registry, &key_type::link)) {
        if (strcmp(t->name, name) == 0)
            return t;
    }
    up_read(&type_registry_sem);
    return ERR_PTR<key_type>(-ENOKEY);
}

void key_type_release(key_type* type) { up_read(&type_registry_sem); }

int register_key_type(key_type* type)
{
    rwsem_write_guard g(&type_registry_sem);
    for (key_type* t : list_entries(&type_registry, &key_type::link)) {
        if (strcmp(t->name, type->name) == 0)
            return -EEXIST;
    }
    list_push_front(&type->link, &type_registry);
    pr_notice("Key type %s registered\n", type->name);
    return 0;
}
EXPORT_SYMBOL(register_key_type);

void unregister_key_type(key_type* type)
{
    down_write(&type_registry_sem);
    list_unlink(&type->link);
    downgrade_write(&type_registry_sem);
    key_gc_purge_type(type);
    pr_notice("Key type %s unregistered\n", type->name);
    up_read(&type_registry_sem);
}
EXPORT_SYMBOL(unregister_key_type);

// ---- start-up ----

void __init_text key_service_init()
{
    key_jar = kmem_cache_create("key_jar", sizeof(key), alignof(key), SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    list_push_back(&key_type_keyring.link, &type_registry);
    list_push_back(&dead_key_type.link, &type_registry);
    list_push_back(&key_type_user.link, &type_registry);
    list_push_back(&key_type_logon.link, &type_registry);
    rb_link_node(&key_root_user.node, nullptr, &key_user_tree.node);
    rb_insert_color(&key_root_user.node, &key_user_tree);
}

}  // namespace varnu
