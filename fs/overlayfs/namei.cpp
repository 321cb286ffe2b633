// Merged lookup: a name is found in the upper layer and in the lower layers of the parent;
// whiteouts hide lower objects, opaque directories stop the descent, redirects point the
// search elsewhere. Also the overlay file handle that records copy-up origins.
//
// Lookup holds no overlay lock; the real lookups are the unlocked ones and run with the
// mounter's credentials.
#include "overlayfs.h"

#include <varnu/cred.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/xattr.h>

namespace varnu {

// ---- file handles ----

int ovl_fh_support(superblock* sb)
{
    // Zero means handles of this file system can't be decoded, and ovl_store_origin then records
    // an empty origin instead of a handle.
    if (!sb->s_export_op || !sb->s_export_op->fh_to_dentry)
        return 0;
    // Both non-zero values mean decoding works. -1 marks a file system with its own encoder, 1 one
    // that relies on the generic exportfs encoding.
    return sb->s_export_op->encode_fh ? -1 : 1;
}

// Packs the exportfs handle of a real dentry, prefixed by a header with the layer's uuid, into one
// buffer that the caller must kfree. Returns an ERR_PTR on failure and never nullptr, so callers
// test it with IS_ERR.
ovl_handle* ovl_make_real_handle(dentry* real, bool is_upper)
{
    u32 buf[OVL_FH_REAL_MAX / 4];
    int dwords = int(OVL_FH_REAL_MAX / 4);
    // exportfs counts in 32-bit words and replaces dwords with the size it used or needs. That is
    // why buflen is computed only after the call: a result of 3 words gives 12 bytes.
    int type = exportfs_encode_fh(real, buf, &dwords, 0);
    int buflen = dwords * 4;
    if (WARN_ON(type < 0 || buflen > int(OVL_FH_REAL_MAX) || type == FILEID_INVALID))
        return ERR_PTR<ovl_handle>(-EIO);
    auto* fh = static_cast<ovl_handle*>(kzalloc(OVL_FH_HEADER + size_t(buflen), GFP_KERNEL));
    if (!fh)
        return ERR_PTR<ovl_handle>(-ENOMEM);
    fh->version = OVL_FH_VERSION;
    fh->magic = OVL_FH_MAGIC;
    fh->len = u8(OVL_FH_HEADER + unsigned(buflen));
    fh->flags = OVL_FH_FLAG_BIG_ENDIAN | (is_upper ? OVL_FH_FLAG_PATH_UPPER : 0);
    fh->type = u8(type);
    // The uuid ties the handle to one file system. ovl_decode_real_handle compares it first, since
    // the same bytes could name an unrelated object elsewhere.
    memcpy(fh->uuid, real->d_sb->s_uuid, 16);
    memcpy(fh->fid, buf, size_t(buflen));
    return fh;
}

// len is the number of bytes actually held, while fh->len is what the handle claims. -EINVAL means
// the bytes are malformed; -ENODATA means a well-formed handle that can't be used here, which
// ovl_get_fh drops without a warning.
int ovl_check_handle(const ovl_handle* fh, int len)
{
    // A length byte below the header would make the real handle's length negative.
    if (len < int(OVL_FH_HEADER) || len < fh->len || fh->len < OVL_FH_HEADER)
        return -EINVAL;
    if (fh->magic != OVL_FH_MAGIC)
        return -EINVAL;
    if (fh->version > OVL_FH_VERSION || (fh->flags & ~OVL_FH_FLAG_ALL))
        return -ENODATA;
    // Only a handle written on this byte order (or valid in any) can be compared here.
    if (!(fh->flags & (OVL_FH_FLAG_BIG_ENDIAN | OVL_FH_FLAG_ANY_ENDIAN)))
        return -ENODATA;
    return 0;
}

// Returns a checked handle that the caller must kfree, or nullptr when there is none to use. A
// missing attribute, an empty one, a malformed handle and a failed read all give nullptr; only a
// failed allocation gives an ERR_PTR.
ovl_handle* ovl_get_fh(dentry* d, const char* name)
{
    // The first call passes no buffer and just asks for the size, the second one reads the value
    // into a buffer of that size.
    ssize_t res = vfs_getxattr(d, name, nullptr, 0);
    if (res < 0) {
        if (res == -ENODATA || res == -EOPNOTSUPP)
            return nullptr;
        goto fail;
    }
    if (res == 0)
        return nullptr;
    {
        auto* fh = static_cast<ovl_handle*>(kzalloc(size_t(res), GFP_KERNEL));
        if (!fh)
            return ERR_PTR<ovl_handle>(-ENOMEM);
        res = vfs_getxattr(d, name, fh, size_t(res));
        if (res < 0) {
            kfree(fh);
            goto fail;
        }
        int err = ovl_check_handle(fh, int(res));
        if (err) {
            if (err == -EINVAL)
                ovl_warn_rl("invalid origin (%*phN)\n", int(res), fh);
            kfree(fh);
            return nullptr;
        }
        return fh;
    }
fail:
    ovl_warn_rl("failed to get origin (%i)\n", int(res));
    return nullptr;
}

// Compares the stored handle byte for byte with fh, header included, so a difference in the upper
// flag alone also counts as a mismatch. Returns 0 if equal, -ESTALE if they differ and -ENODATA if
// no usable handle is stored.
int ovl_verify_handle(dentry* d, const char* name, const ovl_handle* fh)
{
    ovl_handle* ofh = ovl_get_fh(d, name);
    if (IS_ERR(ofh))
        return int(PTR_ERR(ofh));
    if (!ofh)
        return -ENODATA;
    int err = 0;
    if (fh->len != ofh->len || memcmp(fh, ofh, fh->len))
        err = -ESTALE;
    kfree(ofh);
    return err;
}

// Encodes real and checks it against the handle stored on d under name. With set, a missing handle
// is written instead of being reported; a different one is never overwritten and still gives
// -ESTALE.
int ovl_verify_set_fh(dentry* d, const char* name, dentry* real, bool is_upper, bool set)
{
    ovl_handle* fh = ovl_make_real_handle(real, is_upper);
    int err = 0;
    if (IS_ERR(fh)) {
        err = int(PTR_ERR(fh));
        fh = nullptr;
        goto fail;
    }
    err = ovl_verify_handle(d, name, fh);
    if (set && err == -ENODATA)
        err = vfs_setxattr(d, name, fh, fh->len, 0);
    if (err)
        goto fail;
    kfree(fh);
    return 0;
fail:
    ovl_warn_rl("failed to verify %s (%pd2, ino=%lu, err=%i)\n", is_upper ? "upper" : "origin",
                real, real->d_inode ? (unsigned long)real->d_inode->i_ino : 0ul, err);
    kfree(fh);
    return err;
}

// The index key is the whole handle in hex, so equal handles give equal names. The digits must
// stay lower case, because ovl_hex_value accepts no others when ovl_verify_index reads the name
// back.
char* ovl_index_name_of_handle(const ovl_handle* fh)
{
    // Two characters for each byte and one for the terminator, which kzalloc has already zeroed. A
    // byte 0x3a becomes the characters 3 and a.
    char* n = static_cast<char*>(kzalloc(size_t(fh->len) * 2 + 1, GFP_KERNEL));
    if (!n)
        return ERR_PTR<char>(-ENOMEM);
    static const char hex[] = "0123456789abcdef";
    const u8* b = reinterpret_cast<const u8*>(fh);
    for (unsigned i = 0; i < fh->len; i++) {
        n[2 * i] = hex[b[i] >> 4];
        n[2 * i + 1] = hex[b[i] & 15];
    }
    return n;
}

// The key is built with the upper flag clear, as ovl_store_origin does for the origin attribute.
// If the two differed, an entry's name would no longer match the origin handle that
// ovl_verify_index compares it with.
char* ovl_index_name(dentry* origin)
{
    ovl_handle* fh = ovl_make_real_handle(origin, false);
    if (IS_ERR(fh))
        return ERR_PTR<char>(int(PTR_ERR(fh)));
    char* n = ovl_index_name_of_handle(fh);
    kfree(fh);
    return n;
}

namespace {

// Acceptance test for connected decoding. Non-directories pass as they are; a directory must be
// hashed and lie below the root of the layer's mount, so that a handle can't lead to a directory
// outside the layer.
int ovl_acceptable(void* ctx, dentry* d)
{
    auto* mnt = static_cast<mount_public*>(ctx);
    if (!d_is_dir(d))
        return 1;
    if (d_unhashed(d))
        return 0;
    return is_subdir(d, mnt->mnt_root);
}

int ovl_accept_any(void*, dentry*) { return 1; }

}  // namespace

// Turns a stored handle back into a dentry of the given mount, with a reference the caller must
// drop. nullptr means the handle has no match here, and an ERR_PTR is a real failure, so callers
// have to check for both.
dentry* ovl_decode_real_handle(const ovl_handle* fh, mount_public* mnt, bool connected)
{
    // Not an error: ovl_check_origin_handle offers the same handle to one lower layer after the
    // other and relies on nullptr to go on to the next.
    if (memcmp(fh->uuid, mnt->mnt_sb->s_uuid, 16))
        return nullptr;
    int bytes = fh->len - int(OVL_FH_HEADER);
    if (bytes < 0 || bytes > int(OVL_FH_REAL_MAX))
        return nullptr;
    // The real handle sits at an odd offset in ours: decoders read it as 32-bit words.
    u32 words[OVL_FH_REAL_MAX / 4];
    memcpy(words, fh->fid, size_t(bytes));
    dentry* real = exportfs_decode_fh(mnt, words, bytes / 4, fh->type,
                                      connected ? ovl_acceptable : ovl_accept_any, mnt);
    if (IS_ERR(real)) {
        // A stale lower handle just means that the origin is unknown. A stale upper handle is
        // passed on as -ESTALE, because ovl_verify_index uses it to recognise an orphan entry.
        if (PTR_ERR(real) == -ESTALE && !(fh->flags & OVL_FH_FLAG_PATH_UPPER))
            return nullptr;
        return real;
    }
    if (!real)
        return nullptr;
    if (ovl_dentry_weird(real)) {
        dput(real);
        return nullptr;
    }
    return real;
}

// Finds the lower layer that fh belongs to and stores dentry and layer in *stackp, allocating it
// if the caller passed a null pointer. On success the caller owns both the dentry reference and
// the allocation. -ESTALE means that no layer knew the handle.
int ovl_check_origin_handle(ovl_mount_info* ofs, const ovl_handle* fh, bool connected,
                            dentry* upper, ovl_layer_path** stackp)
{
    dentry* origin = nullptr;
    u32 i;
    for (i = 0; i < ofs->lower_count; i++) {
        ovl_layer_desc* l = &ofs->layers[i];
        if (l->lower_sb && l->lower_sb->uuid_unusable)
            continue;
        // An ERR_PTR is non-null as well, so a decoding failure also ends the loop and is returned
        // below instead of trying further layers.
        origin = ovl_decode_real_handle(fh, l->mount, connected);
        if (origin)
            break;
    }
    if (!origin)
        return -ESTALE;
    if (IS_ERR(origin))
        return int(PTR_ERR(origin));
    // The exclusive or leaves only differing bits and S_IFMT drops the permissions: 0100644
    // against 0100600 gives zero, while a regular file against a directory (0100000 and 0040000)
    // does not. Copy-up keeps the type, so a difference means a wrong origin.
    if (upper && !ovl_whiteout_test(upper) &&
        ((upper->d_inode->i_mode ^ origin->d_inode->i_mode) & S_IFMT)) {
        ovl_warn_rl("invalid origin (%pd2, ftype=%x, origin ftype=%x).\n", upper,
                    upper->d_inode->i_mode & S_IFMT, origin->d_inode->i_mode & S_IFMT);
        dput(origin);
        return -EIO;
    }
    if (!*stackp) {
        *stackp = static_cast<ovl_layer_path*>(kzalloc(sizeof(ovl_layer_path), GFP_KERNEL));
        if (!*stackp) {
            dput(origin);
            return -ENOMEM;
        }
    }
    (*stackp)->dentry_ = origin;
    (*stackp)->layer = &ofs->layers[i];
    return 0;
}

// Records lower as the origin of upper. When the lower file system can't decode handles, value
// stays null and size 0, and ovl_get_fh later reads such an empty attribute as no handle.
int ovl_store_origin(dentry* d, dentry* lower, dentry* upper)
{
    ovl_handle* fh = nullptr;
    const void* value = nullptr;
    size_t size = 0;
    if (ovl_fh_support(lower->d_sb)) {
        fh = ovl_make_real_handle(lower, false);
        if (IS_ERR(fh))
            return int(PTR_ERR(fh));
        value = fh;
        size = fh->len;
    }
    // An upper layer without attributes makes no origin: that only costs inode numbers.
    int err = ovl_set_upper_xattr(d, upper, OVL_XATTR_ORIGIN, value, size, 0);
    kfree(fh);
    return err;
}

// ---- the index ----

dentry* ovl_lookup_index(ovl_mount_info* ofs, dentry* upper, dentry* origin, bool verify)
{
    char* name = ovl_index_name(origin);
    if (IS_ERR(name))
        return ERR_PTR<dentry>(int(PTR_ERR(name)));
    // The unlocked lookup takes the directory lock itself when it needs to, so the caller must not
    // hold the lock of index_dir.
    dentry* index = lookup_one_len_unlocked(name, ofs->index_dir, int(strlen(name)));
    if (IS_ERR(index)) {
        int err = int(PTR_ERR(index));
        if (err == -ENOENT) {
            index = nullptr;
        } else {
            ovl_warn_rl("failed inode index lookup (ino=%lu, key=%.*s, err=%i);\n"
                        "overlayfs: mount with '-o index=off' to disable inodes index.\n",
                        (unsigned long)origin->d_inode->i_ino, int(strlen(name)), name, err);
        }
        kfree(name);
        return index;
    }
    kfree(name);
    inode* in = index->d_inode;
    // A negative dentry still carries a reference, so this way out has to drop it before nullptr
    // reports that there is no entry.
    if (!in)
        goto out_none;
    // Without verify, a whiteout entry tells the caller that the object is gone. With verify it
    // falls through to the next test and counts as a bad index, giving -EIO.
    if (ovl_whiteout_test(index) && !verify) {
        dput(index);
        return ERR_PTR<dentry>(-ESTALE);
    }
    if (ovl_dentry_weird(index) || ovl_whiteout_test(index) ||
        ((in->i_mode ^ origin->d_inode->i_mode) & S_IFMT)) {
        ovl_warn_rl("bad index found (index=%pd2, ftype=%x, origin ftype=%x).\n", index,
                    in->i_mode & S_IFMT, origin->d_inode->i_mode & S_IFMT);
        dput(index);
        return ERR_PTR<dentry>(-EIO);
    }
    if (d_is_dir(index) && verify) {
        // A directory entry names its upper directory: the two must agree.
        int err;
        if (!upper) {
            ovl_warn_rl("suspected uncovered redirected dir found (origin=%pd2, index=%pd2).\n",
                        origin, index);
            err = -EIO;
        } else {
            err = ovl_verify_set_fh(index, OVL_XATTR_UPPER, upper, true, false);
            if (err == -ESTALE)
                ovl_warn_rl("suspected multiply redirected dir found (upper=%pd2, origin=%pd2, "
                            "index=%pd2).\n",
                            upper, origin, index);
            if (err)
                err = -EIO;
        }
        if (err) {
            dput(index);
            return ERR_PTR<dentry>(err);
        }
        return index;
    }
    // For a non-directory the entry is a hard link to the upper inode. An upper object with
    // another inode isn't the one indexed, so the result is the same as for no entry, not an
    // error.
    if (!d_is_dir(index) && upper && upper->d_inode != in)
        goto out_none;
    return index;
out_none:
    dput(index);
    return nullptr;
}

// Returns the upper object behind an index entry, with its own reference. A non-directory entry is
// itself that object; a directory entry only stores a handle, which has to be decoded in the upper
// mount. nullptr means no usable handle was stored.
dentry* ovl_index_upper(ovl_mount_info* ofs, dentry* index)
{
    if (!d_is_dir(index))
        return dget(index);
    ovl_handle* fh = ovl_get_fh(index, OVL_XATTR_UPPER);
    if (IS_ERR(fh))
        return ERR_PTR<dentry>(int(PTR_ERR(fh)));
    if (!fh)
        return nullptr;
    dentry* upper = ovl_decode_real_handle(fh, ofs->upper_mount, true);
    kfree(fh);
    if (IS_ERR_OR_NULL(upper))
        return upper ? upper : ERR_PTR<dentry>(-ESTALE);
    if (!d_is_dir(upper)) {
        ovl_warn_rl("invalid index upper (%pd2, upper=%pd2).\n", index, upper);
        dput(upper);
        return ERR_PTR<dentry>(-EIO);
    }
    return upper;
}

// Looks up an index entry by handle alone, when no origin dentry is at hand. nullptr means there
// is no entry, -ESTALE that a whiteout marks the object as removed, and -EIO that the entry is of
// a kind the overlay can't use.
dentry* ovl_get_index_by_handle(ovl_mount_info* ofs, const ovl_handle* fh)
{
    char* name = ovl_index_name_of_handle(fh);
    if (IS_ERR(name))
        return ERR_PTR<dentry>(int(PTR_ERR(name)));
    dentry* index = lookup_one_len_unlocked(name, ofs->index_dir, int(strlen(name)));
    kfree(name);
    if (IS_ERR(index))
        return PTR_ERR(index) == -ENOENT ? nullptr : index;
    if (!index->d_inode) {
        dput(index);
        return nullptr;
    }
    int err = 0;
    if (ovl_whiteout_test(index))
        err = -ESTALE;
    else if (ovl_dentry_weird(index))
        err = -EIO;
    if (err) {
        dput(index);
        return ERR_PTR<dentry>(err);
    }
    return index;
}

namespace {

int ovl_hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

// Checks that an index entry's name, its upper object and its lower origin agree. Returns 0 for a
// good or negative entry and -ENOENT for an orphan; the other errors say that the entry can't be
// trusted to match its name.
int ovl_verify_index(ovl_mount_info* ofs, dentry* index)
{
    if (!index->d_inode)
        return 0;
    const char* name = index->d_name.name;
    u32 len = index->d_name.len;
    // Such names are kept apart from malformed ones: they return at once and without a warning, as
    // no handle can start with this character.
    if (name[0] == '#')
        return -ESTALE;
    int err = -EINVAL;
    ovl_handle* fh = nullptr;
    dentry* origin = nullptr;
    dentry* upper = nullptr;
    // Each byte takes two digits, so an odd length can't be a handle. The upper bound limits the
    // allocation to the largest handle ovl_make_real_handle can build.
    if (len < 42 || (len & 1) || len / 2 > OVL_FH_HEADER + OVL_FH_REAL_MAX)
        goto fail;
    fh = static_cast<ovl_handle*>(kzalloc(len / 2, GFP_KERNEL));
    err = -ENOMEM;
    if (!fh)
        goto fail;
    err = -EINVAL;
    for (u32 i = 0; i < len / 2; i++) {
        int hi = ovl_hex_value(name[2 * i]), lo = ovl_hex_value(name[2 * i + 1]);
        if (hi < 0 || lo < 0)
            goto fail;
        // Reverses ovl_index_name_of_handle: the digits f and b give 15 and 11, and 15 << 4 | 11
        // is 251, or 0xfb.
        reinterpret_cast<u8*>(fh)[i] = u8(hi << 4 | lo);
    }
    err = ovl_check_handle(fh, int(len / 2));
    if (err)
        goto fail;
    // Whiteouts mark removed exported objects; directories are costly to verify and need it
    // only while their handles are exported.
    if (ovl_whiteout_test(index) || (d_is_dir(index) && !ofs->options.nfs_export)) {
        err = 0;
        goto out;
    }
    upper = ovl_index_upper(ofs, index);
    if (IS_ERR_OR_NULL(upper)) {
        err = upper ? int(PTR_ERR(upper)) : -ESTALE;
        upper = nullptr;
        if (err == -ESTALE)
            goto orphan;
        goto fail;
    }
    // The upper object's origin attribute has to hold the very handle that the entry's name spells
    // out.
    err = ovl_verify_handle(upper, OVL_XATTR_ORIGIN, fh);
    if (err)
        goto fail;
    // With a single link left, only the index entry itself still holds the inode. Whether overlay
    // names remain is then decided by ovl_get_nlink, which needs the lower origin; zero makes the
    // entry an orphan.
    if (!d_is_dir(index) && index->d_inode->i_nlink == 1) {
        ovl_layer_path* stack = nullptr;
        err = ovl_check_origin_handle(ofs, fh, false, index, &stack);
        if (err) {
            kfree(stack);
            goto fail;
        }
        origin = stack->dentry_;
        kfree(stack);
        if (!ovl_get_nlink(origin, index, 0))
            goto orphan;
    }
    err = 0;
    goto out;
orphan:
    ovl_warn_rl("orphan index entry (%pd2, ftype=%x, nlink=%u)\n", index,
                index->d_inode->i_mode & S_IFMT, index->d_inode->i_nlink);
    err = -ENOENT;
    goto out;
fail:
    ovl_warn_rl("failed to verify index (%pd2, ftype=%x, err=%i)\n", index,
                index->d_inode->i_mode & S_IFMT, err);
out:
    dput(upper);
    dput(origin);
    kfree(fh);
    return err;
}

// ---- lookup ----

namespace {

// Carried from layer to layer during one lookup, so what an upper layer found shapes the search in
// the next. ovl_lookup owns it and frees redirect_path on both of its ways out.
struct ovl_lookup_state {
    superblock* superblock_;
    // Starts as the dentry's own name. After a redirect it points into redirect_path, and from
    // then on a leading slash means a path from the layer's root.
    const char* lookup_name;
    u32 lookup_len;
    bool found_dir;
    bool found_opaque;
    // Ends the descent: set by a whiteout, an opaque directory, a file with its data or an object
    // that can't be merged. An absolute redirect clears it again.
    bool halt;
    // Tells ovl_lookup_in_dir that nothing lies below, so it can skip reading the opaque and
    // redirect attributes.
    bool last_layer;
    char* redirect_path;
    bool found_metacopy;
};

bool ovl_is_opaquedir(dentry* d) { return ovl_dir_xattr_is_y(d, OVL_XATTR_OPAQUE); }

// Recognises a real inode reserved by the overlay itself, through an overlay inode that is keyed
// by it, marked dead and has neither an upper nor a lower object. Meeting one means that layers
// overlap.
bool ovl_is_our_trap(superblock* sb, inode* real)
{
    inode* t = ilookup5_nowait(sb, u32(reinterpret_cast<uintptr_t>(real)),
                               [](inode* in, void* data) { return int(in->i_private == data); },
                               real);
    if (!t)
        return false;
    bool trap = (t->i_flags & S_DEAD) && !OVL_I(t)->upper_dentry && !OVL_I(t)->lower_inode;
    iput(t);
    return trap;
}

// Looks up one path component in one layer directory and updates the state. On success *ret holds
// a reference or is null if the name isn't there. prelen and post describe the path around the
// component, and last marks the final one.
int ovl_lookup_in_dir(dentry* base, ovl_lookup_state* d, const char* name, u32 namelen,
                      size_t prelen, const char* post, dentry** ret, bool last)
{
    dentry* this_ = lookup_one_len_unlocked(name, base, int(namelen));
    int err;
    if (IS_ERR(this_)) {
        err = int(PTR_ERR(this_));
        this_ = nullptr;
        // A name too long for this layer can't exist in it, so it counts as absent and the search
        // goes on below.
        if (err == -ENOENT || err == -ENAMETOOLONG)
            goto out;
        goto out_err;
    }
    if (!this_->d_inode)
        goto put_and_out;
    if (ovl_dentry_weird(this_)) {
        err = -EREMOTE;
        goto out_err;
    }
    if (ovl_whiteout_test(this_)) {
        d->halt = true;
        d->found_opaque = true;
        goto put_and_out;
    }
    // A metadata-only object above needs its data from a regular file; anything else of that name
    // ends the search.
    if (last && d->found_metacopy && !d_is_reg(this_)) {
        d->halt = true;
        goto put_and_out;
    }
    if (!d_can_lookup(this_)) {
        // A file can't be merged into a directory found higher up, nor be walked through in the
        // middle of a path. Either way it hides what lies below, so the search stops and the file
        // is dropped.
        if (d->found_dir || !last) {
            d->halt = true;
            goto put_and_out;
        }
        err = ovl_check_metacopy(this_);
        if (err < 0)
            goto out_err;
        // A file with its own data ends the descent, while a metadata-only one lets it continue to
        // the layer that holds the data. Its redirect is read below, as the data may lie under
        // another name.
        d->found_metacopy = err != 0;
        d->halt = !d->found_metacopy;
        if (!d->found_metacopy || d->last_layer)
            goto out;
    } else {
        if (ovl_is_our_trap(d->superblock_, this_->d_inode)) {
            err = -ELOOP;
            goto out_err;
        }
        if (last)
            d->found_dir = true;
        if (d->last_layer)
            goto out;
        // An opaque directory ends the descent at any component, but only the last one makes the
        // object itself opaque.
        if (ovl_is_opaquedir(this_)) {
            d->halt = true;
            if (last)
                d->found_opaque = true;
            goto out;
        }
    }
    {
        size_t postlen = strlen(post);
        char* buf = ovl_get_redirect_xattr(this_, prelen + postlen);
        if (IS_ERR(buf)) {
            err = int(PTR_ERR(buf));
            goto out_err;
        }
        if (buf) {
            if (buf[0] == '/') {
                // An absolute redirect continues below an opaque ancestor too.
                d->halt = false;
            } else {
                // A relative redirect replaces just this component. With the name /a/b/c and
                // redirect x on b, prelen is 3 and post is /c: x moves up by 3, /a/ goes in front
                // and /c behind, giving /a/x/c.
                size_t blen = strlen(buf);
                memmove(buf + prelen, buf, blen + 1);
                memcpy(buf, d->lookup_name, prelen);
            }
            memcpy(buf + strlen(buf), post, postlen + 1);
            // The old buffer may be what lookup_name and post point into, so it can be freed only
            // after the prefix and the tail have been copied out of it.
            kfree(d->redirect_path);
            d->redirect_path = buf;
            d->lookup_name = buf;
            d->lookup_len = u32(strlen(buf));
        }
    }
out:
    *ret = this_;
    return 0;
put_and_out:
    dput(this_);
    this_ = nullptr;
    goto out;
out_err:
    dput(this_);
    return err;
}

// A plain name takes one step, a path with a leading slash is walked component by component from
// base, which must then be the layer's root. The caller keeps its reference to base; *ret is
// written only on success.
int ovl_lookup_in_layer(dentry* base, ovl_lookup_state* d, dentry** ret)
{
    const char* s = d->lookup_name;
    if (s[0] != '/')
        return ovl_lookup_in_dir(base, d, d->lookup_name, d->lookup_len, 0, "", ret, true);
    size_t rem = d->lookup_len;
    dentry* dentry_ = nullptr;
    // Every turn of the loop drops the directory it has searched, so the caller's base needs an
    // extra reference for the first turn.
    dget(base);
    while (true) {
        if (WARN_ON(*s != '/')) {
            dput(base);
            return -EIO;
        }
        s++;
        rem--;
        size_t thislen = 0;
        while (thislen < rem && s[thislen] != '/')
            thislen++;
        const char* next = s + thislen;
        // What precedes this component, so that a redirect found here can take its place.
        size_t prelen = size_t(s - d->lookup_name);
        // ovl_lookup_in_dir allocates the new buffer before it frees the old one, so comparing the
        // pointers reliably shows whether a redirect was met.
        const char* before = d->redirect_path;
        int err = ovl_lookup_in_dir(base, d, s, u32(thislen), prelen, next, &dentry_,
                                    thislen == rem);
        dput(base);
        if (err)
            return err;
        if (!dentry_)
            break;
        // rem counts what is left from the end, which a redirect doesn't change. When /a/b/c turns
        // into /a/x/c at b, rem is 2 and the length 6, so the walk resumes at offset 4, the slash
        // before c. The old next may point into freed memory by then.
        rem -= thislen;
        if (!rem)
            break;
        // After a redirect the rest of the path is the tail of the new name.
        s = d->redirect_path != before ? d->lookup_name + (d->lookup_len - rem) : next;
        if (!d_can_lookup(dentry_)) {
            dput(dentry_);
            dentry_ = nullptr;
            break;
        }
        base = dentry_;
        dentry_ = nullptr;
    }
    *ret = dentry_;
    return 0;
}

}  // namespace

// Searches the parent's upper directory, then its lower stack, then the index, and builds the
// overlay inode from what was found. Each failure label releases what was gathered up to that
// point, so jumps must match the references held.
dentry* ovl_lookup(inode* dir, dentry* d, unsigned flags)
{
    superblock* sb = d->d_sb;
    ovl_mount_info* ofs = OVL_FS(sb);
    ovl_dentry_stack* poe = OVL_E(d->d_parent);
    ovl_dentry_stack* roe = OVL_E(sb->s_root);
    ovl_layer_path* stack = nullptr;
    ovl_layer_path* origin_path = nullptr;
    dentry* upperdir;
    dentry* upperdentry = nullptr;
    u32 ctr = 0;
    inode* in = nullptr;
    bool upperopaque = false;
    char* upperredirect = nullptr;
    int metacopy_size = 0;
    int err;
    bool uppermetacopy = false;
    bool had_origin = false;
    dentry* index = nullptr;
    dentry* origin = nullptr;  // the lower object the index is keyed by
    ovl_lookup_state st = {};
    const cred* old;

    if (d->d_name.len > u32(ofs->max_name_len))
        return ERR_PTR<dentry>(-ENAMETOOLONG);
    old = ovl_override_creds(sb);
    st.superblock_ = sb;
    st.lookup_name = d->d_name.name;
    st.lookup_len = d->d_name.len;
    // With no lower layers under the parent there is normally nothing further down. If redirects
    // are followed, though, an absolute one can still lead to the root's layers, so the attribute
    // has to be read.
    st.last_layer = !poe->lower_count && !ofs->options.follow_redirects;

    upperdir = ovl_upper_dentry_of(d->d_parent);
    if (upperdir) {
        err = ovl_lookup_in_layer(upperdir, &st, &upperdentry);
        if (err)
            goto out;
        if (upperdentry && ovl_dentry_remote(upperdentry)) {
            dput(upperdentry);
            err = -EREMOTE;
            goto out;
        }
        if (upperdentry && !st.found_dir) {
            ovl_handle* fh = ovl_get_fh(upperdentry, OVL_XATTR_ORIGIN);
            if (IS_ERR(fh)) {
                err = int(PTR_ERR(fh));
                goto out_put_upper;
            }
            if (fh) {
                err = ovl_check_origin_handle(ofs, fh, false, upperdentry, &origin_path);
                had_origin = !err;
                kfree(fh);
                // A stale origin isn't fatal: the upper file is complete without it and merely has
                // no known lower object.
                if (err && err != -ESTALE)
                    goto out_put_upper;
                err = 0;
            }
            if (st.found_metacopy)
                uppermetacopy = true;
        }
        // The upper redirect is copied, because the lower layers may replace st.redirect_path
        // while the inode needs the one found in the upper layer.
        if (st.redirect_path) {
            upperredirect = kstrdup(st.redirect_path, GFP_KERNEL);
            err = -ENOMEM;
            if (!upperredirect)
                goto out_put_upper;
            if (st.redirect_path[0] == '/')
                poe = roe;
        }
        // Saved before the descent, since whiteouts and opaque directories in lower layers set the
        // same flag but must not mark this entry as opaque.
        upperopaque = st.found_opaque;
    }

    if (!st.halt && poe->lower_count) {
        stack = static_cast<ovl_layer_path*>(
            kcalloc(ofs->lower_count, sizeof(ovl_layer_path), GFP_KERNEL));
        err = -ENOMEM;
        if (!stack)
            goto out_put_upper;
    }
    for (u32 i = 0; !st.halt && i < poe->lower_count; i++) {
        ovl_layer_path lower = poe->stack[i];
        dentry* this_ = nullptr;
        // Without redirects the parent's stack bounds the search. With them an absolute path may
        // reach layers the parent doesn't have, so only the lowest layer of the mount counts as
        // the last.
        if (!ofs->options.follow_redirects)
            st.last_layer = i == poe->lower_count - 1;
        else
            st.last_layer = lower.layer->layer_no == int(ofs->lower_count);
        err = ovl_lookup_in_layer(lower.dentry_, &st, &this_);
        if (err)
            goto out_put;
        if (!this_)
            continue;
        if (upperdentry && !ctr && d_is_dir(this_) && !ofs->no_xattr &&
            !ovl_has_origin_xattr(upperdentry)) {
            // A merge directory made before origins were kept: record it now.
            err = mnt_want_write(ofs->upper_mount);
            if (!err) {
                err = ovl_store_origin(d, this_, upperdentry);
                if (!err)
                    err = ovl_mark_impure(d->d_parent, upperdir);
                mnt_drop_write(ofs->upper_mount);
            }
            if (err) {
                dput(this_);
                goto out_put;
            }
        }
        if (upperdentry && !ctr &&
            ((d_is_dir(this_) && ofs->options.nfs_export && ofs->options.index) ||
             (!d_is_dir(this_) && ofs->options.index && had_origin))) {
            // The upper object must have come from this very lower object.
            err = ovl_verify_set_fh(upperdentry, OVL_XATTR_ORIGIN, this_, false, false);
            // A directory that doesn't match its recorded origin is left unmerged and the upper
            // one stands alone. For a file the mismatch fails the lookup.
            if (err) {
                dput(this_);
                if (d_is_dir(upperdentry)) {
                    err = 0;
                    break;
                }
                goto out_put;
            }
            origin = this_;
        }
        if (st.found_metacopy && ctr) {
            // Only the top metadata-only object and the data object enter the stack.
            dput(this_);
            continue;
        }
        if (st.found_metacopy)
            metacopy_size++;
        stack[ctr].dentry_ = this_;
        stack[ctr].layer = lower.layer;
        ctr++;
        // this_ is already in the stack and counted in ctr, so out_put drops its reference
        // together with the others.
        if (st.redirect_path && !ofs->options.follow_redirects) {
            ovl_warn_rl("refusing to follow redirect for (%pd2)\n", d);
            err = -EPERM;
            goto out_put;
        }
        if (st.halt)
            break;
        if (st.redirect_path && st.redirect_path[0] == '/' && poe != roe) {
            poe = roe;
            // Continue on the root's stack just below the current layer.
            i = u32(lower.layer->layer_no - 1);
        }
    }

    // An upper file with its own data halts the descent, so no path search ran and ctr is 0. The
    // object decoded from its origin handle then becomes the single stack entry, and its reference
    // moves along with it.
    if (upperdentry && !ctr && origin_path && !d_is_dir(upperdentry)) {
        if (!stack) {
            stack = origin_path;
        } else {
            stack[0] = *origin_path;
            kfree(origin_path);
        }
        origin_path = nullptr;
        ctr = 1;
        origin = stack[0].dentry_;
    }
    if (!upperdentry && ctr)
        origin = stack[0].dentry_;
    // With metadata only in layer 1 and the data in layer 2, the stack holds both, ctr is 2 and
    // stack[1] must be a file with its data.
    if (metacopy_size || uppermetacopy) {
        // The search must have ended on the object that holds the data.
        if (!ctr || ovl_check_metacopy(stack[ctr - 1].dentry_) != 0) {
            err = -EIO;
            goto out_put;
        }
        if (!ofs->options.metacopy) {
            // This one message has always carried the short prefix.
            if (__printk_ratelimit(__func__))
                pr_warn("overlay: refusing to follow metacopy origin for (%pd2)\n", d);
            err = -EPERM;
            goto out_put;
        }
    }

    if (origin && ofs->index_dir &&
        (!d_is_dir(origin) || (ofs->options.nfs_export && ofs->options.index))) {
        // A copied-up hard link is found through its index entry; an exported directory's
        // entry must name its upper directory.
        index = ovl_lookup_index(ofs, upperdentry, origin, true);
        if (IS_ERR(index)) {
            err = int(PTR_ERR(index));
            index = nullptr;
            goto out_put;
        }
    }
    {
        ovl_dentry_stack* oe = ovl_alloc_entry(ctr);
        err = -ENOMEM;
        if (!oe)
            goto out_put;
        for (u32 i = 0; i < ctr; i++)
            oe->stack[i] = stack[i];
        if (upperopaque)
            set_bit(ENT_OPAQUE, &oe->flags);
        if (upperdentry)
            set_bit(ENT_UPPER_ALIAS, &oe->flags);
        // From here on the dentry owns the entry and the references in it, so later failures go to
        // out and not to out_put, which would drop them twice.
        d->d_fs_private = oe;
        ctr = 0;  // the stack's references belong to the entry now
    }
    if (upperdentry || OVL_E(d)->lower_count) {
        ovl_dentry_stack* oe = OVL_E(d);
        ovl_inode_request req = {};
        // Without an upper object of its own, the index entry stands for it.
        if (!upperdentry && index)
            upperdentry = dget(index);
        req.index = index;
        req.upper = upperdentry;
        req.lowerpath = oe->lower_count ? &oe->stack[0] : nullptr;
        req.lower_count = oe->lower_count;
        req.redirect = upperredirect;
        // The top entry of a file supplies the metadata and the last one the data; with a single
        // entry both are the same object and this stays null.
        req.lowerdata = (oe->lower_count > 1 && !d_is_dir(oe->stack[0].dentry_))
                            ? oe->stack[oe->lower_count - 1].dentry_
                            : nullptr;
        // The redirect string and the upper reference are handed over to ovl_get_inode, and both
        // variables are cleared even if it fails. The index reference stays with this function and
        // is dropped below.
        upperredirect = nullptr;
        in = ovl_get_inode(sb, &req);
        upperdentry = nullptr;
        dput(index);
        index = nullptr;
        if (IS_ERR(in)) {
            err = int(PTR_ERR(in));
            goto out_free_oe;
        }
    }
    revert_creds(old);
    // An origin that a lower match made unnecessary.
    if (origin_path)
        dput(origin_path->dentry_);
    kfree(origin_path);
    kfree(stack);
    kfree(st.redirect_path);
    // If nothing was found, in is still null and the result is a negative dentry.
    return d_splice_alias(in, d);

out_free_oe:
    // The entry's stack is released with the dentry (its release operation).
    goto out;
out_put:
    for (u32 i = 0; i < ctr; i++)
        dput(stack[i].dentry_);
out_put_upper:
    dput(upperdentry);
    kfree(upperredirect);
out:
    dput(index);
    if (origin_path)
        dput(origin_path->dentry_);
    kfree(origin_path);
    kfree(stack);
    kfree(st.redirect_path);
    revert_creds(old);
    return ERR_PTR<dentry>(err);
}

bool ovl_lower_has_name(dentry* d)
{
    ovl_dentry_stack* poe = OVL_E(d->d_parent);
    // A negative dentry needs no new search: a whiteout in the upper layer set found_opaque during
    // lookup, and ovl_lookup kept that as ENT_OPAQUE.
    if (!d->d_inode)
        return ovl_dentry_is_opaque(d);
    // A positive entry without an upper object can only come from a lower layer.
    if (!ovl_upper_dentry_of(d))
        return true;
    bool positive = false;
    const cred* old = ovl_override_creds(d->d_sb);
    for (u32 i = 0; !positive && i < poe->lower_count; i++) {
        dentry* this_ = lookup_one_len_unlocked(d->d_name.name, poe->stack[i].dentry_,
                                                int(d->d_name.len));
        if (IS_ERR(this_)) {
            long err = PTR_ERR(this_);
            // An error other than a missing or too long name leaves the question open, so the name
            // is taken to exist.
            if (err != -ENOENT && err != -ENAMETOOLONG)
                positive = true;
            continue;
        }
        if (this_->d_inode)
            positive = !ovl_whiteout_test(this_);
        dput(this_);
    }
    revert_creds(old);
    return positive;
}

// Iterates over the real paths of d, starting with idx 0. It fills p and returns the idx for the
// next call, or -1 when p is the last one. With an upper and two lower objects, the calls return
// 1, 2 and -1.
int ovl_next_layer(int idx, dentry* d, path* p)
{
    ovl_dentry_stack* oe = OVL_E(d);
    BUG_ON(idx < 0);
    if (idx == 0) {
        ovl_upper_path(d, p);
        if (p->dentry)
            return oe->lower_count ? 1 : -1;
        // Without an upper object the first call already yields the first lower one, so the
        // returned index is 2 or -1.
        idx++;
    }
    BUG_ON(u32(idx) > oe->lower_count);
    p->dentry = oe->stack[idx - 1].dentry_;
    p->mnt = oe->stack[idx - 1].layer->mount;
    return u32(idx) < oe->lower_count ? idx + 1 : -1;
}

}  // namespace varnu
