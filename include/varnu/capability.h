// Capability sets and the capability checks the rest of the kernel calls.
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

constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }

// Word 0 holds capabilities 0..31, word 1 capabilities 32..63, of which only 32..37 exist.
constexpr unsigned KERNEL_CAPABILITY_U32S = 2;
constexpr u32 CAP_LAST_U32_VALID_MASK = 0x3f;

struct kernel_cap_t {
    u32 cap[KERNEL_CAPABILITY_U32S];
};

constexpr kernel_cap_t CAP_EMPTY_SET = {{0, 0}};
constexpr kernel_cap_t CAP_FULL_SET = {{~0u, CAP_LAST_U32_VALID_MASK}};

constexpr bool cap_raised(kernel_cap_t c, int cap) { return c.cap[cap >> 5] & (1u << (cap & 31)); }
constexpr void cap_raise(kernel_cap_t& c, int cap) { c.cap[cap >> 5] |= 1u << (cap & 31); }
constexpr void cap_lower(kernel_cap_t& c, int cap) { c.cap[cap >> 5] &= ~(1u << (cap & 31)); }
constexpr kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b) { return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}}; }
constexpr kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b) { return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}}; }
constexpr bool cap_isclear(kernel_cap_t c) { return !c.cap[0] && !c.cap[1]; }
// Every capability of a is in set.
constexpr bool cap_issubset(kernel_cap_t a, kernel_cap_t set)
{
    return !(a.cap[0] & ~set.cap[0]) && !(a.cap[1] & ~set.cap[1]);
}
constexpr bool cap_equal(kernel_cap_t a, kernel_cap_t b) { return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1]; }

// Check options; audit is not built, so they do not change results.
constexpr unsigned CAP_OPT_NONE = 0;
constexpr unsigned CAP_OPT_NOAUDIT = 2;
constexpr unsigned CAP_OPT_INSETID = 4;

// Program execution ignores file capabilities when 0 ("no_file_caps").
extern int file_capabilities_enabled;
int no_file_caps_option(char* text);

// The core test: 0 when the credentials hold cap in ns (or own an ancestor of ns below
// theirs), else -EPERM.
[[nodiscard]] int cap_capable(const cred* cred, user_namespace* ns, int cap, unsigned opts);

// Checks of the current task's subjective credentials; success marks the task PF_SUPERPRIV.
// A capability above CAP_LAST_CAP is a kernel bug.
bool capable(int cap);
bool ns_capable(user_namespace* ns, int cap);
// The capability counts for an inode only when its owner and group mean something in the
// caller's user namespace.
bool capable_wrt_inode_uidgid(const inode* ino, int cap);
// Whether the inode's owner uid and gid both have a mapping in the namespace.
bool inode_owner_mapped_in_ns(user_namespace* ns, const inode* ino);
struct filp;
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

// The security module's scheduling checks of a change to another task: 0 or -EPERM.
[[nodiscard]] int cap_check_setscheduler(task_struct* p);
[[nodiscard]] int cap_check_setnice(task_struct* p, int nice);
// The security hook of a change to another task's I/O priority: 0 or an error (the capability
// policy has no objection of its own).
[[nodiscard]] int security_task_ioprio_hook(task_struct* p, int ioprio);
// ptrace's trace-me: the caller may be traced by `parent`: 0 or -EPERM.
[[nodiscard]] int cap_check_traceme(task_struct* parent);

// The capability policy's side of extended attributes (security/commoncap.cpp). The checks
// return 0 or -EPERM; "security.capability" is converted between its stored form and the
// caller's user namespace.
struct dentry;
[[nodiscard]] int cap_setxattr_check(dentry* d, const char* name, const void* value, size_t size,
                                     int flags);
[[nodiscard]] int cap_removexattr_check(dentry* d, const char* name);
// 1 when the file carries "security.capability", else 0.
[[nodiscard]] int cap_inode_has_caps_xattr(dentry* d);
// Removes "security.capability"; a file system without attributes counts as done.
[[nodiscard]] int cap_inode_drop_caps_xattr(dentry* d);
// For the suffix "capability": the value's size as the caller sees it, with the value in a new
// buffer when alloc is set; -EOPNOTSUPP for every other suffix.
[[nodiscard]] int cap_getsecurity_xattr(inode* inode, const char* name, void** buffer, bool alloc);
// The size of the value to store, which may have replaced *value; or a negative error.
[[nodiscard]] int cap_convert_file_caps(dentry* d, void** value, size_t size);

// "security.capability" decoded: the magic and flags word, the two sets (high words masked
// to the valid capabilities) and the kernel uid of the root that owns them.
struct file_caps {
    u32 magic;
    kernel_cap_t permitted;
    kernel_cap_t inheritable;
    kuid_t rootid;
};
// 0 with fc filled, -ENODATA when the file has none (or none that counts in the caller's
// user namespace), -EINVAL for a malformed value, or the error of the read.
[[nodiscard]] int cap_read_file_caps(dentry* d, file_caps* fc);

// The capability sets, saved and file-system IDs of an exec's new credentials, from the
// caller's, the set-ID effects already in them, the file's capabilities and the exec's
// safety; marks whether the new program gains privilege (caps_raised). 0 or an error that
// refuses the exec.
struct binprm;
[[nodiscard]] int cap_exec_compute_creds(binprm* bprm);

// The capget and capset system calls.
[[nodiscard]] long sys_capget(cap_user_header __user* header, cap_user_data __user* dataptr);
[[nodiscard]] long sys_capset(cap_user_header __user* header, const cap_user_data __user* data);

// The security module's capget and capset steps.
void cap_capget(task_struct* target, kernel_cap_t* effective, kernel_cap_t* inheritable,
                kernel_cap_t* permitted);
[[nodiscard]] int cap_capset(cred* new_cred, const cred* old, const kernel_cap_t* effective,
                             const kernel_cap_t* inheritable, const kernel_cap_t* permitted);

}  // namespace varnu
