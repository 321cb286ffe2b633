// Supplementary group lists: shared, reference-counted, sorted once before publication so
// that membership tests are lock-free bisections.
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sort.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>
#include <varnu/vmalloc.h>

namespace varnu {

// Builds supplementary group lists, installs them in a task's credentials and answers membership
// questions. sys_setgroups allocates a list, fills it from user memory, sorts it, and hands it to
// set_current_groups, which attaches it to a prepared credential copy and commits that. Lookups
// bisect the list without locking, so it must be sorted before it is installed and left unchanged
// afterwards.
group_info* groups_alloc(int count)
{
    if (count < 0)
        return nullptr;
    size_t size = sizeof(group_info) + sizeof(kgid_t) * size_t(count);
    auto* gi = static_cast<group_info*>(kvmalloc(size, GFP_KERNEL_ACCOUNT));
    if (!gi)
        return nullptr;
    atomic_set(&gi->usage, 1);
    gi->ngroups = count;
    return gi;
}

void groups_free(group_info* gi)
{
    kvfree(gi);
}

static int gid_cmp(const void* a, const void* b)
{
    kgid_t x = *static_cast<const kgid_t*>(a);
    kgid_t y = *static_cast<const kgid_t*>(b);
    // Yields 1, 0 or -1: ids 5 and 9 give 0 - 1 = -1. Subtracting large ids themselves could
    // overflow an int.
    return gid_gt(x, y) - gid_lt(x, y);
}

void groups_sort(group_info* gi)
{
    sort(gi->gid, size_t(gi->ngroups), sizeof(gi->gid[0]), gid_cmp, nullptr);
}

bool groups_contains(const group_info* gi, kgid_t grp)
{
    if (!gi)
        return false;
    unsigned left = 0;
    unsigned right = unsigned(gi->ngroups);
    // The match, if present, lies in [left, right). In {10, 20, 30, 40}, looking for 25 tries 30,
    // then 20, and ends with left = right = 2. An empty list skips the loop.
    while (left < right) {
        unsigned mid = (left + right) / 2;
        if (gid_gt(grp, gi->gid[mid]))
            left = mid + 1;
        else if (gid_lt(grp, gi->gid[mid]))
            right = mid;
        else
            return true;
    }
    return false;
}

void set_groups(cred* new_cred, group_info* gi)
{
    group_info* old = new_cred->group_info;
    // Taken before the old reference is dropped, so passing the list already installed cannot free
    // it midway.
    new_cred->group_info = get_group_info(gi);
    if (old)
        put_group_info(old);
}

int set_current_groups(group_info* gi)
{
    cred* c = prepare_creds();
    if (!c)
        return -ENOMEM;
    set_groups(c, gi);
    return commit_creds(c);
}

bool in_group_p(kgid_t grp)
{
    const cred* c = current_cred();
    return gid_eq(grp, c->fsgid) || groups_contains(c->group_info, grp);
}

bool in_egroup_p(kgid_t grp)
{
    const cred* c = current_cred();
    return gid_eq(grp, c->egid) || groups_contains(c->group_info, grp);
}

bool may_setgroups()
{
    user_namespace* ns = current_user_ns();
    return ns_capable_setid(ns, CAP_SETGID) && user_ns_setgroups_permitted(ns);
}

long sys_getgroups(int gidsetsize, u32 __user* grouplist)
{
    if (gidsetsize < 0)
        return -EINVAL;
    const cred* c = current_cred();
    const group_info* gi = c->group_info;
    int count = gi ? gi->ngroups : 0;
    // A size of zero asks only for the count; grouplist is not touched.
    if (gidsetsize == 0)
        return count;
    if (gidsetsize < count)
        return -EINVAL;
    for (int i = 0; i < count; i++) {
        u32 gid = from_kgid_munged(c->user_ns, gi->gid[i]);
        if (user_copy_out(grouplist + i, &gid, sizeof(gid)))
            return -EFAULT;
    }
    return count;
}

long sys_setgroups(int gidsetsize, const u32 __user* grouplist)
{
    if (!may_setgroups())
        return -EPERM;
    // The unsigned comparison also rejects negatives: -1 becomes 4294967295.
    if (unsigned(gidsetsize) > unsigned(NGROUPS_MAX))
        return -EINVAL;
    group_info* gi = groups_alloc(gidsetsize);
    if (!gi)
        return -ENOMEM;
    user_namespace* ns = current_user_ns();
    for (int i = 0; i < gidsetsize; i++) {
        u32 gid;
        if (user_copy_in(&gid, grouplist + i, sizeof(gid))) {
            groups_free(gi);
            return -EFAULT;
        }
        kgid_t kgid = make_kgid(ns, gid);
        if (!gid_valid(kgid)) {
            groups_free(gi);
            return -EINVAL;
        }
        gi->gid[i] = kgid;
    }
    groups_sort(gi);
    int ret = set_current_groups(gi);
    // Drops the reference from groups_alloc, on success and failure alike; installed credentials
    // hold their own.
    put_group_info(gi);
    return ret;
}

}  // namespace varnu
