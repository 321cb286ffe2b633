// Capability sets, the capability checks the rest of the kernel calls (kernel/capability.cpp)
// and the capability policy behind them (security/commoncap*.cpp, security/min_addr.cpp).
#pragma once

#include <varnu/types.h>
#include <varnu/uaccess.h>
#include <varnu/uidgid.h>
#include <uapi/varnu/capability.h>

namespace varnu {

struct task_struct;
struct user_namespace;
struct cred;
struct inode;
struct dentry;
struct filp;
struct binprm;
struct sysctl_table;
struct timespec64;

constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }

// Word 0 holds capabilities 0..31, word 1 capabilities 32..63, of which only 32..37 exist.
constexpr unsigned KERNEL_CAPABILITY_U32S = 2;
constexpr u32 CAP_LAST_U32_VALID_MASK = 0x3f;

struct kernel_cap_t {
    u32 cap[KERNEL_CAPABILITY_U32S];
};

// The empty set; modules see it through this header.
inline constexpr kernel_cap_t __cap_empty_set = {{0, 0}};
constexpr kernel_cap_t CAP_FULL_SET = {{~0u, CAP_LAST_U32_VALID_MASK}};

constexpr bool cap_raised(kernel_cap_t c, int cap) { return c.cap[cap >> 5] & (1u << (cap & 31)); }
constexpr void cap_raise(kernel_cap_t& c, int cap) { c.cap[cap >> 5] |= 1u << (cap & 31); }
constexpr void cap_lower(kernel_cap_t& c, int cap) { c.cap[cap >> 5] &= ~(1u << (cap & 31)); }
constexpr kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b) { return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}}; }
constexpr kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b) { return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}}; }
constexpr bool cap_isclear(kernel_cap_t c) { return !c.cap[0] && !c.cap[1]; }
// Every capability of a is in set.
constexpr bool cap_set_is_subset(kernel_cap_t a, kernel_cap_t set)
{
    return !(a.cap[0] & ~set.cap[0]) && !(a.cap[1] & ~set.cap[1]);
}
constexpr bool cap_equal(kernel_cap_t a, kernel_cap_t b) { return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1]; }

// Check options; this system has no audit, so they do not change results.
constexpr unsigned CAP_OPT_NONE = 0;
constexpr unsigned CAP_OPT_NOAUDIT = 2;
constexpr unsigned CAP_OPT_INSETID = 4;

// ---- the capability family (kernel/capability.cpp) ----

// Checks of the current task's subjective credentials; success marks the task PF_SUPERPRIV.
// A capability above CAP_LAST_CAP is a kernel bug.
bool capable(int cap);
bool ns_capable(user_namespace* ns, int cap);
// The capability counts for an inode only when its owner and group mean something in the
// caller's user namespace.
bool capable_wrt_inode_uidgid(const inode* ino, int cap);
// Whether the inode's owner uid and gid both have a mapping in the namespace.
bool inode_owner_mapped_in_ns(user_namespace* ns, const inode* ino);
// Whether the credentials that opened the file hold the capability in the namespace (the
// current task is not marked as having used it).
bool file_ns_capable(const filp* file, user_namespace* ns, int cap);
bool ns_capable_noaudit(user_namespace* ns, int cap);
bool ns_capable_setid(user_namespace* ns, int cap);
// Checks of another task's objective credentials.
bool has_capability(task_struct* t, int cap);
bool has_ns_capability(task_struct* t, user_namespace* ns, int cap);
bool task_has_ns_capability(task_struct* t, user_namespace* ns, int cap);
bool task_has_capability_noaudit(task_struct* t, int cap);
bool has_ns_capability_noaudit(task_struct* t, user_namespace* ns, int cap);
// ptrace's check: a task with no recorded tracer credentials passes.
bool ptracer_has_capability(task_struct* tsk, user_namespace* ns);

// The capget and capset system calls.
[[nodiscard]] long sys_capget(cap_user_header __user* header, cap_user_data __user* dataptr);
[[nodiscard]] long sys_capset(cap_user_header __user* header, const cap_user_data __user* data);

// ---- the capability policy (security/commoncap.cpp) ----

// Exec ignores file capabilities when 0 (boot option "no_file_caps").
extern int file_caps_allowed;
int no_file_caps_option(char* text);

// The core test: 0 when the credentials hold cap in ns (or own an ancestor of ns below
// theirs), else -EPERM.
[[nodiscard]] int cap_capable_cred(const cred* cred, user_namespace* ns, int cap, unsigned opts);
// The last step of the ptrace access check (PTRACE_MODE_* bits): 0 or -EPERM.
[[nodiscard]] int cap_check_ptrace_access(task_struct* child, unsigned mode);
// ptrace's trace-me: the caller may be traced by `parent`: 0 or -EPERM.
[[nodiscard]] int cap_check_traceme(task_struct* parent);
// Changes of another task's scheduling, nice value or I/O priority: 0 or -EPERM.
[[nodiscard]] int cap_check_setscheduler(task_struct* p);
[[nodiscard]] int cap_check_setnice(task_struct* p, int nice);
[[nodiscard]] int cap_check_setioprio(task_struct* p, int ioprio);
// Setting the clock or the time zone: 0 or -EPERM.
[[nodiscard]] int cap_check_settime(const timespec64* ts, const void* tz);
// capget's and capset's steps.
int cap_get_task_sets(task_struct* target, kernel_cap_t* effective, kernel_cap_t* inheritable,
                      kernel_cap_t* permitted);
[[nodiscard]] int cap_set_task_sets(cred* new_cred, const cred* old, const kernel_cap_t* effective,
                                    const kernel_cap_t* inheritable, const kernel_cap_t* permitted);
// Exec: the new credentials' capability sets and ids, once per exec: 0 or a negative error.
[[nodiscard]] int cap_exec_compute_creds(binprm* bprm);
// Adjusts the new credentials' capability sets after a user-ID change: 0, or -EINVAL for an
// unknown kind (SETID_* in varnu/cred.h).
[[nodiscard]] int cap_fixup_setuid(cred* new_cred, const cred* old, int kind);
// prctl's capability options; -ENOSYS for an option it does not own.
[[nodiscard]] int cap_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5);
// 1 when the caller may use the administrator's memory reserve, else 0 (for a charge of
// `pages` to mm, neither of which the answer depends on).
struct mm_struct;
[[nodiscard]] int cap_vm_admin_check(mm_struct* mm, long pages);

// ---- file capabilities (security/commoncap_xattr.cpp) ----

// The decoded "security.capability" value.
struct file_caps {
    u32 magic_etc;
    kernel_cap_t permitted;
    kernel_cap_t inheritable;
    kuid_t rootid;
};

// Reads the file's capabilities: 0, -ENODATA when it has none (or none that count for the
// caller), -EINVAL for a malformed value, or another error of the read.
[[nodiscard]] int cap_read_file_caps(dentry* d, file_caps* fc);
// The decoding step of that read: a stored value of `size` bytes as seen from the file
// system's namespace.
[[nodiscard]] int cap_decode_caps_value(const u8* value, ssize_t size, user_namespace* fs_ns, file_caps* fc);
// A valid uid that is root in the caller's user namespace or one of its ancestors.
[[nodiscard]] bool cap_rootid_maps_to_root(kuid_t root);
// The checks of setting and removing attributes: 0 or -EPERM (-EINVAL without an inode).
[[nodiscard]] int cap_check_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
[[nodiscard]] int cap_check_removexattr(dentry* d, const char* name);
// 1 when the file carries "security.capability", else 0.
[[nodiscard]] int cap_inode_has_caps_xattr(dentry* d);
// Removes "security.capability"; a file system without attributes counts as done.
[[nodiscard]] int cap_inode_drop_caps_xattr(dentry* d);
// For the suffix "capability": the value's size as the caller sees it, with the value in a new
// buffer when alloc is set; -EOPNOTSUPP for every other suffix.
[[nodiscard]] int cap_inode_read_caps_xattr(inode* inode, const char* name, void** buffer, bool alloc);
// The size of the value to store, which may have replaced *value; or a negative error.
[[nodiscard]] int cap_convert_caps_xattr(dentry* d, void** value, size_t size);

// ---- the floor of user mappings (security/min_addr.cpp) ----

// /proc/sys/vm/mmap_min_addr, and the copy the mapping code compares with.
extern unsigned long mmap_min_addr_setting;
extern unsigned long mmap_min_addr_floor;
// A mapping at addr: 0, or -EPERM below the setting without capability 17.
[[nodiscard]] int cap_check_mmap_addr(unsigned long addr);
[[nodiscard]] int mmap_floor_sysctl_handler(const sysctl_table* table, int write, void __user* buffer,
                                            size_t* lenp, s64* ppos);

}  // namespace varnu
