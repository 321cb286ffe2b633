// Kernel objects: the named, reference-counted records behind every sysfs directory, the sets
// that collect them, their kinds, and the events they announce to user space.
#pragma once

#include <stdarg.h>

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/sysfs.h>
#include <varnu/types.h>

namespace varnu {

struct kset;
struct ktype;
struct uevent_env;

// One atomic 32-bit count.
struct kref {
    atomic_t refcount;
};

struct kobject {
    const char* name;  // owned; may be a constant string (kfree_const)
    list_head entry;   // in the kset's member list; self-linked in none
    kobject* parent;
    varnu::kset* kset;
    const varnu::ktype* ktype;
    kernfs_node* sd;
    varnu::kref kref;
    // What has happened to the object so far.
    struct {
        unsigned initialized : 1;
        unsigned in_sysfs : 1;
        unsigned add_uevent_sent : 1;
        unsigned remove_uevent_sent : 1;
        unsigned uevent_suppress : 1;
    } kobject_state;
};

enum kobj_ns_type : u32 {
    KOBJ_NS_TYPE_NONE = 0,
    KOBJ_NS_TYPE_NET = 1,
    KOBJ_NS_TYPES = 2,
};

struct kobject_ns_ops {
    kobj_ns_type type;
    bool (*current_may_mount)();
    void* (*grab_current_ns)();
    const void* (*netlink_ns)(void* sk);
    const void* (*initial_ns)();
    void (*drop_ns)(void* ns);
};

struct ktype {
    void (*release)(kobject* kobj);
    const varnu::sysfs_ops* sysfs_ops;
    attribute** default_attrs;
    const attribute_group** default_groups;
    const kobject_ns_ops* (*child_ns_type)(kobject* kobj);
    const void* (*namespace_)(kobject* kobj);
    void (*get_ownership)(kobject* kobj, kuid_t* uid, kgid_t* gid);
};

struct uevent_filter_ops {
    int (*filter)(kset* kset, kobject* kobj);
    const char* (*name)(kset* kset, kobject* kobj);
    int (*uevent)(kset* kset, kobject* kobj, uevent_env* env);
};

struct kset {
    list_head list;
    spinlock list_lock;
    kobject kobj;
    const uevent_filter_ops* uevent_ops;
};

struct kobject_attribute {
    attribute attr;
    ssize_t (*show)(kobject* kobj, kobject_attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, kobject_attribute* attr, const char* buf, size_t count);
};

extern const sysfs_ops kobj_sysfs_ops;
extern const ktype dynamic_kobject_ktype;
extern const ktype kset_ktype;
extern kobject* kernel_kobj;
extern kobject* firmware_kobj;
extern kobject* mm_kobj;  // /sys/kernel/mm

inline const char* kobject_name(const kobject* kobj) { return kobj->name; }

void kobject_init(kobject* kobj, const ktype* ktype);
[[nodiscard]] int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...) __printf(3, 4);
[[nodiscard]] int kobject_init_and_add(kobject* kobj, const ktype* ktype, kobject* parent,
                                       const char* fmt, ...) __printf(4, 5);
[[nodiscard]] int kobject_set_name(kobject* kobj, const char* fmt, ...) __printf(2, 3);
[[nodiscard]] int kobject_set_name_va(kobject* kobj, const char* fmt, va_list args);
kobject* kobject_get(kobject* kobj);
[[nodiscard]] kobject* kobject_get_unless_zero(kobject* kobj);
void kobject_put(kobject* kobj);
void kobject_del(kobject* kobj);
[[nodiscard]] int kobject_rename(kobject* kobj, const char* new_name);
[[nodiscard]] int kobject_move(kobject* kobj, kobject* new_parent);
[[nodiscard]] char* kobject_get_path(kobject* kobj, gfp_t gfp);
[[nodiscard]] kobject* kobject_create_and_add(const char* name, kobject* parent);
void kobject_query_ownership(kobject* kobj, kuid_t* uid, kgid_t* gid);
const void* kobject_namespace_tag(kobject* kobj);
const kobject_ns_ops* kobj_child_ns_ops(kobject* parent);
const kobject_ns_ops* kobject_ns_ops_of(kobject* kobj);

[[nodiscard]] int kset_register(kset* k);
void kset_unregister(kset* k);
[[nodiscard]] kset* kset_create_and_add(const char* name, const uevent_filter_ops* uevent_ops,
                                        kobject* parent_kobj);
[[nodiscard]] kobject* kset_find_obj(kset* k, const char* name);
inline kset* to_kset(kobject* kobj) { return kobj ? container_of(kobj, &kset::kobj) : nullptr; }
inline kset* kset_get(kset* k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
inline void kset_put(kset* k) { kobject_put(&k->kobj); }

[[nodiscard]] int kobject_ns_type_add(const kobject_ns_ops* ops);
bool kobj_ns_type_registered(kobj_ns_type type);
bool kobject_ns_may_mount(kobj_ns_type type);
void* kobj_ns_grab_current(kobj_ns_type type);
const void* kobj_ns_initial(kobj_ns_type type);
void kobj_ns_drop(kobj_ns_type type, void* ns);

// ---- uevents ----

enum uevent_action {
    UEVENT_ADD = 0,
    UEVENT_REMOVE = 1,
    UEVENT_CHANGE = 2,
    UEVENT_MOVE = 3,
    UEVENT_ONLINE = 4,
    UEVENT_OFFLINE = 5,
    UEVENT_BIND = 6,
    UEVENT_UNBIND = 7,
};

constexpr int UEVENT_NUM_ENVP = 32;
constexpr int UEVENT_BUFFER_SIZE = 2048;

struct uevent_env {
    char* argv[3];
    char* envp[UEVENT_NUM_ENVP];
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};

extern u64 uevent_seqnum;
extern char uevent_helper[256];

[[nodiscard]] int add_uevent_var(uevent_env* env, const char* fmt, ...) __printf(2, 3);
int kobject_uevent_env(kobject* kobj, uevent_action action, char* envp_ext[]);
int kobject_uevent(kobject* kobj, uevent_action action);
[[nodiscard]] int kobject_send_synthetic_uevent(kobject* kobj, const char* buf, size_t count);
u64 uevent_next_seqnum();
// The action's string, or null for a code out of range.
const char* kobject_action_name(int action);

}  // namespace varnu
