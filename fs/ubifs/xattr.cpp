// Extended attributes: each attribute of an inode (the host) is an entry node keyed under the
// host with the hash of the name, and an inode of its own whose inline data is the value. The
// host counts its attributes, their accounted size and the length of their names.
#include "ubifs.h"

#include <uapi/varnu/capability.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/xattr.h>

namespace varnu {

// The largest list of names an inode may have (names and their terminating zeros).
constexpr int UBIFS_XATTR_LIST_MAX = 65536;
// The encryption context's attribute: it marks the host encrypted and is never listed.
static const char ubifs_crypt_ctx_name[] = "c";

// Attribute inodes get these empty tables, so they offer no inode or file operations of their own;
// their values are reached through the functions below.
static const inode_operations ubifs_xattr_no_iops = {};
static const file_operations ubifs_xattr_no_fops = {};

// Both a gate and a trigger: ubifs_xattr_add refuses a new attribute once the count has reached
// this number, and ubifs_xattr_purge_all starts work at the same number. With a limit of 3, three
// adds succeed, the fourth fails, and a host holding three is purged.
int ubifs_xattr_limit(const ubifs_fs* fs) { return (fs->leb_size / 2) / UBIFS_INO_NODE_SZ; }

// Together these give what one attribute adds to the host's xattr_size: the entry node with its
// name and terminating zero, and the inode node with its inline value, each rounded up to 8 bytes.
// Adding, replacing and dropping must all use them, or the counter drifts.
static int entry_bytes(int nlen) { return ubifs_align8(UBIFS_XENT_NODE_SZ + nlen + 1); }
static int value_bytes(int len) { return ubifs_align8(UBIFS_INO_NODE_SZ + len); }

static bool is_crypt_ctx(const char* name, int nlen)
{
    return nlen == 1 && name[0] == ubifs_crypt_ctx_name[0];
}

// On success the caller owns a reference and must iput it. Failure comes back as an ERR_PTR, never
// as null.
static inode* ubifs_xattr_inode_get(ubifs_fs* fs, u64 inum)
{
    inode* xino = ubifs_get_inode(fs->vfs_sb, (unsigned long)inum, inode_links::required);
    if (IS_ERR(xino)) {
        ubifs_error(fs, "dead extended attribute entry, error %d", int(PTR_ERR(xino)));
        return xino;
    }
    // An entry must lead to an inode marked as an attribute. Any other inode means a damaged
    // index, so its reference is released here and the caller sees -EINVAL.
    if (ubifs_inode_of(xino)->xattr)
        return xino;
    ubifs_error(fs, "corrupt extended attribute entry");
    iput(xino);
    return ERR_PTR<inode>(-EINVAL);
}

// The entry of `name` under the host into `xent` (a buffer of the largest entry size).
static int lookup_xent(ubifs_fs* fs, const inode* host, const char* name, int nlen, ubifs_dent_node* xent)
{
    ubifs_key key;
    u32 hash = fs->name_hash_fn(name, nlen);
    ubifs_assert(fs, !(hash & ~UBIFS_S_KEY_HASH_MASK));
    xent_key_init_hash(&key, host->i_ino, hash);
    // Different names can share a hash, so the name goes along with the key to pick the right
    // entry.
    return ubifs_tnc_fetch_named(fs, &key, xent, name, nlen);
}

// A buffer for the entry of `name` (of the largest entry size), once the name's length is
// checked; null with *err set otherwise.
static ubifs_dent_node* entry_buffer(const char* name, int* nlen, int* err)
{
    *nlen = int(strlen(name));
    // A name of exactly UBIFS_MAX_NLEN bytes is still accepted.
    if (*nlen > UBIFS_MAX_NLEN) {
        *err = -ENAMETOOLONG;
        return nullptr;
    }
    auto* xent = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_XENT_NODE_SZ, GFP_NOFS));
    *err = xent ? 0 : -ENOMEM;
    return xent;
}

// Creates an attribute the host does not have yet. The caller holds xattr_sem for writing and has
// just looked the name up in vain. Space is claimed first, then the inode is built with its value,
// and last the host's counters and the journal are updated under the host's ui_mutex. Each way out
// after the claim returns the budget.
static int ubifs_xattr_add(ubifs_fs* fs, inode* host, const char* name, const void* value, int size)
{
    ubifs_inode* host_ui = ubifs_inode_of(host);
    int nlen = int(strlen(name));
    entry_name nm{name, nlen, 0, 0};
    budget_request req{};
    // The claim covers one new inode with its value, one new entry and the host, which is
    // rewritten because its counters change. Data lengths are rounded up to 8, so a 5-byte value
    // claims 8.
    req.ino_created = 1;
    req.dent_created = 1;
    req.new_ino_d = unsigned(ubifs_align8(size));
    req.dirtied_ino = 1;
    req.dirtied_ino_d = unsigned(ubifs_align8(host_ui->data_len));

    if (int(host_ui->xattr_cnt) >= ubifs_xattr_limit(fs)) {
        ubifs_error(fs, "inode %lu already has too many xattrs (%d), cannot create more",
                    (unsigned long)host->i_ino, int(host_ui->xattr_cnt));
        return -ENOSPC;
    }
    // xattr_names leaves out the terminating zeros, so the count adds one for each name. Two names
    // of 20 bytes together and a new one of 10 give 20 + 2 + 10 + 1 = 33.
    int names = int(host_ui->xattr_names + host_ui->xattr_cnt) + nlen + 1;
    if (names > UBIFS_XATTR_LIST_MAX) {
        ubifs_error(fs, "cannot add one more xattr name to inode %lu, total names length would become %d, max. is %d",
                    (unsigned long)host->i_ino, names, UBIFS_XATTR_LIST_MAX);
        return -ENOSPC;
    }

    int err = ubifs_budget_claim(fs, &req);
    if (err)
        return err;
    inode* xino = ubifs_make_inode(fs, host, S_IFREG | 0777);
    if (IS_ERR(xino)) {
        ubifs_budget_return(fs, &req);
        return int(PTR_ERR(xino));
    }
    ubifs_inode* ui = ubifs_inode_of(xino);
    xino->i_mapping->a_ops = &empty_aops;
    xino->i_op = &ubifs_xattr_no_iops;
    xino->i_fop = &ubifs_xattr_no_fops;
    xino->i_flags |= S_SYNC | S_NOATIME | S_NOCMTIME;
    ui->xattr = 1;
    ui->flags |= UBIFS_XATTR_FL;
    // The extra byte means an empty value still gets a real buffer. GFP_NOFS keeps memory reclaim
    // from re-entering the filesystem while xattr_sem is held.
    ui->inline_data = kmalloc(size_t(size) + 1, GFP_NOFS);
    if (!ui->inline_data) {
        make_bad_inode(xino);
        iput(xino);
        ubifs_budget_return(fs, &req);
        return -ENOMEM;
    }
    memcpy(ui->inline_data, value, size_t(size));
    ui->data_len = size;
    xino->i_size = ui->ui_size = size;

    mutex_lock(&host_ui->ui_mutex);
    // The old counters and flags are kept so that a failed journal update can be undone before
    // ui_mutex is released; no other holder of that mutex sees the counts of an attribute that was
    // never written.
    u32 saved_cnt = host_ui->xattr_cnt, saved_size = host_ui->xattr_size, saved_names = host_ui->xattr_names;
    int saved_flags = host_ui->flags;
    host->i_ctime = current_time(host);
    host_ui->xattr_cnt++;
    host_ui->xattr_size += u32(entry_bytes(nlen) + value_bytes(size));
    host_ui->xattr_names += u32(nlen);
    // The flag has to be set before the journal update, which is handed the host. If the update
    // fails, saved_flags takes it away again.
    if (is_crypt_ctx(name, nlen))
        host_ui->flags |= UBIFS_CRYPT_FL;

    err = ubifs_jnl_entry_update(fs, host, &nm, xino, false, true);
    if (err) {
        host_ui->xattr_cnt = saved_cnt;
        host_ui->xattr_size = saved_size;
        host_ui->xattr_names = saved_names;
        host_ui->flags = saved_flags;
        mutex_unlock(&host_ui->ui_mutex);
        // The inode has no entry pointing to it, so it is marked bad before the reference is
        // dropped and cannot live on as a usable one.
        make_bad_inode(xino);
        iput(xino);
        ubifs_budget_return(fs, &req);
        return err;
    }
    ubifs_apply_inode_flags(host);
    mutex_unlock(&host_ui->ui_mutex);
    ubifs_budget_return(fs, &req);
    // Hashing waits until the journal has accepted the inode, so lookups by number cannot find one
    // whose creation failed.
    insert_inode_hash(xino);
    iput(xino);
    return 0;
}

// Swaps the value of an existing attribute; name and entry stay as they are. The new copy is
// allocated before anything changes, so a failed claim or allocation leaves the old value whole.
// The caller keeps its reference to xino and holds xattr_sem for writing.
static int ubifs_xattr_replace_value(ubifs_fs* fs, inode* host, inode* xino, const void* value, int size)
{
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_inode* ui = ubifs_inode_of(xino);
    budget_request req{};
    // Two inodes are rewritten: the attribute with its new value and the host with its new
    // xattr_size. A 5-byte value and 10 bytes of host data claim 8 + 16 = 24.
    req.dirtied_ino = 2;
    req.dirtied_ino_d = unsigned(ubifs_align8(size) + ubifs_align8(host_ui->data_len));
    ubifs_assert(fs, ui->data_len == xino->i_size);
    int err = ubifs_budget_claim(fs, &req);
    if (err)
        return err;
    void* copy = kmalloc(size_t(size) + 1, GFP_NOFS);
    if (!copy) {
        ubifs_budget_return(fs, &req);
        return -ENOMEM;
    }
    memcpy(copy, value, size_t(size));

    // Buffer, length and size change together under the attribute's own ui_mutex, the one
    // ubifs_xattr_fetch holds while it copies the value out.
    mutex_lock(&ui->ui_mutex);
    kfree(ui->inline_data);
    ui->inline_data = copy;
    xino->i_size = ui->ui_size = size;
    // The old length must be read before it is overwritten, as the size change below is worked out
    // from it.
    int old_len = ui->data_len;
    ui->data_len = size;
    mutex_unlock(&ui->ui_mutex);

    mutex_lock(&host_ui->ui_mutex);
    host->i_ctime = current_time(host);
    // The change is negative when the value shrinks, hence the signed arithmetic. If the inode
    // node size is a multiple of 8, going from 5 to 6 bytes gives 0, from 5 to 12 gives 8, and
    // from 12 to 5 gives -8.
    int delta = value_bytes(size) - value_bytes(old_len);
    host_ui->xattr_size = u32(int(host_ui->xattr_size) + delta);
    err = ubifs_jnl_xattr_inode_update(fs, xino, host);
    if (err) {
        host_ui->xattr_size = u32(int(host_ui->xattr_size) - delta);
        mutex_unlock(&host_ui->ui_mutex);
        // The old value is already freed and cannot be put back, so the cached inode is marked
        // bad. The caller still drops the reference.
        make_bad_inode(xino);
        ubifs_budget_return(fs, &req);
        return err;
    }
    mutex_unlock(&host_ui->ui_mutex);
    ubifs_budget_return(fs, &req);
    return 0;
}

// Sets an attribute, creating or replacing it as the lookup decides. XATTR_REPLACE on an absent
// name gives -ENODATA, XATTR_CREATE on a present one gives -EEXIST, and with neither flag both
// cases succeed. Pass check_lock as false when the host's i_rwsem is not held.
int ubifs_xattr_store(inode* host, const char* name, const void* value, size_t size, int flags, bool check_lock)
{
    ubifs_fs* fs = ubifs_fs_of(host);
    ubifs_inode* host_ui = ubifs_inode_of(host);
    if (check_lock)
        ubifs_assert(fs, rwsem_is_locked(&host->i_rwsem));
    // This bound also makes the later casts of size to int harmless.
    if (size > UBIFS_MAX_INO_DATA)
        return -ERANGE;
    int nlen, err;
    ubifs_dent_node* xent = entry_buffer(name, &nlen, &err);
    if (!xent)
        return err;

    // Held for writing from the lookup to the end of the change; otherwise two callers could both
    // find the name absent and both add it.
    down_write(&host_ui->xattr_sem);
    err = lookup_xent(fs, host, name, nlen, xent);
    if (err == -ENOENT) {
        err = (flags & XATTR_REPLACE) ? -ENODATA : ubifs_xattr_add(fs, host, name, value, int(size));
    } else if (!err) {
        if (flags & XATTR_CREATE) {
            err = -EEXIST;
        } else {
            inode* xino = ubifs_xattr_inode_get(fs, le64_to_cpu(xent->inum));
            if (IS_ERR(xino)) {
                err = int(PTR_ERR(xino));
            } else {
                err = ubifs_xattr_replace_value(fs, host, xino, value, int(size));
                iput(xino);
            }
        }
    }
    up_write(&host_ui->xattr_sem);
    kfree(xent);
    return err;
}

// Returns the length of the value. With a null buf nothing is copied, so a caller can ask for the
// size first; a buffer that is too small gives -ERANGE and stays untouched.
ssize_t ubifs_xattr_fetch(inode* host, const char* name, void* buf, size_t size)
{
    ubifs_fs* fs = ubifs_fs_of(host);
    ubifs_inode* host_ui = ubifs_inode_of(host);
    int nlen, err;
    ubifs_dent_node* xent = entry_buffer(name, &nlen, &err);
    if (!xent)
        return err;

    ssize_t ret;
    down_read(&host_ui->xattr_sem);
    err = lookup_xent(fs, host, name, nlen, xent);
    if (err) {
        // A missing entry is reported as a missing attribute; other lookup errors pass through
        // unchanged.
        ret = err == -ENOENT ? -ENODATA : err;
        goto out;
    }
    {
        inode* xino = ubifs_xattr_inode_get(fs, le64_to_cpu(xent->inum));
        if (IS_ERR(xino)) {
            ret = PTR_ERR(xino);
            goto out;
        }
        ubifs_inode* ui = ubifs_inode_of(xino);
        ubifs_assert(fs, xino->i_size == ui->data_len);
        // The host's total also counts node headers and the entry, so it must exceed the length of
        // any single value.
        ubifs_assert(fs, host_ui->xattr_size > u32(ui->data_len));
        mutex_lock(&ui->ui_mutex);
        if (buf && size_t(ui->data_len) > size) {
            ret = -ERANGE;
        } else {
            if (buf)
                memcpy(buf, ui->inline_data, size_t(ui->data_len));
            ret = ui->data_len;
        }
        mutex_unlock(&ui->ui_mutex);
        iput(xino);
    }
out:
    up_read(&host_ui->xattr_sem);
    kfree(xent);
    return ret;
}

static bool ubifs_xattr_name_shown(const char* name, int nlen)
{
    if (is_crypt_ctx(name, nlen))
        return false;
    // The length is tested first so that memcmp does not read past a name shorter than the prefix.
    // Names under this prefix are listed only for callers with CAP_SYS_ADMIN.
    if (nlen >= int(XATTR_TRUSTED_PREFIX_LEN) && !memcmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
        return capable(CAP_SYS_ADMIN);
    return true;
}

// The host's entries in key order, with the message the listing and the purge give when the
// index fails them.
template <typename Visit>
static int walk_xents(ubifs_fs* fs, const inode* host, Visit visit)
{
    int err = ubifs_walk_xents(fs, host->i_ino, visit);
    // -ERANGE is the listing's own answer when its buffer is full, not an index failure, so it is
    // passed on without a message.
    if (err && err != -ERANGE)
        ubifs_error(fs, "cannot find next direntry, error %d", err);
    return err;
}

ssize_t ubifs_xattr_list(dentry* d, char* buffer, size_t size)
{
    inode* host = d_inode(d);
    ubifs_fs* fs = ubifs_fs_of(host);
    ubifs_inode* host_ui = ubifs_inode_of(host);

    down_read(&host_ui->xattr_sem);
    // This is an upper bound, since hidden names are counted too. For "user.a" and "c" it gives 7
    // + 2 = 9, while the listing writes only the 7 bytes of "user.a" and its zero. A buffer
    // smaller than the bound is refused even if the visible names would fit.
    size_t needed = size_t(host_ui->xattr_names) + host_ui->xattr_cnt;
    if (!buffer) {
        up_read(&host_ui->xattr_sem);
        return ssize_t(needed);
    }
    if (needed > size) {
        up_read(&host_ui->xattr_sem);
        return -ERANGE;
    }
    // The counters set the size checked above; on a damaged medium the index may hold more
    // entries than they admit, so every name is checked against the room left.
    size_t written = 0;
    int err = walk_xents(fs, host, [&](const ubifs_dent_node* xent) {
        int nlen = le16_to_cpu(xent->nlen);
        const char* name = reinterpret_cast<const char*>(xent->name);
        if (!ubifs_xattr_name_shown(name, nlen))
            return 0;
        // written never exceeds size, so the subtraction cannot wrap around.
        if (size_t(nlen) + 1 > size - written)
            return -ERANGE;
        memcpy(buffer + written, name, size_t(nlen));
        buffer[written + size_t(nlen)] = 0;
        written += size_t(nlen) + 1;
        return 0;
    });
    up_read(&host_ui->xattr_sem);
    if (err)
        return err;
    ubifs_assert(fs, written <= size);
    return ssize_t(written);
}

// Removes one attribute's entry and inode and takes its share off the host's counters. The caller
// holds xattr_sem for writing, has already cleared the link count of xino, and keeps its reference
// to it.
static int ubifs_xattr_drop(ubifs_fs* fs, inode* host, inode* xino, const char* name, int nlen)
{
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_inode* ui = ubifs_inode_of(xino);
    entry_name nm{name, nlen, 0, 0};
    budget_request req{};
    req.dent_changed = 1;
    req.dirtied_ino = 2;
    req.dirtied_ino_d = unsigned(ubifs_align8(host_ui->data_len));
    ubifs_assert(fs, ui->data_len == xino->i_size);
    int err = ubifs_budget_claim(fs, &req);
    if (err)
        return err;

    mutex_lock(&host_ui->ui_mutex);
    u32 saved_cnt = host_ui->xattr_cnt, saved_size = host_ui->xattr_size, saved_names = host_ui->xattr_names;
    host->i_ctime = current_time(host);
    host_ui->xattr_cnt--;
    // Must mirror the sum added in ubifs_xattr_add, with the current value length;
    // ubifs_xattr_replace_value keeps the total in step when that length changes.
    host_ui->xattr_size -= u32(entry_bytes(nlen) + value_bytes(ui->data_len));
    host_ui->xattr_names -= u32(nlen);
    err = ubifs_jnl_xattr_remove(fs, host, xino, &nm);
    if (err) {
        host_ui->xattr_cnt = saved_cnt;
        host_ui->xattr_size = saved_size;
        host_ui->xattr_names = saved_names;
        mutex_unlock(&host_ui->ui_mutex);
        ubifs_budget_return(fs, &req);
        make_bad_inode(xino);
        return err;
    }
    mutex_unlock(&host_ui->ui_mutex);
    ubifs_budget_return(fs, &req);
    return 0;
}

int ubifs_xattr_unset(inode* host, const char* name)
{
    ubifs_fs* fs = ubifs_fs_of(host);
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_assert(fs, rwsem_is_locked(&host->i_rwsem));
    int nlen, err;
    ubifs_dent_node* xent = entry_buffer(name, &nlen, &err);
    if (!xent)
        return err;

    down_write(&host_ui->xattr_sem);
    err = lookup_xent(fs, host, name, nlen, xent);
    if (err) {
        if (err == -ENOENT)
            err = -ENODATA;
    } else {
        inode* xino = ubifs_xattr_inode_get(fs, le64_to_cpu(xent->inum));
        if (IS_ERR(xino)) {
            err = int(PTR_ERR(xino));
        } else {
            ubifs_assert(fs, xino->i_nlink == 1);
            // The link count goes to zero before the drop, so that the last iput evicts the inode
            // instead of keeping it cached. If the drop fails the attribute still exists, and the
            // count is set back to 1.
            clear_nlink(xino);
            err = ubifs_xattr_drop(fs, host, xino, name, nlen);
            if (err)
                set_nlink(xino, 1);
            iput(xino);
        }
    }
    up_write(&host_ui->xattr_sem);
    kfree(xent);
    return err;
}

// Does nothing for a host below the limit. Otherwise each attribute is dropped with its own budget
// claim and journal update, so a failure midway leaves the earlier ones gone and the counters
// matching what remains.
int ubifs_xattr_purge_all(inode* host)
{
    ubifs_fs* fs = ubifs_fs_of(host);
    ubifs_inode* host_ui = ubifs_inode_of(host);
    if (int(host_ui->xattr_cnt) < ubifs_xattr_limit(fs))
        return 0;

    ubifs_warning(fs, "inode %lu has too many xattrs, doing a non-atomic deletion", (unsigned long)host->i_ino);
    down_write(&host_ui->xattr_sem);
    int err = walk_xents(fs, host, [&](const ubifs_dent_node* xent) {
        const char* name = reinterpret_cast<const char*>(xent->name);
        int nlen = le16_to_cpu(xent->nlen);
        inode* xino = ubifs_get_inode(fs->vfs_sb, (unsigned long)le64_to_cpu(xent->inum), inode_links::required);
        if (IS_ERR(xino)) {
            int e = int(PTR_ERR(xino));
            ubifs_error(fs, "dead directory entry '%s', error %d", name, e);
            // An entry whose inode cannot be read ends the purge and turns the filesystem
            // read-only, unlike a single set, get or removal, which just returns the error.
            ubifs_switch_to_ro_once(fs, e);
            return e;
        }
        ubifs_assert(fs, ubifs_inode_of(xino)->xattr);
        clear_nlink(xino);
        int e = ubifs_xattr_drop(fs, host, xino, name, nlen);
        iput(xino);
        if (e)
            ubifs_error(fs, "cannot remove xattr, error %d", e);
        return e;
    });
    up_write(&host_ui->xattr_sem);
    return err;
}

// Acts only on an attribute inode that is already in memory; ilookup reads nothing from the
// medium. With its link count cleared, the inode is evicted when the last reference goes.
void ubifs_xattr_inode_forget(ubifs_fs* fs, u64 xattr_inum)
{
    inode* xino = ilookup(fs->vfs_sb, u32(xattr_inum));
    if (xino) {
        clear_nlink(xino);
        iput(xino);
    }
}

int ubifs_xattr_handler_get(const xattr_handler* handler, dentry* d, inode* ino, const char* name, void* buffer,
                            size_t size)
{
    // The handler is given the name without its prefix, while entries are stored and hashed under
    // the full name, so the prefix must be restored first.
    return int(ubifs_xattr_fetch(ino, xattr_full_name(handler, name), buffer, size));
}

int ubifs_xattr_handler_set(const xattr_handler* handler, dentry* d, inode* ino, const char* name, const void* value,
                            size_t size, int flags)
{
    name = xattr_full_name(handler, name);
    // A null value asks for removal. A non-null value of size 0 is stored as an empty attribute.
    // Both paths assert that the host's i_rwsem is held.
    if (value)
        return ubifs_xattr_store(ino, name, value, size, flags, true);
    return ubifs_xattr_unset(ino, name);
}

const xattr_handler ubifs_user_handler = {
    .prefix = XATTR_USER_PREFIX,
    .get = ubifs_xattr_handler_get,
    .set = ubifs_xattr_handler_set,
};

const xattr_handler ubifs_trusted_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .get = ubifs_xattr_handler_get,
    .set = ubifs_xattr_handler_set,
};

// The null pointer marks the end of the table and must stay last.
const xattr_handler* const ubifs_xattr_handler_table[] = {
    &ubifs_user_handler,
    &ubifs_trusted_handler,
    nullptr,
};

}  // namespace varnu
