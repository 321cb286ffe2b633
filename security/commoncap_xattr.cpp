// The capability policy's side of extended attributes: who may set and remove "security."
// attributes, and the "security.capability" value, which exec reads as the file's
// capabilities, which is stored as seen from the file system's user namespace and which is
// shown to and taken from each caller as seen from its own.
//
// The value is outside input (it comes from storage and from user space): every revision is
// accepted only with its exact size, and anything else is -EINVAL.
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>
#include <varnu/xattr.h>

namespace varnu {

namespace {

constexpr u32 CAP_REVISION_MASK = 0xFF000000;
constexpr u32 CAP_REVISION_1 = 0x01000000;
constexpr u32 CAP_REVISION_2 = 0x02000000;
constexpr u32 CAP_REVISION_3 = 0x03000000;
constexpr u32 CAP_EFFECTIVE_FLAG = 0x000001;
constexpr size_t CAP_SIZE_1 = 12;  // magic, then permitted and inheritable of capabilities 0-31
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

}  // namespace

// A root uid that is root somewhere on the way from the caller's user namespace up.
bool cap_rootid_maps_to_root(kuid_t root)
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

namespace {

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

int cap_decode_caps_value(const u8* value, ssize_t size, user_namespace* fs_ns, file_caps* fc)
{
    *fc = {};
    if (size < 4)
        return -EINVAL;
    fc->magic_etc = get_unaligned_le32(value);
    kuid_t root = make_kuid(fs_ns, 0);
    u32 revision = fc->magic_etc & CAP_REVISION_MASK;
    switch (revision) {
    case CAP_REVISION_1:
        if (size_t(size) != CAP_SIZE_1)
            return -EINVAL;
        break;
    case CAP_REVISION_2:
        if (size_t(size) != CAP_SIZE_2)
            return -EINVAL;
        break;
    case CAP_REVISION_3:
        if (size_t(size) != CAP_SIZE_3)
            return -EINVAL;
        root = make_kuid(fs_ns, get_unaligned_le32(value + CAP_ROOTID_OFFSET));
        break;
    default:
        return -EINVAL;
    }
    // Capabilities owned by a root the caller cannot see as root do not count for it.
    if (!cap_rootid_maps_to_root(root))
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

int cap_read_file_caps(dentry* dentry, file_caps* fc)
{
    *fc = {};
    inode* inode = dentry->d_inode;
    if (!inode)
        return -ENODATA;
    u8 value[CAP_SIZE_3];
    ssize_t size = __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, value, sizeof(value));
    if (size == -ENODATA || size == -EOPNOTSUPP)
        return -ENODATA;
    if (size < 0)
        return int(size);
    return cap_decode_caps_value(value, size, inode->i_sb->s_user_ns, fc);
}

int cap_check_setxattr(dentry* dentry, const char* name, const void* value, size_t size, int flags)
{
    // The file-capability value has its own rules, applied when it is converted.
    if (!is_security_name(name) || strcmp(name, XATTR_NAME_CAPS) == 0)
        return 0;
    return ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_check_removexattr(dentry* dentry, const char* name)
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

int cap_inode_read_caps_xattr(inode* inode, const char* name, void** buffer, bool alloc)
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
    if (!cap_rootid_maps_to_root(kroot)) {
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

int cap_convert_caps_xattr(dentry* dentry, void** ivalue, size_t size)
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

}  // namespace varnu
