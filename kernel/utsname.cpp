// UTS namespaces: the initial record, the copy for CLONE_NEWUTS and the "uts" namespace-file
// kind.
#include <stddef.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/start.h>
#include <varnu/string.h>
#include <varnu/ucount.h>
#include <varnu/user_namespace.h>
#include <varnu/utsname.h>

namespace varnu {

// The initial namespace's inode number in the namespace file system, next below the IPC
// namespace's 0xEFFFFFFF.
constexpr unsigned UTS_INIT_INO = 0xEFFFFFFEu;

// Static and without ucounts, so it must not reach uts_ns_free, which would return a charge that
// was never taken.
uts_namespace init_uts_ns = {
    .count = REFCOUNT_INIT(2),
    .name = {
        .sysname = "Varnu",
        .nodename = "(none)",
        .release = VARNU_RELEASE,
        .version = VARNU_UTS_VERSION,
        .machine = "ppc",
        .domainname = "(none)",
    },
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .ns = {.ops = &utsns_operations, .inum = UTS_INIT_INO},
};

DECLARE_RWSEM(uts_strings_lock);

static kmem_cache* uts_ns_cache;

void __init_text uts_ns_cache_init()
{
    // The usercopy window covers only the name strings; with hardened copying, the pointers and
    // counts around them cannot be copied to or from user space directly.
    uts_ns_cache = kmem_cache_create_usercopy("uts_namespace", sizeof(uts_namespace), 4,
                                              SLAB_PANIC | SLAB_ACCOUNT,
                                              offsetof(uts_namespace, name), sizeof(uts_names),
                                              nullptr);
}

static user_namespace* uts_user_ns_hold(user_namespace* ns) { return get_user_ns(ns); }
static void uts_user_ns_release(user_namespace* ns) { put_user_ns(ns); }

static uts_namespace* uts_ns_clone(user_namespace* user_ns, uts_namespace* old_ns)
{
    // The charge goes to the caller's euid in user_ns and comes first, so each later failure has
    // to return it.
    ucounts* uc = ucount_inc(user_ns, current_cred()->euid, UCOUNT_UTS_NAMESPACES);
    if (!uc)
        return ERR_PTR<uts_namespace>(-ENOSPC);
    auto* ns = static_cast<uts_namespace*>(kmem_cache_zalloc(uts_ns_cache, GFP_KERNEL));
    if (!ns) {
        ucount_dec(uc, UCOUNT_UTS_NAMESPACES);
        return ERR_PTR<uts_namespace>(-ENOMEM);
    }
    ns->count = REFCOUNT_INIT(1);
    ns->ucounts = uc;
    ns->ns.ops = &utsns_operations;
    int err = ns_alloc_inum(&ns->ns);
    if (err) {
        kmem_cache_free(uts_ns_cache, ns);
        ucount_dec(uc, UCOUNT_UTS_NAMESPACES);
        return ERR_PTR<uts_namespace>(err);
    }
    {
        // Keeps the strings from changing halfway through the copy, so the clone does not mix old
        // and new names.
        rwsem_read_guard r(&uts_strings_lock);
        memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
    }
    // Taken after the last step that can fail, so the error paths above have no user namespace
    // reference to drop.
    ns->user_ns = uts_user_ns_hold(user_ns);
    return ns;
}

// Either way the caller ends up owning one reference: an extra one on old_ns, or the first one on
// the clone. Failures come back as an error pointer, not null.
uts_namespace* uts_ns_copy(unsigned long flags, user_namespace* user_ns, uts_namespace* old_ns)
{
    if (!(flags & CLONE_NEWUTS)) {
        get_uts_ns(old_ns);
        return old_ns;
    }
    return uts_ns_clone(user_ns, old_ns);
}

void uts_ns_free(uts_namespace* ns)
{
    // The initial namespace starts with a count of its own and never comes here; were it to,
    // freeing a static record would corrupt the object cache.
    if (WARN_ON(ns == &init_uts_ns))
        return;
    // The charge is returned while the user namespace it was made in is still referenced; the next
    // line may drop the last reference.
    ucount_dec(ns->ucounts, UCOUNT_UTS_NAMESPACES);
    uts_user_ns_release(ns->user_ns);
    ns_free_inum(&ns->ns);
    kmem_cache_free(uts_ns_cache, ns);
}

// Takes neither a reference nor the strings lock. A task without an nsproxy gets the initial
// names.
uts_names* utsname()
{
    nsproxy* nsp = current->nsproxy;
    return nsp ? &nsp->uts_ns->name : &init_uts_ns.name;
}

// ---- the "uts" namespace-file kind ----

static uts_namespace* to_uts_ns(ns_header* ns) { return container_of(ns, &uts_namespace::ns); }

static ns_header* utsns_get(task_struct* task)
{
    uts_namespace* ns = nullptr;
    // The task lock keeps nsproxy from being detached between the test and taking the reference. A
    // task that has none, such as one that is exiting, yields null.
    task_lock(task);
    if (task->nsproxy) {
        ns = task->nsproxy->uts_ns;
        get_uts_ns(ns);
    }
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

static void utsns_put(ns_header* ns) { put_uts_ns(to_uts_ns(ns)); }

static int utsns_install(nsproxy* set, ns_header* new_ns)
{
    uts_namespace* ns = to_uts_ns(new_ns);
    // The caller needs CAP_SYS_ADMIN twice: in the user namespace that owns the target and in its
    // own.
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    // Get before put: if set already uses this namespace, putting first could drop the last
    // reference and free it.
    get_uts_ns(ns);
    put_uts_ns(set->uts_ns);
    set->uts_ns = ns;
    return 0;
}

static user_namespace* utsns_owner(ns_header* ns) { return to_uts_ns(ns)->user_ns; }

// No parent operation, since UTS namespaces do not nest; each one only has an owning user
// namespace.
const ns_file_operations utsns_operations = {
    .name = "uts",
    .real_ns_name = nullptr,
    .kind = int(CLONE_NEWUTS),
    .get = utsns_get,
    .put = utsns_put,
    .install = utsns_install,
    .owner = utsns_owner,
    .parent = nullptr,
};

}  // namespace varnu
