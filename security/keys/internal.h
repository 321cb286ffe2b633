// The key retention service's own declarations, shared by its files.
//
// Lock order, outermost first: a key-user record's construction mutex; a keyring's semaphore
// (two keyrings of a move in address order); the keyring link mutex; the construction mutex;
// a key's own semaphore. The type registry's semaphore is read-held by whoever holds a type
// from key_type_find, around any of them.
//
// The serial tree, the key-user tree and the quota counts are changed in short sections that
// never sleep. The system runs on one processor and does not preempt kernel code, and none of
// these is touched from interrupts, so those sections take no lock.
#pragma once

#include <varnu/assoc_array.h>
#include <varnu/key.h>
#include <varnu/mutex.h>
#include <varnu/rbtree.h>
#include <varnu/rwsem.h>
#include <varnu/workqueue.h>

namespace varnu {

struct assoc_edit;
struct kmem_cache;
struct task_work_item;
struct wheel_timer;

// ---- settings (/proc/sys/kernel/keys) ----

extern unsigned key_setting_maxkeys;
extern unsigned key_setting_maxbytes;
extern unsigned key_setting_root_maxkeys;
extern unsigned key_setting_root_maxbytes;
extern unsigned key_setting_gc_delay;

// The key and byte limits that apply to an owner.
inline unsigned key_limit_keys(kuid_t uid) { return uid_eq(uid, GLOBAL_ROOT_UID) ? key_setting_root_maxkeys : key_setting_maxkeys; }
inline unsigned key_limit_bytes(kuid_t uid) { return uid_eq(uid, GLOBAL_ROOT_UID) ? key_setting_root_maxbytes : key_setting_maxbytes; }

// ---- the object layer (key.cpp) ----

extern rb_root key_serial_tree;
extern rb_root key_user_tree;
extern key_user_quota key_root_user;
extern struct mutex key_build_mutex;
extern kmem_cache* key_jar;
extern key_domain_tag key_default_domain_tag;
extern key_type dead_key_type;

// Sets type, description and length, then the prefix, the domain tag (when none is set)
// and the hash.
void key_index_set(key_index* ik, key_type* type, const char* description, size_t desc_len);
void key_index_key_prepare(key_index* ik);
// Whether two index keys name the same link.
bool key_index_equal(const key_index* a, const key_index* b);

[[nodiscard]] key* key_find_by_serial(key_number_t serial);
// The registered type of that name, with the registry read-held until key_type_release.
[[nodiscard]] key_type* key_type_find(const char* name);
void key_type_release(key_type* type);
[[nodiscard]] key_user_quota* key_user_get(kuid_t uid);
void key_user_release(key_user_quota* user);
[[nodiscard]] int key_instantiate_core(key* k, key_prep_payload* prep, key* keyring, key* auth_key,
                                       assoc_edit** edit);
void key_invalidate_core(key* k);
bool key_tag_release(key_domain_tag* tag);
inline void key_tag_get(key_domain_tag* tag) { atomic_inc(&tag->usage); }

// A key whose state was set: positive (1) or negative (-error), published after its payload.
inline void key_set_state(key* k, s16 state) { smp_store_release(&k->state, state); }
inline s16 key_read_state(const key* k) { return smp_load_acquire(&k->state); }
inline bool key_positive(const key* k) { return key_read_state(k) > 0; }
inline bool key_negative(const key* k) { return key_read_state(k) < 0; }
// The wall clock in seconds.
s64 key_now();

// Text of a key's expiry as /proc/keys shows it ("perm", "expd", "42s", "1m" ...), at most
// four characters and a terminating zero.
void key_expiry_text(char* buf, size_t size, s64 expiry, s64 now);

// ---- keyrings (keyring.cpp) ----

// Search flags.
constexpr unsigned KEY_SEARCH_NO_STATE_CHECK = 0x01;
constexpr unsigned KEY_SEARCH_STATE_CHECK = 0x02;
constexpr unsigned KEY_SEARCH_NO_UPDATE_TIME = 0x04;
constexpr unsigned KEY_SEARCH_NO_PERM_CHECK = 0x08;
constexpr unsigned KEY_SEARCH_TOO_DEEP_ERROR = 0x10;
constexpr unsigned KEY_SEARCH_SKIP_EXPIRED = 0x20;
constexpr unsigned KEY_SEARCH_RECURSE = 0x40;

// The deepest nesting a search descends to below the keyring it starts at.
constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;

// A link to a keyring carries this in its low bits.
constexpr uintptr_t KEYRING_LINK_TAG = 2;

struct keyring_search_state {
    key_index index_key;
    const cred* creds;
    key_matcher match;
    unsigned flags;
    // (linked object, state) -> 0 go on, 1 found, anything else ends the search.
    int (*iterator)(const void* object, void* state);
    int skip_value;
    bool possessed;
    key_handle* result;
    s64 search_time;
};

extern const assoc_array_key_ops keyring_index_ops;

// The key a link in a keyring's array points to.
inline key* keyring_link_to_key(const void* object)
{
    return reinterpret_cast<key*>(reinterpret_cast<uintptr_t>(object) & ~KEYRING_LINK_TAG);
}

// The default match: description equal as a string.
bool key_match_description(const key* k, const key_matcher* match);
// The match of a search for one particular key (match->raw).
bool key_match_identity(const key* k, const key_matcher* match);
// A search context for the key of a type and description (the default match, looked up
// directly), or for one particular key.
void key_search_init(keyring_search_state* ctx, key_type* type, const char* description, const cred* creds,
                     unsigned flags, key_domain_tag* tag = nullptr);
void key_search_init_for(keyring_search_state* ctx, key* k, const cred* creds, unsigned flags);

[[nodiscard]] key_handle* keyring_search_ctx_run(key_handle* keyring, keyring_search_state* ctx);
bool keyring_walk_nested(key* keyring, keyring_search_state* ctx);
[[nodiscard]] key* keyring_lookup_named(const char* name, bool uid_keyring);
[[nodiscard]] key_handle* keyring_lookup_exact(key_handle* keyring, const key_index* index_key);
[[nodiscard]] int keyring_cycle_check(key* keyring, key* k);
void keyring_sweep_dead(key* keyring, s64 limit);
void keyring_restriction_drop_type(key* keyring, key_type* dead_type);
int keyring_restrict_refuse(key* keyring, const key_type* type, const key_data_words* payload,
                            key* restriction_key);

// The steps of adding a link: lock, begin (allocates everything), check, commit (cannot
// fail), end (releases, and gives back what an unused edit reserved).
[[nodiscard]] int link_step_lock(key* keyring, const key_index* index_key);
void link_step_unlock(key* keyring, const key_index* index_key);
[[nodiscard]] int link_step_begin(key* keyring, const key_index* index_key, assoc_edit** edit);
[[nodiscard]] int link_step_check(key* keyring, key* k);
void link_step_commit(key* keyring, assoc_edit** edit, key* k);
void link_step_end(key* keyring, const key_index* index_key, assoc_edit* edit);

// ---- permissions and process keyrings (permission.cpp, process_keys.cpp) ----

[[nodiscard]] int key_user_keyrings_get(key** user_keyring, key** user_session_keyring);
[[nodiscard]] key* key_user_session_find(const cred* creds);
[[nodiscard]] key_handle* key_search_cred_keyrings(keyring_search_state* ctx);
[[nodiscard]] key_handle* key_search_process_keyrings(keyring_search_state* ctx);
[[nodiscard]] long key_join_session(const char* name);
[[nodiscard]] int key_install_process_keyring(cred* new_cred);
[[nodiscard]] int key_install_session_keyring(cred* new_cred, key* keyring);
void key_session_change_work(task_work_item* work);

// ---- construction on demand (request_key.cpp, request_key_auth.cpp) ----

struct request_key_auth {
    rcu_head rcu;
    key* target_key;
    key* dest_keyring;
    const cred* creds;
    void* callout_info;
    size_t callout_len;
    int pid;
    char op[8];
};

extern key_type auth_key_type;

inline request_key_auth* key_auth_record(const key* auth_key)
{
    return static_cast<request_key_auth*>(rcu_dereference(auth_key->payload.data[0]));
}

[[nodiscard]] key* key_auth_new(key* target, const char* op, const void* callout_info, size_t callout_len,
                                key* dest_keyring);
[[nodiscard]] key* key_auth_find(key_number_t target_id);
[[nodiscard]] key* key_request_find_or_construct(key_type* type, const char* description,
                                                 key_domain_tag* tag, const void* callout_info,
                                                 size_t callout_len, void* aux, key* dest_keyring,
                                                 unsigned flags);
[[nodiscard]] int key_request_upcall(key* auth_key, void* aux);

// ---- the collector (gc.cpp) ----

extern work_item key_collector_work;
void key_gc_arm(s64 time);
void key_gc_kick_links();
void key_gc_purge_type(key_type* type);
void key_gc_worker(work_item* work);
void key_gc_timer_expired(wheel_timer* timer);

}  // namespace varnu
