// The capability policy's side of extended attributes: who may set and remove "security."
// attributes, and the "security.capability" value, which is stored as seen from the file
// system's user namespace and shown to and taken from each caller as seen from its own; and
// the capability sets a program starts with, which that value and the root rules decide.
//
// The value is outside input (it comes from storage and from user space): every revision is
// accepted only with its exact size, and anything else is -EINVAL.
#include <varnu/binfmts.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/xattr.h>

#include <uapi/varnu/personality.h>

namespace varnu {

namespace {

constexpr u32 CAP_REVISION_MASK = 0xFF000000;
constexpr u32 CAP_REVISION_1 = 0x01000000;
constexpr u32 CAP_REVISION_2 = 0x02000000;
constexpr u32 CAP_REVISION_3 = 0x03000000;
constexpr u32 CAP_EFFECTIVE_FLAG = 0x000001;
constexpr size_t CAP_SIZE_1 = 12;  // magic, then permitted and inheritable, low words only
constexpr size_t CAP_SIZE_2 = 20;  // magic, then permitted and inheritable, low and high words
constexpr size_t CAP_SIZE_3 = 24;  // and the owning root uid
constexpr size_t CAP_ROOTID_OFFSET = 20;


bool is_security_name(const char* name)
{
    return strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) == 0;
}

// The revision of a value of `size` bytes when it is one that may be set or shown (2 or 3,
// each with its exact size), else 0.
u32 settable_revision(const u8* value, size_t size)
{
    if (!value || size < 4)
        return 0;
    u32 revision = get_unaligned_le32(value) & CAP_REVISION_MASK;
    if ((revision == CAP_REVISION_2 && size == CAP_SIZE_2) ||
        (revision == CAP_REVISION_3 && size == CAP_SIZE_3))
        return revision;
    return 0;
}

// A root uid that is root somewhere on the way from the caller's user namespace up.
bool rootid_maps_to_root(kuid_t root)
{
    if (!uid_valid(root))
        return false;
    for (user_namespace* ns = current_user_ns(); ns; ns = ns->parent) {
        if (from_kuid(ns, root) == 0)
            return true;
        if (ns == &init_user_ns)
            break;
    }
    return false;
}

// A value of the given revision with the set words of `from` and, for revision 3, the root
// uid; `size` bytes, zeroed first.
u8* build_caps(const u8* from, u32 revision, u32 rootid, size_t size)
{
    auto* out = static_cast<u8*>(kzalloc(size, GFP_ATOMIC));
    if (!out)
        return nullptr;
    put_unaligned_le32(revision | (get_unaligned_le32(from) & CAP_EFFECTIVE_FLAG), out);
    memcpy(out + 4, from + 4, 16);
    if (revision == CAP_REVISION_3)
        put_unaligned_le32(rootid, out + CAP_ROOTID_OFFSET);
    return out;
}

}  // namespace

int cap_setxattr_check(dentry* dentry, const char* name, const void* value, size_t size, int flags)
{
    // The file-capability value has its own rules, applied when it is converted.
    if (!is_security_name(name) || strcmp(name, XATTR_NAME_CAPS) == 0)
        return 0;
    return ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_removexattr_check(dentry* dentry, const char* name)
{
    if (!is_security_name(name))
        return 0;
    if (strcmp(name, XATTR_NAME_CAPS) == 0) {
        inode* inode = dentry->d_inode;
        if (!inode)
            return -EINVAL;
        return capable_wrt_inode_uidgid(inode, CAP_SETFCAP) ? 0 : -EPERM;
    }
    return ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_inode_has_caps_xattr(dentry* dentry)
{
    inode* inode = dentry->d_inode;
    if (!inode)
        return 0;
    return __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int cap_inode_drop_caps_xattr(dentry* dentry)
{
    int error = __vfs_removexattr(dentry, XATTR_NAME_CAPS);
    return error == -EOPNOTSUPP ? 0 : error;
}

int cap_getsecurity_xattr(inode* inode, const char* name, void** buffer, bool alloc)
{
    if (strcmp(name, "capability") != 0)
        return -EOPNOTSUPP;
    dentry* dentry = d_find_any_alias(inode);
    if (!dentry)
        return -EINVAL;
    char* tmpbuf = nullptr;
    int size = getxattr_alloc_buffer(dentry, XATTR_NAME_CAPS, &tmpbuf, CAP_SIZE_3, GFP_NOFS);
    dput(dentry);
    if (size < 0 || !tmpbuf)
        return size;

    const u8* value = reinterpret_cast<const u8*>(tmpbuf);
    u32 revision = settable_revision(value, size_t(size));
    if (!revision) {
        kfree(tmpbuf);
        return -EINVAL;
    }
    user_namespace* fs_ns = inode->i_sb->s_user_ns;
    u32 stored_root = revision == CAP_REVISION_3 ? get_unaligned_le32(value + CAP_ROOTID_OFFSET) : 0;
    kuid_t kroot = make_kuid(fs_ns, stored_root);

    // A root the caller sees as an ordinary uid needs the root uid in the value: revision 3.
    u32 mapped = from_kuid(current_user_ns(), kroot);
    if (mapped != 0 && mapped != 0xFFFFFFFFu) {
        if (alloc) {
            if (revision == CAP_REVISION_2) {
                u8* out = build_caps(value, CAP_REVISION_3, mapped, CAP_SIZE_3);
                kfree(tmpbuf);
                if (!out)
                    return -ENOMEM;
                *buffer = out;
            } else {
                put_unaligned_le32(mapped, reinterpret_cast<u8*>(tmpbuf) + CAP_ROOTID_OFFSET);
                *buffer = tmpbuf;
            }
        } else {
            kfree(tmpbuf);
        }
        return int(CAP_SIZE_3);
    }
    if (!rootid_maps_to_root(kroot)) {
        kfree(tmpbuf);
        return -EOVERFLOW;
    }
    // The caller's own root owns these capabilities: revision 2 says so without a uid.
    if (alloc) {
        if (revision == CAP_REVISION_3) {
            u8* out = build_caps(value, CAP_REVISION_2, 0, CAP_SIZE_2);
            kfree(tmpbuf);
            if (!out)
                return -ENOMEM;
            *buffer = out;
        } else {
            *buffer = tmpbuf;
        }
    } else {
        kfree(tmpbuf);
    }
    return int(CAP_SIZE_2);
}

int cap_convert_file_caps(dentry* dentry, void** ivalue, size_t size)
{
    const u8* value = static_cast<const u8*>(*ivalue);
    u32 revision = settable_revision(value, size);
    if (!revision)
        return -EINVAL;
    inode* inode = dentry->d_inode;
    if (!inode)
        return -EINVAL;
    if (!capable_wrt_inode_uidgid(inode, CAP_SETFCAP))
        return -EPERM;
    user_namespace* fs_ns = inode->i_sb->s_user_ns;
    if (size == CAP_SIZE_2 && ns_capable(fs_ns, CAP_SETFCAP))
        return int(size);  // the writer speaks for the file system's own root

    u32 rootid = revision == CAP_REVISION_3 ? get_unaligned_le32(value + CAP_ROOTID_OFFSET) : 0;
    kuid_t root = make_kuid(current_user_ns(), rootid);
    if (!uid_valid(root))
        return -EINVAL;
    u32 nsroot = from_kuid(fs_ns, root);
    if (nsroot == 0xFFFFFFFFu)
        return -EINVAL;
    u8* out = build_caps(value, CAP_REVISION_3, nsroot, CAP_SIZE_3);
    if (!out)
        return -ENOMEM;
    kvfree(*ivalue);
    *ivalue = out;
    return int(CAP_SIZE_3);
}

int cap_read_file_caps(dentry* dentry, file_caps* fc)
{
    memset(fc, 0, sizeof(*fc));
    inode* inode = dentry->d_inode;
    if (!inode)
        return -ENODATA;
    u8 value[CAP_SIZE_3];
    ssize_t size = __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, value, sizeof(value));
    if (size == -ENODATA || size == -EOPNOTSUPP)
        return -ENODATA;
    if (size < 0)
        return int(size);
    if (size < 4)
        return -EINVAL;
    fc->magic = get_unaligned_le32(value);
    user_namespace* fs_ns = inode->i_sb->s_user_ns;
    kuid_t root = make_kuid(fs_ns, 0);
    // Each revision has its exact size; revision 3 names its root, the others mean the file
    // system's own.
    u32 revision = fc->magic & CAP_REVISION_MASK;
    size_t want = revision == CAP_REVISION_1   ? CAP_SIZE_1
                  : revision == CAP_REVISION_2 ? CAP_SIZE_2
                  : revision == CAP_REVISION_3 ? CAP_SIZE_3
                                               : 0;
    if (!want || size_t(size) != want)
        return -EINVAL;
    if (revision == CAP_REVISION_3)
        root = make_kuid(fs_ns, get_unaligned_le32(value + CAP_ROOTID_OFFSET));
    // Capabilities owned by a root the caller cannot see count for nothing here.
    if (!rootid_maps_to_root(root))
        return -ENODATA;
    fc->permitted.cap[0] = get_unaligned_le32(value + 4);
    fc->inheritable.cap[0] = get_unaligned_le32(value + 8);
    if (revision != CAP_REVISION_1) {
        fc->permitted.cap[1] = get_unaligned_le32(value + 12) & CAP_LAST_U32_VALID_MASK;
        fc->inheritable.cap[1] = get_unaligned_le32(value + 16) & CAP_LAST_U32_VALID_MASK;
    }
    fc->rootid = root;
    return 0;
}

namespace {

// The "setuid-root and effective capabilities" notice comes once per boot.
bool fcap_root_warned;

// The file's own capabilities into the new permitted set (step 3 of the computation): 0 with
// *has_fcap and *effective set when it has some, or the error that refuses the exec.
int exec_file_caps(binprm* bprm, bool* has_fcap, bool* effective)
{
    cred* n = bprm->cred;
    const path* p = &bprm->file->f_path;
    if (!file_capabilities_enabled || !mount_allows_suid(p->mnt) || !current_in_userns(p->mnt->mnt_sb->s_user_ns))
        return 0;
    file_caps fc;
    int rc = cap_read_file_caps(p->dentry, &fc);
    if (rc == -ENODATA)
        return 0;
    if (rc < 0) {
        if (rc == -EINVAL)
            pr_notice("Invalid argument reading file caps for %s\n", bprm->filename);
        n->cap_permitted = CAP_EMPTY_SET;
        return rc;
    }
    n->cap_permitted = cap_combine(cap_intersect(n->cap_inheritable, fc.inheritable),
                                   cap_intersect(fc.permitted, n->cap_bset));
    *effective = fc.magic & CAP_EFFECTIVE_FLAG;
    *has_fcap = true;
    // A program that wants its capabilities effective gets all of them or does not run.
    if (*effective && !cap_issubset(fc.permitted, n->cap_permitted)) {
        n->cap_permitted = CAP_EMPTY_SET;
        return -EPERM;
    }
    return 0;
}

}  // namespace

int cap_exec_compute_creds(binprm* bprm)
{
    const cred* old = current_cred();
    cred* n = bprm->cred;
    n->cap_ambient = old->cap_ambient;
    if (WARN_ON(!cap_issubset(old->cap_ambient, cap_intersect(old->cap_permitted, old->cap_inheritable))))
        return -EPERM;

    n->cap_permitted = CAP_EMPTY_SET;
    bool effective = false, has_fcap = false;
    int rc = exec_file_caps(bprm, &has_fcap, &effective);
    if (rc)
        return rc;

    // Root, as real or effective user, gets every capability its sets allow; as the effective
    // user, with them effective.
    kuid_t root = make_kuid(n->user_ns, 0);
    if (!(old->securebits & SECBIT_NOROOT)) {
        if (has_fcap && !uid_eq(n->uid, root) && uid_eq(n->euid, root)) {
            if (!fcap_root_warned) {
                fcap_root_warned = true;
                pr_info("warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all capabilities.\n",
                        bprm->filename);
            }
        } else {
            if (uid_eq(n->euid, root) || uid_eq(n->uid, root))
                n->cap_permitted = cap_combine(old->cap_inheritable, old->cap_bset);
            if (uid_eq(n->euid, root))
                effective = true;
        }
    }

    bool gained = !cap_issubset(n->cap_permitted, old->cap_permitted);
    if (gained)
        bprm->personality_clear |= PER_CLEAR_ON_SETID;
    bool is_setid = !uid_eq(n->euid, old->uid) || !gid_eq(n->egid, old->gid);

    // An exec that others could exploit (shared file-system context, no new privileges, or a
    // tracer without the capability to follow) keeps the caller's IDs unless the caller may
    // set them anyway, and never more than its permitted set.
    if ((is_setid || gained) &&
        ((bprm->unsafe & ~LSM_UNSAFE_PTRACE) || !ptracer_has_capability(current, n->user_ns))) {
        if (!ns_capable(n->user_ns, CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
            n->euid = n->uid;
            n->egid = n->gid;
        }
        n->cap_permitted = cap_intersect(n->cap_permitted, old->cap_permitted);
    }

    n->suid = n->fsuid = n->euid;
    n->sgid = n->fsgid = n->egid;
    if (has_fcap || is_setid)
        n->cap_ambient = CAP_EMPTY_SET;
    n->cap_permitted = cap_combine(n->cap_permitted, n->cap_ambient);
    n->cap_effective = effective ? n->cap_permitted : n->cap_ambient;
    if (WARN_ON(!cap_issubset(n->cap_ambient, cap_intersect(n->cap_permitted, n->cap_inheritable))))
        return -EPERM;
    n->securebits &= ~SECBIT_KEEP_CAPS;

    bprm->caps_raised = is_setid || (!uid_eq(n->uid, root) &&
                                     (effective || !cap_issubset(n->cap_permitted, n->cap_ambient)));
    return 0;
}

}  // namespace varnu
