// The key retention service: keys, key types, keyrings, and the operations other subsystems
// and modules use on them.
//
// A key is a small named piece of data kept for tasks, with an owner, a permission mask, an
// optional expiry and a reference count. Its type gives it its behaviour; a keyring is a key
// of type "keyring" whose payload is a set of links to other keys. User space names keys by
// their serial numbers (call 269 to 271); inside the kernel a key is reached through a key
// handle, a key pointer whose bit 0 says whether the caller possesses the key.
#pragma once

#include <uapi/varnu/keys.h>
#include <varnu/assoc_array.h>
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct cred;
struct key;
struct key_type;
struct seq_file;
struct user_namespace;

using key_number_t = s32;
using key_mask_t = u32;

// ---- permissions ----

constexpr key_mask_t key_perm_possessor(key_mask_t bits) { return bits << KEY_PERM_POSSESSOR_SHIFT; }
constexpr key_mask_t key_perm_owner(key_mask_t bits) { return bits << KEY_PERM_OWNER_SHIFT; }
constexpr key_mask_t key_perm_group(key_mask_t bits) { return bits << KEY_PERM_GROUP_SHIFT; }
constexpr key_mask_t key_perm_other(key_mask_t bits) { return bits << KEY_PERM_OTHER_SHIFT; }

// The mask that asks key_create_or_update for the type's default permissions.
constexpr key_mask_t KEY_PERM_DEFAULT = 0xffffffffu;

// ---- key handles ----

// A key pointer whose bit 0 marks the key as possessed by the caller. Never dereferenced;
// an error is encoded as for any pointer (IS_ERR).
struct key_handle;

inline key_handle* make_key_handle(const key* k, bool possessed)
{
    return reinterpret_cast<key_handle*>(reinterpret_cast<uintptr_t>(k) | uintptr_t(possessed));
}
inline key* key_handle_key(const key_handle* h)
{
    return reinterpret_cast<key*>(reinterpret_cast<uintptr_t>(h) & ~uintptr_t(1));
}
inline bool key_handle_possessed(const key_handle* h) { return reinterpret_cast<uintptr_t>(h) & 1; }

// ---- records ----

// The domain a key's index lives in: the default one, or a network namespace's.
struct key_domain_tag {
    rcu_head rcu;
    atomic_t usage;
    bool removed;
};

// What identifies a key inside a keyring; also built on the stack for lookups.
struct key_index {
    u32 hash;
    u32 len_desc;  // the first two description bytes (high half), the description's length (low)
    key_type* type;
    key_domain_tag* domain_tag;
    const char* description;

    u16 desc_len() const { return u16(len_desc); }
};

// The type-defined payload: four words. A keyring uses the first two as its link in the
// user namespace's list of named keyrings and the last two as its set of links.
union key_data_words {
    void* data[4];
    struct {
        list_head name_link;
        assoc_array keys;
    };
};

// Owner's share of the quotas; one per kernel uid that owns keys.
struct key_user_quota {
    rb_node node;            // in the key-user tree, ordered by uid
    struct mutex cons_lock;  // serialises constructions on demand by this owner
    atomic_t usage;
    atomic_t nkeys;   // keys owned
    atomic_t nikeys;  // instantiated keys owned
    kuid_t uid;
    int qnkeys;          // keys charged to the quota
    unsigned qnbytes;    // bytes charged to the quota
};

// A keyring's restriction on what may be linked into it.
struct keyring_restriction {
    int (*check)(key* keyring, const key_type* type, const key_data_words* payload, key* restriction_key);
    key* restrict_key;     // the restricting key (a reference), or none
    key_type* keytype;     // the type that supplied it; none for the built-in refusal
};

struct key {
    atomic_t usage;
    key_number_t serial;
    union {
        rb_node serial_node;       // in the serial tree while the key is known
        list_head graveyard_link;  // in the collector's list once it has been unlinked
    };
    rw_semaphore sem;  // serialises changes of payload, expiry and type
    key_user_quota* user;
    s64 expiry;        // wall-clock seconds; 0 never; after a revocation the revocation time
    s64 last_used_at;
    kuid_t uid;
    kgid_t gid;
    key_mask_t perm;
    u16 quotalen;      // bytes charged to the owner for this key
    u16 datalen;
    s16 state;         // 0 not instantiated, 1 positive, -error negative
    unsigned long flags;
    key_index index_key;
    key_data_words payload;
    keyring_restriction* restrict_link;

    key_type* type() const { return index_key.type; }
    const char* description() const { return index_key.description; }
    NONCOPYABLE(key);
};

// Bit numbers in key::flags.
constexpr unsigned KEY_IS_DEAD = 0;           // its type was unregistered
constexpr unsigned KEY_IS_REVOKED = 1;
constexpr unsigned KEY_IS_CHARGED = 2;        // charged to the owner's quota
constexpr unsigned KEY_IS_CONSTRUCTING = 3;   // user space is constructing it (waiters sleep on it)
constexpr unsigned KEY_ROOT_MAY_CLEAR = 4;
constexpr unsigned KEY_IS_INVALIDATED = 5;
constexpr unsigned KEY_IS_BUILT_IN = 6;
constexpr unsigned KEY_ROOT_MAY_INVALIDATE = 7;
constexpr unsigned KEY_IS_KEPT = 8;           // refuses revoke, invalidate, clear and timeouts
constexpr unsigned KEY_IS_USER_KEYRING = 9;   // a per-user keyring

inline bool key_flag(const key* k, unsigned bit) { return test_bit(bit, &k->flags); }

// Allocation flags of key_alloc.
constexpr unsigned KEY_ALLOC_MAY_EXCEED = 0x01;
constexpr unsigned KEY_ALLOC_UNCHARGED = 0x02;
constexpr unsigned KEY_ALLOC_MARK_BUILT_IN = 0x04;
constexpr unsigned KEY_ALLOC_SKIP_RESTRICTION = 0x08;
constexpr unsigned KEY_ALLOC_USER_KEYRING = 0x10;
constexpr unsigned KEY_ALLOC_SET_KEPT = 0x20;

// The expiry of a prepared payload that does not set one.
constexpr s64 KEY_EXPIRY_UNSET = 0x7fffffffffffffffll;

// Data on its way into a key, parsed by the type before any lock is taken.
struct key_prep_payload {
    char* description;  // a preparse operation may supply one (freed with kfree)
    key_data_words payload;
    const void* data;
    size_t datalen;
    size_t quotalen;
    s64 expiry;
};

// How a search recognises the key it wants.
struct key_matcher {
    bool (*compare)(const key* k, const key_matcher* match);
    const void* raw;
    void* preparsed;
    unsigned kind;
};
constexpr unsigned KEY_MATCH_DIRECT = 0;   // by index key
constexpr unsigned KEY_MATCH_ITERATE = 1;  // every linked key

// Type flags.
constexpr unsigned KEY_TYPE_NET_DOMAIN = 0x1;

struct key_type {
    const char* name;
    size_t def_datalen;
    unsigned flags;
    int (*vet_description)(const char* description);
    int (*preparse)(key_prep_payload* prep);
    void (*free_preparse)(key_prep_payload* prep);
    int (*instantiate)(key* k, key_prep_payload* prep);
    int (*update)(key* k, key_prep_payload* prep);
    int (*match_preparse)(key_matcher* match);
    void (*match_free)(key_matcher* match);
    void (*revoke)(key* k);           // once, with the key's semaphore held
    void (*destroy)(key* k);          // when a positive key is freed
    void (*describe)(const key* k, seq_file* m);
    long (*read)(const key* k, char* buffer, size_t buflen);
    // Constructs a key on demand instead of the user-space upcall.
    int (*request_key)(key* auth_key, void* aux);
    keyring_restriction* (*lookup_restriction)(const char* params);
    list_head link;  // in the type registry
};

// ---- the object layer ----

[[nodiscard]] key* key_alloc(key_type* type, const char* description, kuid_t uid, kgid_t gid,
                             const cred* creds, key_mask_t perm, unsigned flags,
                             keyring_restriction* restrict_link);
[[nodiscard]] int key_instantiate_and_link(key* k, const void* data, size_t datalen, key* keyring,
                                           key* auth_key);
[[nodiscard]] int key_reject_and_link(key* k, unsigned timeout, unsigned error, key* keyring,
                                      key* auth_key);
[[nodiscard]] key_handle* key_create_or_update(key_handle* keyring, const char* type,
                                               const char* description, const void* payload,
                                               size_t plen, key_mask_t perm, unsigned flags);
[[nodiscard]] int key_update(key_handle* h, const void* payload, size_t plen);
void key_revoke(key* k);
void key_invalidate(key* k);
void key_set_timeout(key* k, unsigned seconds);
[[nodiscard]] int key_payload_reserve(key* k, size_t datalen);
[[nodiscard]] int generic_key_instantiate(key* k, key_prep_payload* prep);
void key_put(key* k);
[[nodiscard]] int register_key_type(key_type* type);
void unregister_key_type(key_type* type);

inline key* key_get(key* k)
{
    if (k)
        atomic_inc(&k->usage);
    return k;
}
inline void key_handle_put(key_handle* h) { key_put(key_handle_key(h)); }

// Marks a network namespace's key domain as gone and drops the tag.
void key_domain_tag_remove(key_domain_tag* tag);

// ---- keyrings ----

extern key_type key_type_keyring;

[[nodiscard]] key* keyring_alloc(const char* description, kuid_t uid, kgid_t gid, const cred* creds,
                                 key_mask_t perm, unsigned flags, keyring_restriction* restrict_link,
                                 key* dest);
[[nodiscard]] int key_link(key* keyring, key* k);
[[nodiscard]] int key_unlink(key* keyring, key* k);
[[nodiscard]] int key_move(key* k, key* from, key* to, unsigned flags);
[[nodiscard]] int keyring_clear(key* keyring);
[[nodiscard]] int keyring_restrict(key_handle* keyring, const char* type, const char* restriction);
[[nodiscard]] key_handle* keyring_search(key_handle* keyring, key_type* type, const char* description,
                                         bool recurse);
// Empties a user namespace's list of named keyrings and drops its user-keyring register.
void key_user_ns_release(user_namespace* ns);

// ---- permissions and process keyrings ----

[[nodiscard]] int key_task_permission(const key_handle* h, const cred* creds, key_mask_t wanted);
[[nodiscard]] int key_validate(const key* k);
// Lookup flags of lookup_user_key.
constexpr unsigned KEY_FIND_CREATE = 0x1;
constexpr unsigned KEY_FIND_PARTIAL = 0x2;
constexpr unsigned KEY_FIND_UNLINK_ONLY = 0x4;
[[nodiscard]] key_handle* lookup_user_key(key_number_t id, unsigned flags, key_mask_t wanted);
// Credential hooks: a new thread's fresh thread keyring, and the thread keyring's owner
// following the file-system uid and gid.
[[nodiscard]] int key_install_thread_keyring(cred* new_cred);
void key_thread_keyring_fsuid_sync(cred* new_cred);
void key_thread_keyring_fsgid_sync(cred* new_cred);

// ---- construction on demand ----

[[nodiscard]] key* request_key_tag(key_type* type, const char* description, key_domain_tag* tag,
                                   const char* callout_info);
[[nodiscard]] key* request_key_with_auxdata(key_type* type, const char* description, key_domain_tag* tag,
                                            const void* callout_info, size_t callout_len, void* aux);
[[nodiscard]] key* request_key_rcu(key_type* type, const char* description, key_domain_tag* tag);
[[nodiscard]] int wait_for_key_construction(key* k, bool interruptible);
[[nodiscard]] int complete_request_key(key* auth_key, int error);

// ---- the "user" and "logon" types ----

// A "user" or "logon" key's payload (its first payload word).
struct user_payload_record {
    rcu_head rcu;
    u16 datalen;
    alignas(8) char data[];
};

extern key_type key_type_user;
extern key_type key_type_logon;

[[nodiscard]] int user_preparse(key_prep_payload* prep);
void user_free_preparse(key_prep_payload* prep);
[[nodiscard]] int user_update(key* k, key_prep_payload* prep);
void user_revoke(key* k);
void user_destroy(key* k);
void user_describe(const key* k, seq_file* m);
long user_read(const key* k, char* buffer, size_t buflen);

// ---- start-up and the system calls ----

// Creates "key_jar", registers the built-in types and the root owner's quota record.
void key_service_init();

[[nodiscard]] long key_add_syscall(const char __user* type, const char __user* description,
                                   const void __user* payload, size_t plen, key_number_t keyring);
[[nodiscard]] long key_request_syscall(const char __user* type, const char __user* description,
                                       const char __user* callout, key_number_t dest);
[[nodiscard]] long key_control_syscall(int command, unsigned long a2, unsigned long a3, unsigned long a4,
                                       unsigned long a5);

}  // namespace varnu
