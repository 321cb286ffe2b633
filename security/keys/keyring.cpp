// Keyrings: the "keyring" type, its links in an associative array, linking, unlinking,
// moving, clearing, restrictions, searches through nested keyrings, and the sweep of dead
// links.
//
// A keyring's links are key pointers in an associative array indexed by each key's index
// key. A link to a keyring carries KEYRING_LINK_TAG in its low bits, and keyrings' index
// hashes always have a zero low nibble, so all keyrings of an array sit in its branch for
// nibble 0: a nested search reads that branch only and never touches another key.
//
// Readers walk the arrays under RCU without the keyring's semaphore. Writers hold the
// semaphore; a link whose key is itself a keyring also holds keyring_link_mutex, so that no
// two such links, each with its cycle check, run at the same time. Every allocation a link
// needs is made in link_step_begin; the commit step cannot fail.
#include "internal.h"

#include <varnu/assoc_array_priv.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/kernel.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

DEFINE_MUTEX(keyring_link_mutex);
DECLARE_RWSEM(keyring_restriction_sem);
// Guards every user namespace's list of named keyrings.
DEFINE_SPINLOCK(named_keyrings_lock);

inline bool key_is_keyring(const key* k) { return k->type() == &key_type_keyring; }

// The keyring whose payload holds this link of a namespace's list of named keyrings.
inline key* keyring_of_name_link(list_head* link)
{
    return reinterpret_cast<key*>(reinterpret_cast<char*>(link) - offsetof(key, payload) -
                                  offsetof(key_data_words, name_link));
}

inline void* keyring_link_of(const key* k)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(k);
    return reinterpret_cast<void*>(key_is_keyring(k) ? p | KEYRING_LINK_TAG : p);
}

// ---- the array's index operations ----

// The 32-bit chunk of an index key at `level`: the hash, the prefix-and-length word, the
// type and the domain tag, then the description from its third byte, four bytes a chunk.
u32 key_index_chunk(const key_index* ik, int level)
{
    switch (level / ASSOC_ARRAY_KEY_CHUNK_SIZE) {
    case 0:
        return ik->hash;
    case 1:
        return ik->len_desc;
    case 2:
        return u32(reinterpret_cast<uintptr_t>(ik->type));
    case 3:
        return u32(reinterpret_cast<uintptr_t>(ik->domain_tag));
    default: {
        size_t len = ik->desc_len();
        size_t off = 2 + 4 * size_t(level / ASSOC_ARRAY_KEY_CHUNK_SIZE - 4);
        if (len <= 2 || off >= len)
            return 0;
        size_t n = len - off < 4 ? len - off : 4;
        const auto* d = reinterpret_cast<const u8*>(ik->description) + off;
        u32 chunk = 0;
        for (size_t i = 0; i < n; i++)
            chunk = (chunk << 8) | d[i];
        return chunk;
    }
    }
}

u32 index_chunk_of_key(const void* index_key, int level)
{
    return key_index_chunk(static_cast<const key_index*>(index_key), level);
}

u32 index_chunk_of_link(const void* object, int level)
{
    return key_index_chunk(&keyring_link_to_key(object)->index_key, level);
}

bool link_has_index(const void* object, const void* index_key)
{
    return key_index_equal(&keyring_link_to_key(object)->index_key, static_cast<const key_index*>(index_key));
}

// The lowest bit at which the two keys' chunks differ, so that the array's shortcuts never
// skip a level where they disagree.
int link_index_difference(const void* object, const void* index_key)
{
    const key_index* a = &keyring_link_to_key(object)->index_key;
    const auto* b = static_cast<const key_index*>(index_key);
    for (int word = 0; word < 4; word++) {
        u32 x = key_index_chunk(a, word * 32) ^ key_index_chunk(b, word * 32);
        if (x)
            return word * 32 + ktl::countr_zero(x);
    }
    // Equal so far: same length, type and domain; compare the rest of the description.
    size_t len = a->desc_len();
    for (int word = 4; 2 + 4 * size_t(word - 4) < len; word++) {
        u32 x = key_index_chunk(a, word * 32) ^ key_index_chunk(b, word * 32);
        if (x)
            return word * 32 + ktl::countr_zero(x);
    }
    return -1;
}

void link_release(void* object) { key_put(keyring_link_to_key(object)); }

}  // namespace

const assoc_array_key_ops keyring_index_ops = {
    .get_key_chunk = index_chunk_of_key,
    .get_object_key_chunk = index_chunk_of_link,
    .compare_object = link_has_index,
    .diff_objects = link_index_difference,
    .free_object = link_release,
};

// ---- the "keyring" type ----

namespace {

int keyring_op_preparse(key_prep_payload* prep) { return prep->datalen != 0 ? -EINVAL : 0; }

void keyring_op_free_preparse(key_prep_payload* prep) {}

int keyring_op_instantiate(key* keyring, key_prep_payload* prep)
{
    assoc_array_init(&keyring->payload.keys);
    list_init(&keyring->payload.name_link);
    const char* desc = keyring->description();
    if (desc && desc[0] && desc[0] != '.') {
        user_namespace* ns = current_user_ns();
        spin_lock_guard g(&named_keyrings_lock);
        list_push_back(&keyring->payload.name_link, &ns->keyring_name_list);
    }
    return 0;
}

void keyring_op_revoke(key* keyring)
{
    assoc_edit* edit = assoc_array_clear(&keyring->payload.keys, &keyring_index_ops);
    if (!IS_ERR_OR_NULL(edit))
        assoc_array_apply_edit(edit);
    (void)key_payload_reserve(keyring, 0);
}

void keyring_restriction_free(keyring_restriction* r)
{
    if (!r)
        return;
    key_put(r->restrict_key);
    kfree(r);
}

void keyring_op_destroy(key* keyring)
{
    list_head* link = &keyring->payload.name_link;
    if (link->next) {
        spin_lock_guard g(&named_keyrings_lock);
        if (!list_empty(link))
            list_unlink_init(link);
    }
    keyring_restriction_free(keyring->restrict_link);
    keyring->restrict_link = nullptr;
    assoc_array_destroy(&keyring->payload.keys, &keyring_index_ops);
}

void keyring_op_describe(const key* keyring, seq_file* m)
{
    const char* desc = keyring->description();
    seq_puts(m, desc ? desc : "[anon]");
    if (key_positive(keyring)) {
        unsigned long n = READ_ONCE(keyring->payload.keys.nr_leaves_on_tree);
        if (n)
            seq_printf(m, ": %lu", n);
        else
            seq_puts(m, ": empty");
    }
}

struct keyring_read_state {
    u32* buffer;
    size_t room;  // serials that still fit
};

int keyring_read_one(const void* object, void* data)
{
    auto* st = static_cast<keyring_read_state*>(data);
    if (st->room == 0)
        return 1;
    *st->buffer++ = u32(keyring_link_to_key(object)->serial);
    st->room--;
    return 0;
}

long keyring_op_read(const key* keyring, char* buffer, size_t buflen)
{
    if (buflen % 4)
        return -EINVAL;
    long total = long(keyring->payload.keys.nr_leaves_on_tree) * 4;
    if (buffer && buflen) {
        keyring_read_state st = {reinterpret_cast<u32*>(buffer), buflen / 4};
        (void)assoc_array_walk_all(&keyring->payload.keys, keyring_read_one, &st);
    }
    return total;
}

}  // namespace

key_type key_type_keyring = {
    .name = "keyring",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = nullptr,
    .preparse = keyring_op_preparse,
    .free_preparse = keyring_op_free_preparse,
    .instantiate = keyring_op_instantiate,
    .update = nullptr,
    .match_preparse = nullptr,
    .match_free = nullptr,
    .revoke = keyring_op_revoke,
    .destroy = keyring_op_destroy,
    .describe = keyring_op_describe,
    .read = keyring_op_read,
    .request_key = nullptr,
    .lookup_restriction = nullptr,
    .link = {},
};
EXPORT_SYMBOL(key_type_keyring);

key* keyring_alloc(const char* description, kuid_t uid, kgid_t gid, const cred* creds, key_mask_t perm,
                   unsigned flags, keyring_restriction* restrict_link, key* dest)
{
    key* keyring = key_alloc(&key_type_keyring, description, uid, gid, creds, perm, flags, restrict_link);
    if (IS_ERR(keyring))
        return keyring;
    if (int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr); ret < 0) {
        key_put(keyring);
        return ERR_PTR<key>(ret);
    }
    return keyring;
}
EXPORT_SYMBOL(keyring_alloc);

int keyring_restrict_refuse(key* keyring, const key_type* type, const key_data_words* payload,
                            key* restriction_key)
{
    return -EPERM;
}

// ---- searching ----

bool key_match_description(const key* k, const key_matcher* match)
{
    return strcmp(k->description(), static_cast<const char*>(match->raw)) == 0;
}

bool key_match_identity(const key* k, const key_matcher* match) { return k == match->raw; }

void key_search_init(keyring_search_state* ctx, key_type* type, const char* description, const cred* creds,
                     unsigned flags, key_domain_tag* tag)
{
    *ctx = {};
    ctx->index_key.type = type;
    ctx->index_key.domain_tag = tag;
    ctx->index_key.description = description;
    ctx->creds = creds;
    ctx->match.compare = key_match_description;
    ctx->match.raw = description;
    ctx->match.kind = KEY_MATCH_DIRECT;
    ctx->flags = flags;
}

void key_search_init_for(keyring_search_state* ctx, key* k, const cred* creds, unsigned flags)
{
    *ctx = {};
    ctx->index_key = k->index_key;
    ctx->creds = creds;
    ctx->match.compare = key_match_identity;
    ctx->match.raw = k;
    ctx->match.kind = KEY_MATCH_DIRECT;
    ctx->flags = flags;
}

namespace {

// The standard iterator: the search ends at the first acceptable key; a key that is
// rejected leaves its reason in the result and the search goes on (in nested keyrings).
int search_offer(const void* object, void* data)
{
    auto* ctx = static_cast<keyring_search_state*>(data);
    const key* k = keyring_link_to_key(object);
    unsigned long kflags = READ_ONCE(k->flags);
    s16 state = key_read_state(k);

    if (k->type() != ctx->index_key.type)
        return 0;
    if (ctx->flags & KEY_SEARCH_STATE_CHECK) {
        if (kflags & ((1ul << KEY_IS_REVOKED) | (1ul << KEY_IS_INVALIDATED))) {
            ctx->result = ERR_PTR<key_handle>(-EKEYREVOKED);
            return ctx->skip_value;
        }
        s64 expiry = READ_ONCE(k->expiry);
        if (expiry && ctx->search_time >= expiry) {
            if (!(ctx->flags & KEY_SEARCH_SKIP_EXPIRED))
                ctx->result = ERR_PTR<key_handle>(-EKEYEXPIRED);
            return ctx->skip_value;
        }
    }
    if (!ctx->match.compare(k, &ctx->match))
        return 0;
    if (!(ctx->flags & KEY_SEARCH_NO_PERM_CHECK) &&
        key_task_permission(make_key_handle(k, ctx->possessed), ctx->creds, KEY_PERM_SEARCH) < 0) {
        ctx->result = ERR_PTR<key_handle>(-EACCES);
        return ctx->skip_value;
    }
    if ((ctx->flags & KEY_SEARCH_STATE_CHECK) && state < 0) {
        ctx->result = ERR_PTR<key_handle>(state);
        return ctx->skip_value;
    }
    ctx->result = make_key_handle(k, ctx->possessed);
    return 1;
}

// Where a nested walk of one keyring stands: the node it reads and the next slot, the node
// it started at, and whether only that node's own slots count.
struct nested_pos {
    key* keyring;
    const assoc_node* top;
    const assoc_node* node;
    int slot;
    bool root_only;
};

const assoc_node* shortcut_target(const assoc_array_ptr* p)
{
    return assoc_array_ptr_to_node(READ_ONCE(assoc_array_ptr_to_shortcut(p)->next_node));
}

// The part of a keyring's array that can hold keyring links: the branch for nibble 0.
bool nested_start(key* keyring, nested_pos* pos)
{
    const assoc_array_ptr* root = READ_ONCE(keyring->payload.keys.root);
    if (!root)
        return false;
    pos->root_only = false;
    if (assoc_array_ptr_is_shortcut(root)) {
        if (assoc_array_ptr_to_shortcut(root)->index_key[0] & ASSOC_ARRAY_FAN_MASK)
            return false;
        pos->node = shortcut_target(root);
    } else {
        const assoc_node* node = assoc_array_ptr_to_node(root);
        const assoc_array_ptr* first = READ_ONCE(node->slots[0]);
        if (first && assoc_array_ptr_is_meta(first)) {
            pos->node = assoc_array_ptr_is_shortcut(first) ? shortcut_target(first) : assoc_array_ptr_to_node(first);
        } else {
            // Leaves of every nibble share the root; sub-nodes in its other slots hold no keyrings.
            pos->node = node;
            pos->root_only = true;
        }
    }
    pos->keyring = keyring;
    pos->top = pos->node;
    pos->slot = 0;
    return true;
}

// Offers the keys of one keyring to the iterator: 1 found, 0 not here, other values end.
int keyring_visit(key* keyring, keyring_search_state* ctx)
{
    if (key_flag(keyring, KEY_IS_REVOKED) || key_flag(keyring, KEY_IS_INVALIDATED))
        return 0;
    if (ctx->match.kind == KEY_MATCH_ITERATE)
        return assoc_array_iterate(&keyring->payload.keys, ctx->iterator, ctx);
    void* object = assoc_array_find(&keyring->payload.keys, &keyring_index_ops, &ctx->index_key);
    return object ? ctx->iterator(object, ctx) : 0;
}

}  // namespace

bool keyring_walk_nested(key* keyring, keyring_search_state* ctx)
{
    if (ctx->index_key.description) {
        ctx->index_key.len_desc = u32(strlen(ctx->index_key.description)) & 0xffff;
        key_index_key_prepare(&ctx->index_key);
    }

    nested_pos stack[KEYRING_SEARCH_MAX_DEPTH];
    int depth = 0;
    nested_pos pos;
    key* found_in = keyring;

    if (ctx->match.kind == KEY_MATCH_ITERATE || key_index_equal(&keyring->index_key, &ctx->index_key)) {
        ctx->skip_value = 2;
        switch (ctx->iterator(keyring_link_of(keyring), ctx)) {
        case 1:
            goto found;
        case 2:
            return false;
        default:
            break;
        }
    }
    ctx->skip_value = 0;

visit:
    switch (keyring_visit(found_in, ctx)) {
    case 0:
        break;
    case 1:
        goto found;
    default:
        return false;
    }
    if (!(ctx->flags & KEY_SEARCH_RECURSE))
        return false;
    if (key_flag(found_in, KEY_IS_REVOKED) || key_flag(found_in, KEY_IS_INVALIDATED) ||
        !nested_start(found_in, &pos))
        goto ascend;

walk:
    for (; pos.slot < ASSOC_ARRAY_FAN_OUT; pos.slot++) {
        const assoc_array_ptr* p = READ_ONCE(pos.node->slots[pos.slot]);
        if (!p)
            continue;
        if (assoc_array_ptr_is_meta(p)) {
            if (pos.root_only)
                continue;
            pos.node = assoc_array_ptr_is_shortcut(p) ? shortcut_target(p) : assoc_array_ptr_to_node(p);
            pos.slot = -1;
            continue;
        }
        if (!(reinterpret_cast<uintptr_t>(p) & KEYRING_LINK_TAG))
            continue;
        key* nested = keyring_link_to_key(assoc_array_ptr_to_leaf(p));
        if (depth >= KEYRING_SEARCH_MAX_DEPTH) {
            if (ctx->flags & KEY_SEARCH_TOO_DEEP_ERROR) {
                ctx->result = ERR_PTR<key_handle>(-ELOOP);
                return false;
            }
            goto ascend;  // this keyring is abandoned; its parent goes on
        }
        if (!(ctx->flags & KEY_SEARCH_NO_PERM_CHECK) &&
            key_task_permission(make_key_handle(nested, ctx->possessed), ctx->creds, KEY_PERM_SEARCH) < 0)
            continue;
        pos.slot++;
        stack[depth++] = pos;
        found_in = nested;
        goto visit;
    }
    // The end of a node: back up to its parent's next slot, unless it is where we started.
    if (pos.node != pos.top) {
        const assoc_array_ptr* parent = READ_ONCE(pos.node->back_pointer);
        int slot = pos.node->parent_slot;
        if (assoc_array_ptr_is_shortcut(parent)) {
            const assoc_shortcut* sc = assoc_array_ptr_to_shortcut(parent);
            slot = sc->parent_slot;
            parent = READ_ONCE(sc->back_pointer);
        }
        pos.node = assoc_array_ptr_to_node(parent);
        pos.slot = slot + 1;
        goto walk;
    }

ascend:
    if (depth == 0)
        return false;
    pos = stack[--depth];
    found_in = pos.keyring;
    goto walk;

found:
    if (!(ctx->flags & KEY_SEARCH_NO_UPDATE_TIME)) {
        key_handle_key(ctx->result)->last_used_at = ctx->search_time;
        found_in->last_used_at = ctx->search_time;
        for (int i = 0; i < depth; i++)
            stack[i].keyring->last_used_at = ctx->search_time;
    }
    return true;
}

key_handle* keyring_search_ctx_run(key_handle* keyring_h, keyring_search_state* ctx)
{
    BUG_ON(!(ctx->flags & KEY_SEARCH_NO_STATE_CHECK) == !(ctx->flags & KEY_SEARCH_STATE_CHECK));
    ctx->iterator = search_offer;
    ctx->possessed = key_handle_possessed(keyring_h);
    ctx->result = ERR_PTR<key_handle>(-EAGAIN);

    key* keyring = key_handle_key(keyring_h);
    if (!key_is_keyring(keyring))
        return ERR_PTR<key_handle>(-ENOTDIR);
    if (!(ctx->flags & KEY_SEARCH_NO_PERM_CHECK)) {
        if (int err = key_task_permission(keyring_h, ctx->creds, KEY_PERM_SEARCH); err < 0)
            return ERR_PTR<key_handle>(err);
    }
    ctx->search_time = key_now();
    rcu_read_lock();
    if (keyring_walk_nested(keyring, ctx))
        key_get(key_handle_key(ctx->result));
    rcu_read_unlock();
    return ctx->result;
}

key_handle* keyring_search(key_handle* keyring, key_type* type, const char* description, bool recurse)
{
    keyring_search_state ctx;
    key_search_init(&ctx, type, description, current_cred(), KEY_SEARCH_STATE_CHECK | (recurse ? KEY_SEARCH_RECURSE : 0));
    if (type->match_preparse) {
        if (int ret = type->match_preparse(&ctx.match); ret < 0)
            return ERR_PTR<key_handle>(ret);
    }
    key_handle* h = keyring_search_ctx_run(keyring, &ctx);
    if (type->match_free)
        type->match_free(&ctx.match);
    return h;
}
EXPORT_SYMBOL(keyring_search);

key_handle* keyring_lookup_exact(key_handle* keyring_h, const key_index* index_key)
{
    key* keyring = key_handle_key(keyring_h);
    rcu_read_lock();
    void* object = assoc_array_find(&keyring->payload.keys, &keyring_index_ops, index_key);
    key* k = object ? keyring_link_to_key(object) : nullptr;
    if (k && (key_flag(k, KEY_IS_REVOKED) || key_flag(k, KEY_IS_INVALIDATED)))
        k = nullptr;
    key_get(k);
    rcu_read_unlock();
    return k ? make_key_handle(k, key_handle_possessed(keyring_h)) : nullptr;
}

key* keyring_lookup_named(const char* name, bool uid_keyring)
{
    if (!name)
        return ERR_PTR<key>(-EINVAL);
    user_namespace* ns = current_user_ns();
    const cred* creds = current_cred();
    spin_lock_guard g(&named_keyrings_lock);
    for (list_head* p = ns->keyring_name_list.next; p != &ns->keyring_name_list; p = p->next) {
        key* k = keyring_of_name_link(p);
        if (!kuid_has_mapping(ns, k->uid) || key_flag(k, KEY_IS_REVOKED) || strcmp(k->description(), name) != 0)
            continue;
        if (uid_keyring) {
            if (!key_flag(k, KEY_IS_USER_KEYRING))
                continue;
        } else if (key_task_permission(make_key_handle(k, false), creds, KEY_PERM_SEARCH) < 0) {
            continue;
        }
        if (!atomic_inc_not_zero(&k->usage))
            continue;
        k->last_used_at = key_now();
        return k;
    }
    return ERR_PTR<key>(-ENOKEY);
}

int keyring_cycle_check(key* keyring, key* k)
{
    keyring_search_state ctx;
    key_search_init_for(&ctx, keyring, current_cred(),
                        KEY_SEARCH_NO_STATE_CHECK | KEY_SEARCH_NO_UPDATE_TIME | KEY_SEARCH_NO_PERM_CHECK |
                            KEY_SEARCH_TOO_DEEP_ERROR | KEY_SEARCH_RECURSE);
    ctx.iterator = search_offer;
    ctx.result = ERR_PTR<key_handle>(-EAGAIN);
    ctx.search_time = key_now();

    rcu_read_lock();
    bool found = keyring_walk_nested(k, &ctx);
    rcu_read_unlock();
    if (found)
        return -EDEADLK;
    return PTR_ERR(ctx.result) == -EAGAIN ? 0 : int(PTR_ERR(ctx.result));
}

// ---- linking ----

int link_step_lock(key* keyring, const key_index* index_key)
{
    if (!key_is_keyring(keyring))
        return -ENOTDIR;
    down_write(&keyring->sem);
    if (index_key->type == &key_type_keyring)
        mutex_lock(&keyring_link_mutex);
    return 0;
}

void link_step_unlock(key* keyring, const key_index* index_key)
{
    if (index_key->type == &key_type_keyring)
        mutex_unlock(&keyring_link_mutex);
    up_write(&keyring->sem);
}

int link_step_begin(key* keyring, const key_index* index_key, assoc_edit** edit)
{
    *edit = nullptr;
    if (key_flag(keyring, KEY_IS_REVOKED))
        return -EKEYREVOKED;
    assoc_edit* e = assoc_array_insert(&keyring->payload.keys, &keyring_index_ops, index_key, nullptr);
    if (IS_ERR(e))
        return int(PTR_ERR(e));
    // A new link (not a replacement) makes the keyring four bytes longer.
    if (!e->dead_leaf) {
        if (int ret = key_payload_reserve(keyring, keyring->datalen + 4u); ret < 0) {
            assoc_array_cancel_edit(e);
            return ret;
        }
    }
    *edit = e;
    return 0;
}

int link_step_check(key* keyring, key* k)
{
    keyring_restriction* r = keyring->restrict_link;
    if (!r || !r->check)
        return 0;
    return r->check(keyring, k->type(), &k->payload, r->restrict_key);
}

void link_step_commit(key* keyring, assoc_edit** edit, key* k)
{
    key_get(k);
    assoc_array_insert_set_object(*edit, keyring_link_of(k));
    assoc_array_apply_edit(*edit);
    *edit = nullptr;
}

void link_step_end(key* keyring, const key_index* index_key, assoc_edit* edit)
{
    if (edit) {
        if (!edit->dead_leaf)
            (void)key_payload_reserve(keyring, keyring->datalen - 4u);
        assoc_array_cancel_edit(edit);
    }
    link_step_unlock(keyring, index_key);
}

int key_link(key* keyring, key* k)
{
    int ret = link_step_lock(keyring, &k->index_key);
    if (ret < 0)
        return ret;
    assoc_edit* edit = nullptr;
    ret = link_step_begin(keyring, &k->index_key, &edit);
    if (ret == 0)
        ret = link_step_check(keyring, k);
    if (ret == 0 && key_is_keyring(k))
        ret = keyring_cycle_check(keyring, k);
    if (ret == 0)
        link_step_commit(keyring, &edit, k);
    link_step_end(keyring, &k->index_key, edit);
    return ret;
}
EXPORT_SYMBOL(key_link);

int key_unlink(key* keyring, key* k)
{
    if (!key_is_keyring(keyring))
        return -ENOTDIR;
    rwsem_write_guard g(&keyring->sem);
    assoc_edit* edit = assoc_array_delete(&keyring->payload.keys, &keyring_index_ops, &k->index_key);
    if (!edit)
        return -ENOENT;
    if (IS_ERR(edit))
        return int(PTR_ERR(edit));
    assoc_array_apply_edit(edit);
    // The four bytes the link was charged go back to the owner.
    (void)key_payload_reserve(keyring, keyring->datalen - 4u);
    return 0;
}
EXPORT_SYMBOL(key_unlink);

int key_move(key* k, key* from, key* to, unsigned flags)
{
    if (from == to)
        return 0;
    if (!key_is_keyring(from) || !key_is_keyring(to))
        return -ENOTDIR;

    key* first = from < to ? from : to;
    key* second = from < to ? to : from;
    down_write(&first->sem);
    down_write(&second->sem);
    bool keyring_link = key_is_keyring(k);
    if (keyring_link)
        mutex_lock(&keyring_link_mutex);

    assoc_edit* del = nullptr;
    assoc_edit* edit = nullptr;
    int ret = 0;
    del = assoc_array_delete(&from->payload.keys, &keyring_index_ops, &k->index_key);
    if (!del) {
        ret = -ENOENT;
    } else if (IS_ERR(del)) {
        ret = int(PTR_ERR(del));
        del = nullptr;
    }
    if (ret == 0)
        ret = link_step_begin(to, &k->index_key, &edit);
    if (ret == 0 && (flags & KEY_MOVE_EXCLUSIVE) && edit->dead_leaf)
        ret = -EEXIST;
    if (ret == 0)
        ret = link_step_check(to, k);
    if (ret == 0 && keyring_link)
        ret = keyring_cycle_check(to, k);
    if (ret == 0) {
        assoc_array_apply_edit(del);
        del = nullptr;
        (void)key_payload_reserve(from, from->datalen - 4u);
        link_step_commit(to, &edit, k);
    }

    if (del)
        assoc_array_cancel_edit(del);
    if (edit) {
        if (!edit->dead_leaf)
            (void)key_payload_reserve(to, to->datalen - 4u);
        assoc_array_cancel_edit(edit);
    }
    if (keyring_link)
        mutex_unlock(&keyring_link_mutex);
    up_write(&second->sem);
    up_write(&first->sem);
    return ret;
}
EXPORT_SYMBOL(key_move);

int keyring_clear(key* keyring)
{
    if (!key_is_keyring(keyring))
        return -ENOTDIR;
    rwsem_write_guard g(&keyring->sem);
    assoc_edit* edit = assoc_array_clear(&keyring->payload.keys, &keyring_index_ops);
    if (IS_ERR(edit))
        return int(PTR_ERR(edit));
    if (edit)
        assoc_array_apply_edit(edit);
    (void)key_payload_reserve(keyring, 0);
    return 0;
}
EXPORT_SYMBOL(keyring_clear);

int keyring_restrict(key_handle* keyring_h, const char* type_name, const char* restriction)
{
    key* keyring = key_handle_key(keyring_h);
    if (!key_is_keyring(keyring))
        return -ENOTDIR;

    key_type* type = nullptr;
    keyring_restriction* r;
    if (!type_name) {
        r = static_cast<keyring_restriction*>(kzalloc(sizeof(*r), GFP_KERNEL));
        if (!r)
            return -ENOMEM;
        r->check = keyring_restrict_refuse;
    } else {
        type = key_type_find(type_name);
        if (IS_ERR(type))
            return int(PTR_ERR(type));
        if (!type->lookup_restriction) {
            key_type_release(type);
            return -ENOENT;
        }
        r = type->lookup_restriction(restriction);
        if (IS_ERR(r)) {
            key_type_release(type);
            return int(PTR_ERR(r));
        }
        r->keytype = type;
    }

    int ret = 0;
    {
        rwsem_write_guard g(&keyring->sem);
        rwsem_write_guard rg(&keyring_restriction_sem);
        if (keyring->restrict_link) {
            ret = -EEXIST;
        } else {
            // A chain of restricting keyrings that leads back here would never let anything in.
            for (key* x = r->restrict_key; x && key_is_keyring(x); x = x->restrict_link ? x->restrict_link->restrict_key : nullptr) {
                if (x == keyring) {
                    ret = -EDEADLK;
                    break;
                }
            }
            if (ret == 0)
                keyring->restrict_link = r;
        }
    }
    if (ret < 0)
        keyring_restriction_free(r);
    if (type)
        key_type_release(type);
    return ret;
}
EXPORT_SYMBOL(keyring_restrict);

// ---- the collector's part ----

namespace {

bool key_link_is_dead(const key* k, s64 limit)
{
    if (key_flag(k, KEY_IS_DEAD) || key_flag(k, KEY_IS_INVALIDATED))
        return true;
    s64 expiry = READ_ONCE(k->expiry);
    if (expiry > 0 && expiry <= limit)
        return true;
    return READ_ONCE(k->index_key.domain_tag->removed);
}

int keyring_find_dead(const void* object, void* data)
{
    return key_link_is_dead(keyring_link_to_key(object), *static_cast<const s64*>(data)) ? 1 : 0;
}

// Keeps a live link: the copy in the new array takes a reference of its own, since the old
// array drops all of its links when it is freed.
bool keyring_keep_live(void* object, void* data)
{
    key* k = keyring_link_to_key(object);
    if (key_link_is_dead(k, *static_cast<const s64*>(data)))
        return false;
    key_get(k);
    return true;
}

}  // namespace

void keyring_sweep_dead(key* keyring, s64 limit)
{
    if (key_flag(keyring, KEY_IS_REVOKED) || key_flag(keyring, KEY_IS_INVALIDATED))
        return;
    if (!assoc_array_walk_all(&keyring->payload.keys, keyring_find_dead, &limit))
        return;
    rwsem_write_guard g(&keyring->sem);
    // Out of memory leaves the dead links for the next run.
    (void)assoc_array_gc(&keyring->payload.keys, &keyring_index_ops, keyring_keep_live, &limit);
}

void keyring_restriction_drop_type(key* keyring, key_type* dead_type)
{
    keyring_restriction* r = keyring->restrict_link;
    if (!r || r->keytype != dead_type)
        return;
    rwsem_write_guard g(&keyring->sem);
    r->check = keyring_restrict_refuse;
    key_put(r->restrict_key);
    r->restrict_key = nullptr;
    r->keytype = nullptr;
}

void key_user_ns_release(user_namespace* ns)
{
    {
        spin_lock_guard g(&named_keyrings_lock);
        while (!list_empty(&ns->keyring_name_list))
            list_unlink_init(ns->keyring_name_list.next);
    }
    key_put(ns->user_keyring_register);
    ns->user_keyring_register = nullptr;
}

}  // namespace varnu
