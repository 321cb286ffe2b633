// UTS namespaces: the system identification strings that uname reports and that
// sethostname and setdomainname change, one set per namespace.
#pragma once

#include <varnu/nsproxy.h>
#include <varnu/refcount.h>
#include <varnu/rwsem.h>
#include <varnu/sysctl.h>
#include <varnu/types.h>

namespace varnu {

struct ucounts;

constexpr unsigned UTS_NAME_LEN = 64;  // characters; each field holds one more for the NUL

struct uts_names {
    char sysname[UTS_NAME_LEN + 1];
    char nodename[UTS_NAME_LEN + 1];
    char release[UTS_NAME_LEN + 1];
    char version[UTS_NAME_LEN + 1];
    char machine[UTS_NAME_LEN + 1];
    char domainname[UTS_NAME_LEN + 1];
};
static_assert(sizeof(uts_names) == 390);

struct uts_namespace {
    refcount_t count;
    uts_names name;
    user_namespace* user_ns;  // owner
    struct ucounts* ucounts;       // the creator's count of UTS namespaces (none for the initial one)
    ns_header ns;
};

extern uts_namespace init_uts_ns;
// Guards the `name` strings of every namespace: readers for reading, writers for writing.
extern rw_semaphore uts_strings_lock;
// The namespace-file kind "uts".
extern const ns_file_operations utsns_operations;

inline void get_uts_ns(uts_namespace* ns) { refcount_inc(&ns->count); }
void uts_ns_free(uts_namespace* ns);
inline void put_uts_ns(uts_namespace* ns)
{
    if (refcount_dec_and_test(&ns->count))
        uts_ns_free(ns);
}

// At boot: the "uts_namespace" object cache (a failure stops the boot).
void uts_ns_cache_init();
// Without CLONE_NEWUTS the old namespace with a reference; with it a new namespace holding a
// copy of the old strings, or ERR_PTR(-ENOSPC / -ENOMEM / the inode-number error).
[[nodiscard]] uts_namespace* uts_ns_copy(unsigned long flags, user_namespace* user_ns,
                                         uts_namespace* old_ns);

// The strings of the current task's namespace (the initial one for a task without a set).
uts_names* utsname();

// ---- the "kernel" sysctl files ----
// Reads or writes the string of the current task's namespace that the entry names in
// init_uts_ns: 0 or a negative error; *lenp and *ppos advance as for any string file.
[[nodiscard]] int uts_sysctl_string(const sysctl_table* table, int write, void __user* buffer,
                                    size_t* lenp, s64* ppos);
// Wakes pollers of an entry: 3 "hostname", 4 "domainname" (after sethostname and
// setdomainname).
void uts_sysctl_notify(int proc);
// The table entries, in their order: ostype, osrelease, version, hostname, domainname.
extern sysctl_table uts_kern_table[];
constexpr int UTS_PROC_OSTYPE = 0;
constexpr int UTS_PROC_OSRELEASE = 1;
constexpr int UTS_PROC_VERSION = 2;
constexpr int UTS_PROC_HOSTNAME = 3;
constexpr int UTS_PROC_DOMAINNAME = 4;
void uts_sysctl_init();

}  // namespace varnu
