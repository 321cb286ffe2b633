// Key permissions: which byte of a key's mask applies to a task, and whether a key is still
// valid.
#include "internal.h"

#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/export.h>

namespace varnu {

int key_task_permission(const key_handle* h, const cred* creds, key_mask_t wanted)
{
    const key* k = key_handle_key(h);
    key_mask_t perm = READ_ONCE(k->perm);
    key_mask_t taken;
    if (uid_eq(k->uid, creds->fsuid)) {
        taken = perm >> KEY_PERM_OWNER_SHIFT;
    } else if (gid_valid(k->gid) && (perm & key_perm_group(KEY_PERM_ALL)) &&
               (gid_eq(k->gid, creds->fsgid) || (creds->group_info && groups_contains(creds->group_info, k->gid)))) {
        // A group byte without any bit set does not take the group's members out of "other".
        taken = perm >> KEY_PERM_GROUP_SHIFT;
    } else {
        taken = perm >> KEY_PERM_OTHER_SHIFT;
    }
    if (key_handle_possessed(h))
        taken |= perm >> KEY_PERM_POSSESSOR_SHIFT;
    // Bits above the six permissions are never granted.
    return (wanted & taken & KEY_PERM_ALL) == wanted ? 0 : -EACCES;
}
EXPORT_SYMBOL(key_task_permission);

int key_validate(const key* k)
{
    unsigned long flags = READ_ONCE(k->flags);
    if (flags & (1ul << KEY_IS_INVALIDATED))
        return -ENOKEY;
    if (flags & ((1ul << KEY_IS_REVOKED) | (1ul << KEY_IS_DEAD)))
        return -EKEYREVOKED;
    s64 expiry = READ_ONCE(k->expiry);
    if (expiry && key_now() >= expiry)
        return -EKEYEXPIRED;
    return 0;
}
EXPORT_SYMBOL(key_validate);

}  // namespace varnu
