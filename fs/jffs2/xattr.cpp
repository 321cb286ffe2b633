// Extended attributes: datum nodes hold one name/value pair under an xid, reference nodes
// bind an inode to an xid; equal pairs are shared between inodes by counting. Datums load
// lazily and are unloaded again once their buffers pass the memory threshold.
//
// xattr_sem guards every record here; lookups start with it held for reading and upgrade by
// releasing and retaking it for writing. Lock order: alloc_sem (a reservation) before
// xattr_sem.
#include "nodemgmt.h"

#include <uapi/varnu/xattr.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/mtd/mtd.h>
#include <varnu/rwsem.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/xattr.h>

namespace varnu {

namespace {

// Usage that reaches this figure starts a reclaim, which aims at four fifths of what it found:
// from 32768 bytes down to 26214 or less. The sweep may fall short of that when the remaining
// datums are hot or bound.
constexpr u32 XDATUM_MEM_THRESHOLD = 32768;
constexpr int JFFS2_CAP_SYS_ADMIN = 21;
// The node fields: an 8-bit name length and a 16-bit value length.
constexpr size_t JFFS2_XATTR_NAME_MAX = 255;
constexpr size_t JFFS2_XATTR_VALUE_MAX = 65535;

// Shared by all mounts: where the next reclaim starts.
unsigned reclaim_index;

// Bit 0 of seq is the deletion marker. save_xattr_ref hands out even numbers and adds the bit for
// a dead reference, so marking one dead leaves its place in the order of writes unchanged.
bool ref_is_dead(const jffs2_xattr_ref* ref) { return ref->seq & 1; }

// The loaded buffer: name, NUL, value.
char* xvalue_of(const jffs2_xattr_datum* xd) { return xd->buf + xd->name_len + 1; }

// A node chain ends with a pointer back to the record that owns it, not with null. The cast value
// serves as an end mark to compare with; following it as a node reference would read the owner's
// own fields as a node.
jffs2_node_ref* chain_end(void* owner) { return static_cast<jffs2_node_ref*>(owner); }

// A fresh datum: no nodes (its chain ends at itself), unloaded, unhashed.
void init_datum(jffs2_xattr_datum* xd)
{
    // The self-pointing link matters as much as the chain end: later code calls list_unlink_init
    // on datums that may be on no list, and that works because the link then points at itself.
    memset(xd, 0, sizeof(*xd));
    xd->nodes = chain_end(xd);
    xd->kind = JFFS2_CLASS_XATTR_DATUM;
    list_init(&xd->hash_link);
}

// The size stored in totlen and used for reservations and accounting. A 4-byte name and a 2-byte
// value make 4 + 1 + 2 = 7 payload bytes after the header, and the sum is then padded.
// do_verify_xattr_datum recomputes totlen with this function, so a change here makes nodes already
// on the medium look inconsistent.
u32 datum_node_size(u32 name_len, u32 value_len)
{
    return jffs2_pad(sizeof(jffs2_raw_xattr_node) + name_len + 1 + value_len);
}

// The prefix seeds both CRCs, so the same name under another prefix normally hashes elsewhere. The
// key is a filter, not an identity: a name and value with the same bytes, such as "a" and "a",
// cancel to 0. create_xattr_datum therefore still compares the bytes.
u32 xattr_hashkey(int xprefix, const char* xname, u32 name_len, const char* xvalue, u32 value_len)
{
    return crc32_le(u32(xprefix), reinterpret_cast<const u8*>(xname), name_len) ^
           crc32_le(u32(xprefix), reinterpret_cast<const u8*>(xvalue), value_len);
}

// Every unchecked node of a chain now counts as used; the newest becomes pristine.
void mark_chain_checked(jffs2_fs_info* c, jffs2_node_ref* head, void* owner)
{
    // Block and filesystem totals must change together with the node state, so the whole walk runs
    // under erase_completion_lock. A node of 64 bytes takes 64 from both unchecked counters and
    // adds 64 to both used counters. Nodes in another state are passed over, which makes a second
    // call on the same chain harmless.
    spin_lock_guard g(&c->erase_completion_lock);
    for (jffs2_node_ref* raw = head; raw && raw != chain_end(owner); raw = raw->chain) {
        if (jffs2_ref_state(raw) != REF_UNCHECKED)
            continue;
        jffs2_erase_block_info* jeb = jffs2_block_of(c, jffs2_ref_ofs(raw));
        u32 len = jffs2_ref_len(c, jeb, raw);
        jeb->unchecked_bytes -= len;
        c->unchecked_bytes -= len;
        jeb->used_size += len;
        c->used_size += len;
        jffs2_ref_set_state(raw, raw == head ? REF_PRISTINE : REF_NORMAL);
    }
}

bool chain_has_unchecked(jffs2_node_ref* head, void* owner)
{
    // The walk covers the older copies too. A pristine newest node may still be followed by an
    // unchecked one whose bytes are counted in unchecked_bytes.
    for (jffs2_node_ref* raw = head; raw && raw != chain_end(owner); raw = raw->chain)
        if (jffs2_ref_state(raw) == REF_UNCHECKED)
            return true;
    return false;
}

// Drops the memory copy and leaves the nodes alone, so a later load can read the pair back. It
// also takes the datum off the content index, which keeps the rule that an indexed datum has a
// buffer. A dead datum is refused because its hash_link is then in use for the unchecked or the
// dead list.
void unload_xattr_datum(jffs2_fs_info* c, jffs2_xattr_datum* xd)
{
    BUG_ON(xd->flags & JFFS2_XFLAGS_DEAD);
    if (!xd->buf)
        return;
    c->xdatum_mem_usage -= xd->name_len + 1 + xd->value_len;
    kfree(xd->buf);
    xd->buf = nullptr;
    list_unlink_init(&xd->hash_link);
    xd->key = 0;
}

// Needs xattr_sem held for writing, since it frees buffers that readers use. This is a
// second-chance sweep: a hot datum loses its mark and keeps its buffer, a cold one is unloaded
// unless bound. One call visits a bucket at most once, so a datum that has just been loaded
// survives it.
void reclaim_xattr_datum(jffs2_fs_info* c)
{
    if (c->xdatum_mem_usage < c->xdatum_mem_threshold)
        return;
    u32 before = c->xdatum_mem_usage;
    u32 target = before * 4 / 5;
    for (unsigned n = 0; n < JFFS2_XATTR_HASH_SIZE; n++) {
        for (jffs2_xattr_datum* xd : list_entries_safe(&c->xattrindex[reclaim_index], &jffs2_xattr_datum::hash_link)) {
            if (xd->flags & JFFS2_XFLAGS_HOT) {
                xd->flags &= ~JFFS2_XFLAGS_HOT;
            } else if (!(xd->flags & JFFS2_XFLAGS_BIND)) {
                unload_xattr_datum(c, xd);
            }
            // Stopping here leaves reclaim_index on the current bucket, so the next reclaim
            // resumes there instead of favouring the start of the table.
            if (c->xdatum_mem_usage <= target)
                goto out;
        }
        reclaim_index = (reclaim_index + 1) % JFFS2_XATTR_HASH_SIZE;
    }
out:
    pr_notice("jffs2: notice: (%d) %s: xdatum_mem_usage from %u byte to %u byte (%u byte reclaimed)\n",
              jffs2_task_nr(), "reclaim_xattr_datum", before, c->xdatum_mem_usage, before - c->xdatum_mem_usage);
}

// 0: checked; 1: unusable; negative: a transient error.
int do_verify_xattr_datum(jffs2_fs_info* c, jffs2_xattr_datum* xd)
{
    jffs2_node_ref* raw = xd->nodes;
    // A datum whose nodes all went (erased with their blocks) has nothing left to check: its
    // chain ends at the datum itself, which is no reference to read.
    if (!raw || raw == chain_end(xd)) {
        xd->flags |= JFFS2_XFLAGS_INVALID;
        return 1;
    }
    // A pristine newest node counts as checked, with its lengths and CRC already held in xd. In
    // that case just the older nodes of the chain remain to be moved out of the unchecked totals
    // below.
    if (jffs2_ref_state(raw) != REF_PRISTINE) {
        jffs2_raw_xattr_node rx;
        size_t readlen = 0;
        u32 ofs = jffs2_ref_ofs(raw);
        int rc = jffs2_flash_read(c, ofs, sizeof(rx), &readlen, reinterpret_cast<u8*>(&rx));
        if (rc || readlen != sizeof(rx)) {
            pr_warn("jffs2: warning: (%d) %s: jffs2_flash_read()=%d, req=%zu, read=%zu at %#08x\n", jffs2_task_nr(),
                    "do_verify_xattr_datum", rc, sizeof(rx), readlen, ofs);
            // A failed or short read leaves the flags as they were, so a later attempt reads the
            // node again. The CRC and consistency failures below set JFFS2_XFLAGS_INVALID, which
            // makes later loads give up at once.
            return rc ? rc : -EIO;
        }
        u32 crc = jffs2_crc(&rx, sizeof(rx) - 4);
        if (crc != j32_get(rx.node_crc)) {
            pr_err("jffs2: error: (%d) %s: node CRC failed at %#08x, read=%#08x, calc=%#08x\n", jffs2_task_nr(),
                   "do_verify_xattr_datum", ofs, j32_get(rx.node_crc), crc);
            xd->flags |= JFFS2_XFLAGS_INVALID;
            return 1;
        }
        u32 totlen = datum_node_size(rx.name_len, j16_get(rx.value_len));
        if (j16_get(rx.magic) != JFFS2_MAGIC_BITMASK || j16_get(rx.nodetype) != JFFS2_NODETYPE_XATTR ||
            j32_get(rx.totlen) != totlen || j32_get(rx.xid) != xd->xid || j32_get(rx.version) != xd->version) {
            pr_err("jffs2: error: (%d) %s: inconsistent xdatum at %#08x, magic=%#04x/%#04x, nodetype=%#04x/%#04x, "
                   "totlen=%u/%u, xid=%u/%u, version=%u/%u\n",
                   jffs2_task_nr(), "do_verify_xattr_datum", ofs, j16_get(rx.magic), JFFS2_MAGIC_BITMASK,
                   j16_get(rx.nodetype), JFFS2_NODETYPE_XATTR, j32_get(rx.totlen), totlen, j32_get(rx.xid), xd->xid,
                   j32_get(rx.version), xd->version);
            xd->flags |= JFFS2_XFLAGS_INVALID;
            return 1;
        }
        // Lengths and data CRC are taken over after the header has passed its checks, because
        // do_load_xattr_datum sizes its buffer and its read from them.
        xd->prefix = rx.prefix;
        xd->name_len = rx.name_len;
        xd->value_len = j16_get(rx.value_len);
        xd->data_crc = j32_get(rx.data_crc);
    }
    mark_chain_checked(c, xd->nodes, xd);
    // Checked, it leaves the unchecked list: a load hashes it through the same link, and a
    // datum left on both lists would join them into one ring that never reaches either head.
    list_unlink_init(&xd->hash_link);
    return 0;
}

int do_load_xattr_datum(jffs2_fs_info* c, jffs2_xattr_datum* xd)
{
    u32 length = xd->name_len + 1 + xd->value_len;
    auto* data = static_cast<char*>(kmalloc(length, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    u32 ofs = jffs2_ref_ofs(xd->nodes) + sizeof(jffs2_raw_xattr_node);
    size_t readlen = 0;
    int ret = jffs2_flash_read(c, ofs, length, &readlen, reinterpret_cast<u8*>(data));
    if (ret || readlen != length) {
        pr_warn("jffs2: warning: (%d) %s: jffs2_flash_read() returned %d, request=%d, readlen=%zu, at %#08x\n",
                jffs2_task_nr(), "do_load_xattr_datum", ret, int(length), readlen, ofs);
        kfree(data);
        return ret ? ret : -EIO;
    }
    // strcmp on the name depends on this terminator. It is set before the CRC is computed, and the
    // writer's CRC also covers a NUL at this position, so a good node still matches.
    data[xd->name_len] = 0;
    u32 crc = jffs2_crc(data, length);
    if (crc != xd->data_crc) {
        pr_warn("jffs2: warning: (%d) %s: node CRC failed (JFFS2_NODETYPE_XATTR) at %#08x, read: 0x%08x "
                "calculated: 0x%08x\n",
                jffs2_task_nr(), "do_load_xattr_datum", ofs, xd->data_crc, crc);
        kfree(data);
        xd->flags |= JFFS2_XFLAGS_INVALID;
        return 1;
    }
    // The hot mark comes with the load, so the reclaim that may follow directly clears the mark
    // instead of freeing the buffer that the caller is about to use.
    xd->flags |= JFFS2_XFLAGS_HOT;
    xd->buf = data;
    c->xdatum_mem_usage += length;
    xd->key = xattr_hashkey(xd->prefix, xd->buf, xd->name_len, xvalue_of(xd), xd->value_len);
    list_push_back(&xd->hash_link, &c->xattrindex[xd->key % JFFS2_XATTR_HASH_SIZE]);
    return 0;
}

// Under xattr_sem for writing. 0: loaded; 1: unusable; negative: transient.
int jffs2_xattr_load_datum(jffs2_fs_info* c, jffs2_xattr_datum* xd)
{
    BUG_ON(xd->flags & JFFS2_XFLAGS_DEAD);
    if (xd->buf)
        return 0;
    if (xd->flags & JFFS2_XFLAGS_INVALID)
        return 1;
    // Verification has to come before the load: it reads the header that supplies name_len,
    // value_len and data_crc. It also takes the datum off the unchecked list, freeing hash_link
    // for the index.
    if (chain_has_unchecked(xd->nodes, xd)) {
        int rc = do_verify_xattr_datum(c, xd);
        if (rc)
            return rc;
    }
    int rc = do_load_xattr_datum(c, xd);
    if (rc)
        return rc;
    reclaim_xattr_datum(c);
    if (!xd->buf)
        rc = do_load_xattr_datum(c, xd);
    return rc;
}

int save_xattr_datum(jffs2_fs_info* c, jffs2_xattr_datum* xd)
{
    // The caller holds a reservation for the padded size and xattr_sem for writing. The buffer
    // must be loaded, since the node is written from it; that is why the collector loads a datum
    // before moving it.
    BUG_ON(!xd->buf || (xd->flags & (JFFS2_XFLAGS_DEAD | JFFS2_XFLAGS_INVALID)));
    jffs2_raw_xattr_node rx = {};
    u32 totlen = datum_node_size(xd->name_len, xd->value_len);
    rx.magic = j16_of(JFFS2_MAGIC_BITMASK);
    rx.nodetype = j16_of(JFFS2_NODETYPE_XATTR);
    rx.totlen = j32_of(totlen);
    rx.hdr_crc = j32_of(jffs2_crc(&rx, 8));
    rx.xid = j32_of(xd->xid);
    // The version goes up with each attempt, a failed one included. do_verify_xattr_datum requires
    // the version in the node to equal the one in the record.
    rx.version = j32_of(++xd->version);
    rx.prefix = u8(xd->prefix);
    rx.name_len = u8(xd->name_len);
    rx.value_len = j16_of(u16(xd->value_len));
    rx.data_crc = j32_of(jffs2_crc(xd->buf, xd->name_len + 1 + xd->value_len));
    // Computed last because it covers the preceding fields, data_crc among them. Its own four
    // bytes at the end of the header are left out, and the verifier leaves out the same four.
    rx.node_crc = j32_of(jffs2_crc(&rx, sizeof(rx) - 4));
    mtd_kvec vecs[2] = {{&rx, sizeof(rx)}, {xd->buf, size_t(xd->name_len) + 1 + xd->value_len}};
    // The bytes handed to the write, without the padding that totlen includes. The short-write
    // test must use this length, while the accounting takes the padded one.
    u32 length = u32(sizeof(rx)) + xd->name_len + 1 + xd->value_len;
    u32 phys_ofs = jffs2_block_end(c, c->nextblock);
    size_t wrote = 0;
    int rc = jffs2_flash_writev(c, vecs, 2, phys_ofs, &wrote, 0);
    if (rc || wrote != length) {
        pr_warn("jffs2: warning: (%d) %s: jffs2_flash_writev()=%d, req=%u, wrote=%zu, at %#08x\n", jffs2_task_nr(),
                "save_xattr_datum", rc, totlen, wrote, phys_ofs);
        // Bytes that reached the medium can't be written over, so the space is entered as one
        // obsolete node without an owner. With nothing written there is no space to account for.
        if (wrote)
            (void)jffs2_enter_written_node(c, phys_ofs | REF_OBSOLETE, totlen, nullptr);
        return rc ? rc : -EIO;
    }
    {
        spin_lock_guard g(&c->erase_completion_lock);
        jffs2_node_ref* ref =
            jffs2_link_node_ref_to(c, jffs2_block_of(c, phys_ofs), phys_ofs | REF_PRISTINE, totlen, &xd->nodes, xd);
        if (IS_ERR_OR_NULL(ref))
            return ref ? int(PTR_ERR(ref)) : -ENOMEM;
    }
    jffs2_dbg_acct_sanity_check(c, jffs2_block_of(c, phys_ofs));
    return 0;
}

int save_xattr_ref(jffs2_fs_info* c, jffs2_xattr_ref* ref)
{
    jffs2_raw_xref_node rr = {};
    rr.magic = j16_of(JFFS2_MAGIC_BITMASK);
    rr.nodetype = j16_of(JFFS2_NODETYPE_XREF);
    rr.totlen = j32_of(sizeof(rr));
    rr.hdr_crc = j32_of(jffs2_crc(&rr, 8));
    // Counting in steps of two keeps bit 0 free for the marker. With highest_xseqno at 6 a live
    // reference is written as 8, a dead one as 9, and the following write starts from 10. A failed
    // write uses up its number.
    u32 xseqno = (c->highest_xseqno += 2);
    // A dead reference is described by its own ino and xid, because its inode and datum may be
    // gone by the time the collector rewrites it. A live one takes the numbers from the records it
    // points to.
    if (ref_is_dead(ref)) {
        xseqno |= 1;
        rr.ino = j32_of(ref->ino);
        rr.xid = j32_of(ref->xid);
    } else {
        rr.ino = j32_of(ref->ic->ino);
        rr.xid = j32_of(ref->xd->xid);
    }
    rr.seq = j32_of(xseqno);
    rr.node_crc = j32_of(jffs2_crc(&rr, sizeof(rr) - 4));
    u32 phys_ofs = jffs2_block_end(c, c->nextblock);
    size_t length = 0;
    int ret = jffs2_flash_write(c, phys_ofs, sizeof(rr), &length, reinterpret_cast<const u8*>(&rr));
    if (ret || length != sizeof(rr)) {
        pr_warn("jffs2: warning: (%d) %s: jffs2_flash_write() returned %d, request=%zu, retlen=%zu, at %#08x\n",
                jffs2_task_nr(), "save_xattr_ref", ret, sizeof(rr), length, phys_ofs);
        if (length)
            (void)jffs2_enter_written_node(c, phys_ofs | REF_OBSOLETE, jffs2_pad(sizeof(rr)), nullptr);
        return ret ? ret : -EIO;
    }
    // Set after the write has succeeded, so a failed write leaves the reference with its former
    // sequence number.
    ref->seq = xseqno;
    {
        spin_lock_guard g(&c->erase_completion_lock);
        jffs2_node_ref* nr = jffs2_link_node_ref_to(c, jffs2_block_of(c, phys_ofs), phys_ofs | REF_PRISTINE,
                                                    jffs2_pad(sizeof(rr)), &ref->nodes, ref);
        if (IS_ERR_OR_NULL(nr))
            return nr ? int(PTR_ERR(nr)) : -ENOMEM;
    }
    jffs2_dbg_acct_sanity_check(c, jffs2_block_of(c, phys_ofs));
    return 0;
}

// Gives up one user. The last one unloads the datum first, because unload_xattr_datum refuses a
// dead datum, and then marks it dead. With no nodes left it is freed here; otherwise it stays on
// the dead list, since its node chain ends at it, until jffs2_xattr_datum_gone frees it.
void jffs2_xattr_put_datum(jffs2_fs_info* c, jffs2_xattr_datum* xd)
{
    if (!atomic_dec_and_test(&xd->users))
        return;
    unload_xattr_datum(c, xd);
    xd->flags |= JFFS2_XFLAGS_DEAD;
    if (xd->nodes == chain_end(xd)) {
        list_unlink_init(&xd->hash_link);
        jffs2_free_xattr_datum(xd);
    } else {
        // The unload returns early for a datum without a buffer, which may still be on the
        // unchecked list. It has to leave that list before the same link goes on the dead one.
        list_unlink_init(&xd->hash_link);
        list_push_back(&xd->hash_link, &c->xattr_dead_list);
    }
}

// The caller must unlink the reference from the inode's list first, or have saved its next
// pointer, because next is reused here for the dead list. Nothing is written: the marker reaches
// the medium if the collector later rewrites the reference. The datum may be freed by the last
// call, so xid is copied before it.
void jffs2_xattr_kill_ref(jffs2_fs_info* c, jffs2_xattr_ref* ref)
{
    jffs2_xattr_datum* xd = ref->xd;
    ref->seq |= 1;
    ref->ino = ref->ic->ino;
    ref->xid = xd->xid;
    ref->next = c->xref_dead;
    c->xref_dead = ref;
    jffs2_xattr_put_datum(c, xd);
}

// Finds the datum equal to this pair, or writes a new one. Under xattr_sem for writing.
jffs2_xattr_datum* create_xattr_datum(jffs2_fs_info* c, int xprefix, const char* xname, const char* xvalue,
                                      u32 xsize)
{
    u32 name_len = u32(strlen(xname));
    u32 hashkey = xattr_hashkey(xprefix, xname, name_len, xvalue, xsize);
    // The index holds loaded datums, so sharing is found among those; an equal pair that is not
    // loaded gets a second datum with its own xid. The length is compared before the value, which
    // keeps memcmp within the loaded buffer.
    for (jffs2_xattr_datum* xd : list_entries(&c->xattrindex[hashkey % JFFS2_XATTR_HASH_SIZE], &jffs2_xattr_datum::hash_link)) {
        if (xd->key == hashkey && xd->prefix == xprefix && xd->value_len == xsize &&
            !strcmp(xd->buf, xname) && !memcmp(xvalue_of(xd), xvalue, xsize)) {
            atomic_inc(&xd->users);
            return xd;
        }
    }
    jffs2_xattr_datum* xd = jffs2_alloc_xattr_datum();
    if (!xd)
        return ERR_PTR<jffs2_xattr_datum>(-ENOMEM);
    init_datum(xd);
    auto* data = static_cast<char*>(kmalloc(name_len + 1 + xsize, GFP_KERNEL));
    if (!data) {
        jffs2_free_xattr_datum(xd);
        return ERR_PTR<jffs2_xattr_datum>(-ENOMEM);
    }
    memcpy(data, xname, name_len + 1);
    memcpy(data + name_len + 1, xvalue, xsize);
    // This count belongs to the caller, as does the one added for a shared datum. It must go to a
    // reference or be given back through jffs2_xattr_put_datum.
    atomic_set(&xd->users, 1);
    xd->xid = ++c->highest_xid;
    xd->flags |= JFFS2_XFLAGS_HOT;
    xd->prefix = u8(xprefix);
    xd->key = hashkey;
    xd->buf = data;
    xd->name_len = u8(name_len);
    xd->value_len = u16(xsize);
    xd->data_crc = jffs2_crc(data, name_len + 1 + xsize);
    // The node is written before the datum is indexed and its memory counted, so the failure path
    // has just the buffer and the record to free. The xid stays used.
    int rc = save_xattr_datum(c, xd);
    if (rc) {
        kfree(xd->buf);
        jffs2_free_xattr_datum(xd);
        return ERR_PTR<jffs2_xattr_datum>(rc);
    }
    list_push_back(&xd->hash_link, &c->xattrindex[hashkey % JFFS2_XATTR_HASH_SIZE]);
    c->xdatum_mem_usage += xd->name_len + 1 + xd->value_len;
    reclaim_xattr_datum(c);
    return xd;
}

// Makes sure the inode names each attribute once; under xattr_sem for writing.
int check_xattr_ref_inode(jffs2_fs_info* c, jffs2_inode_cache* ic)
{
    // Set after one complete pass, so later calls for this inode return here. A transient load
    // error leaves it clear and the check runs again next time.
    if (ic->flags & INOCACHE_XATTR_CHECKED)
        return 0;
retry:
    for (jffs2_xattr_ref** pref = &ic->xrefs; *pref; pref = &(*pref)->next) {
        jffs2_xattr_ref* ref = *pref;
        int rc = jffs2_xattr_load_datum(c, ref->xd);
        if (rc > 0) {
            *pref = ref->next;
            // The reference was unlinked just above. The walk starts over after a removal, because
            // pref or pcmp may point into the reference that was taken out.
            jffs2_xattr_kill_ref(c, ref);
            goto retry;
        }
        if (rc < 0)
            return rc;
        // Loading the other datum can start a reclaim. The bind flag keeps this buffer in memory
        // through it, since the name comparison below needs both at once.
        ref->xd->flags |= JFFS2_XFLAGS_BIND;
        for (jffs2_xattr_ref** pcmp = &ref->next; *pcmp; pcmp = &(*pcmp)->next) {
            jffs2_xattr_ref* cmp = *pcmp;
            rc = jffs2_xattr_load_datum(c, cmp->xd);
            if (rc > 0) {
                *pcmp = cmp->next;
                jffs2_xattr_kill_ref(c, cmp);
                ref->xd->flags &= ~JFFS2_XFLAGS_BIND;
                goto retry;
            }
            if (rc < 0) {
                ref->xd->flags &= ~JFFS2_XFLAGS_BIND;
                return rc;
            }
            if (ref->xd->prefix == cmp->xd->prefix && !strcmp(ref->xd->buf, cmp->xd->buf)) {
                // Two references for one name can be left by a power loss, because setting a value
                // writes the new reference before the old one is killed. The higher sequence
                // number wins: of 8 and 12, the one with 8 is killed.
                if (ref->seq > cmp->seq) {
                    *pcmp = cmp->next;
                    jffs2_xattr_kill_ref(c, cmp);
                } else {
                    *pref = ref->next;
                    jffs2_xattr_kill_ref(c, ref);
                }
                ref->xd->flags &= ~JFFS2_XFLAGS_BIND;
                goto retry;
            }
        }
        ref->xd->flags &= ~JFFS2_XFLAGS_BIND;
    }
    ic->flags |= INOCACHE_XATTR_CHECKED;
    return 0;
}

jffs2_fs_info* c_of(inode* i) { return jffs2_sb_info(i->i_sb); }

// Walks the inode's references with every datum loaded; calls fn for each until it returns
// non-zero. Starts reading and upgrades to writing at the first unloaded datum.
template <typename Fn>
int walk_loaded(jffs2_fs_info* c, jffs2_inode_cache* ic, Fn fn)
{
    bool writing = false;
    down_read(&c->xattr_sem);
retry:
    for (jffs2_xattr_ref** pref = &ic->xrefs; *pref; pref = &(*pref)->next) {
        jffs2_xattr_ref* ref = *pref;
        if (!ref->xd->buf) {
            // Loading changes the datum and the index, which readers must not see half done, so it
            // needs the write lock. The list may change while the lock is released, so the
            // reference in hand can't be trusted and the walk begins again at the head.
            if (!writing) {
                up_read(&c->xattr_sem);
                down_write(&c->xattr_sem);
                writing = true;
                goto retry;
            }
            int rc = jffs2_xattr_load_datum(c, ref->xd);
            // An unusable datum costs the inode this one attribute and the walk goes on. A
            // transient error ends the walk with the list untouched.
            if (rc > 0) {
                *pref = ref->next;
                jffs2_xattr_kill_ref(c, ref);
                goto retry;
            }
            if (rc < 0) {
                up_write(&c->xattr_sem);
                return rc;
            }
        }
        int r = fn(ref->xd);
        if (r) {
            writing ? up_write(&c->xattr_sem) : up_read(&c->xattr_sem);
            return r;
        }
    }
    writing ? up_write(&c->xattr_sem) : up_read(&c->xattr_sem);
    return 0;
}

// Takes the write lock even when the inode has been checked before, and releases it on return, so
// the caller's walk can take xattr_sem in its own mode.
int dedupe(jffs2_fs_info* c, jffs2_inode_cache* ic)
{
    rwsem_write_guard w(&c->xattr_sem);
    return check_xattr_ref_inode(c, ic);
}

// Declared ahead because jffs2_xattr_list needs the handler tables, while their get and set
// functions call the code above them.
const xattr_handler* handler_of(int xprefix);

} // namespace

// The error can be dropped: without INOCACHE_XATTR_CHECKED the next get, list or set repeats the
// check and reports it.
void jffs2_xattr_dedupe_inode(jffs2_fs_info* c, jffs2_inode_cache* ic) { (void)dedupe(c, ic); }

int jffs2_xattr_get(inode* i, int xprefix, const char* xname, char* buffer, size_t size)
{
    jffs2_fs_info* c = c_of(i);
    jffs2_inode_cache* ic = jffs2_priv(i)->ic;
    int rc = dedupe(c, ic);
    if (rc)
        return rc;
    int result = -ENODATA;
    // The callback returns 1 on a match to end the walk, so a positive rc means that result was
    // filled in. With no match result stays -ENODATA. A null buffer asks for the value's length
    // alone, and a buffer that is too small gives -ERANGE without a copy.
    rc = walk_loaded(c, ic, [&](jffs2_xattr_datum* xd) {
        if (xd->prefix != xprefix || strcmp(xname, xd->buf))
            return 0;
        if (buffer && xd->value_len > size)
            result = -ERANGE;
        else {
            if (buffer)
                memcpy(buffer, xvalue_of(xd), xd->value_len);
            result = int(xd->value_len);
        }
        return 1;
    });
    return rc < 0 ? rc : result;
}

// A null buffer means removal. Setting a value takes two reservations: one for the datum node, one
// for the reference that binds it to the inode. A power loss between them leaves a datum without
// users, which jffs2_build_xattr_subsystem treats as an orphan, while the old value is still
// bound.
int do_jffs2_setxattr(inode* i, int xprefix, const char* xname, const char* buffer, size_t size, int flags)
{
    // The node stores an 8-bit name length and a 16-bit value length: what does not fit is
    // refused before anything is written.
    if (strlen(xname) > JFFS2_XATTR_NAME_MAX)
        return -ERANGE;
    if (buffer && size > JFFS2_XATTR_VALUE_MAX)
        return -E2BIG;
    jffs2_fs_info* c = c_of(i);
    jffs2_inode_cache* ic = jffs2_priv(i)->ic;
    int rc = dedupe(c, ic);
    if (rc)
        return rc;
    u32 request = datum_node_size(u32(strlen(xname)), u32(size));
    u32 length;
    rc = jffs2_reserve_space(c, request, &length, ALLOC_NORMAL, JFFS2_SUM_XATTR_SIZE);
    if (rc) {
        pr_warn("jffs2: warning: (%d) %s: jffs2_reserve_space()=%d, request=%u\n", jffs2_task_nr(),
                "do_jffs2_setxattr", rc, request);
        return rc;
    }
    down_write(&c->xattr_sem);
    jffs2_xattr_ref* old = nullptr;
    jffs2_xattr_ref** pold = nullptr;
retry:
    for (jffs2_xattr_ref** pref = &ic->xrefs; *pref; pref = &(*pref)->next) {
        jffs2_xattr_ref* ref = *pref;
        // The name is known from the loaded buffer alone, so the references up to the match have
        // to be loaded here.
        int r = jffs2_xattr_load_datum(c, ref->xd);
        if (r > 0) {
            *pref = ref->next;
            jffs2_xattr_kill_ref(c, ref);
            goto retry;
        }
        if (r < 0) {
            rc = r;
            goto out;
        }
        if (ref->xd->prefix == xprefix && !strcmp(ref->xd->buf, xname)) {
            old = ref;
            pold = pref;
            break;
        }
    }
    if (old) {
        // The flags are settled before a node is written: XATTR_CREATE fails with -EEXIST on an
        // existing name, and XATTR_REPLACE or a removal fails with -ENODATA on a missing one.
        if (flags & XATTR_CREATE) {
            rc = -EEXIST;
            goto out;
        }
        if (!buffer) {
            // Removal: the reference is written again as a deletion marker.
            u32 saved_seq = old->seq;
            // The datum and inode pointers go into locals before ino and xid are filled in. If the
            // marker can't be written, they are put back together with the old seq, and the
            // reference stays on the inode's list as a live one.
            jffs2_xattr_datum* xd = old->xd;
            u32 ino = old->ic->ino;
            jffs2_inode_cache* oic = old->ic;
            old->ino = ino;
            old->xid = xd->xid;
            old->seq |= 1;
            rc = save_xattr_ref(c, old);
            if (!rc) {
                *pold = old->next;
                old->next = c->xref_dead;
                c->xref_dead = old;
                jffs2_xattr_put_datum(c, xd);
            } else {
                old->ic = oic;
                old->xd = xd;
                old->seq = saved_seq;
            }
            goto out;
        }
    } else if ((flags & XATTR_REPLACE) || !buffer) {
        rc = -ENODATA;
        goto out;
    }
    {
        jffs2_xattr_datum* xd = create_xattr_datum(c, xprefix, xname, buffer, u32(size));
        if (IS_ERR(xd)) {
            rc = int(PTR_ERR(xd));
            goto out;
        }
        // xattr_sem must be released before the second reservation, because alloc_sem comes first
        // in the lock order. The count held on xd keeps the datum alive in the meantime.
        up_write(&c->xattr_sem);
        jffs2_reservation_done(c);
        request = jffs2_pad(sizeof(jffs2_raw_xref_node));
        rc = jffs2_reserve_space(c, request, &length, ALLOC_NORMAL, JFFS2_SUM_XREF_SIZE);
        down_write(&c->xattr_sem);
        if (rc) {
            pr_warn("jffs2: warning: (%d) %s: jffs2_reserve_space()=%d, request=%u\n", jffs2_task_nr(),
                    "do_jffs2_setxattr", rc, request);
            jffs2_xattr_put_datum(c, xd);
            up_write(&c->xattr_sem);
            // This path doesn't go through out: the first reservation has been completed and the
            // second was not obtained, so there is none to give back.
            return rc;
        }
        // The old reference may have moved while xattr_sem was released: find it again.
        old = nullptr;
        for (jffs2_xattr_ref** pref = &ic->xrefs; *pref; pref = &(*pref)->next) {
            jffs2_xattr_ref* r = *pref;
            if (r->xd->buf && r->xd->prefix == xprefix && !strcmp(r->xd->buf, xname) && r->xd != xd) {
                old = r;
                *pref = r->next;
                break;
            }
        }
        jffs2_xattr_ref* newref = jffs2_alloc_xattr_ref();
        if (!newref) {
            rc = -ENOMEM;
        } else {
            memset(newref, 0, sizeof(*newref));
            newref->ic = ic;
            newref->xd = xd;
            newref->nodes = chain_end(newref);
            newref->kind = JFFS2_CLASS_XATTR_REF;
            // The new reference reaches the medium before the old one is killed. An interruption
            // between the two leaves both, and check_xattr_ref_inode keeps the newer; the other
            // order could lose the attribute altogether.
            rc = save_xattr_ref(c, newref);
            if (rc) {
                jffs2_free_xattr_ref(newref);
            } else {
                newref->next = ic->xrefs;
                ic->xrefs = newref;
            }
        }
        // On failure the old reference goes back on the list, at its head, since lookups don't
        // depend on position. The count that came with xd is given up, which may free the datum.
        if (rc) {
            if (old) {
                old->next = ic->xrefs;
                ic->xrefs = old;
            }
            jffs2_xattr_put_datum(c, xd);
        } else if (old) {
            jffs2_xattr_kill_ref(c, old);
        }
    }
out:
    up_write(&c->xattr_sem);
    jffs2_reservation_done(c);
    return rc;
}

long jffs2_xattr_list(dentry* d, char* buffer, size_t size)
{
    inode* i = d_inode(d);
    jffs2_fs_info* c = c_of(i);
    jffs2_inode_cache* ic = jffs2_priv(i)->ic;
    int rc = dedupe(c, ic);
    if (rc)
        return rc;
    size_t len = 0;
    rc = walk_loaded(c, ic, [&](jffs2_xattr_datum* xd) {
        const xattr_handler* h = handler_of(xd->prefix);
        // Names whose prefix has no handler, or whose handler refuses the caller, are left out
        // without an error. This is how trusted names stay hidden from tasks without the
        // capability.
        if (!h || (h->list && !h->list(d)))
            return 0;
        size_t plen = strlen(h->prefix);
        // The full name with its terminator: "user." and "mime" take 5 + 4 + 1 = 10 bytes. The
        // second copy below includes the NUL from the loaded buffer, so the entries follow one
        // another as separate strings.
        size_t need = plen + xd->name_len + 1;
        if (buffer) {
            if (len + need > size)
                return -ERANGE;
            memcpy(buffer + len, h->prefix, plen);
            memcpy(buffer + len + plen, xd->buf, xd->name_len + 1);
        }
        len += need;
        return 0;
    });
    return rc < 0 ? rc : long(len);
}

namespace {

int user_get(const xattr_handler*, dentry*, inode* i, const char* name, void* buffer, size_t size)
{
    return jffs2_xattr_get(i, JFFS2_XPREFIX_USER, name, static_cast<char*>(buffer), size);
}
int user_set(const xattr_handler*, dentry*, inode* i, const char* name, const void* value, size_t size, int flags)
{
    return do_jffs2_setxattr(i, JFFS2_XPREFIX_USER, name, static_cast<const char*>(value), size, flags);
}
int trusted_get(const xattr_handler*, dentry*, inode* i, const char* name, void* buffer, size_t size)
{
    return jffs2_xattr_get(i, JFFS2_XPREFIX_TRUSTED, name, static_cast<char*>(buffer), size);
}
int trusted_set(const xattr_handler*, dentry*, inode* i, const char* name, const void* value, size_t size,
                int flags)
{
    return do_jffs2_setxattr(i, JFFS2_XPREFIX_TRUSTED, name, static_cast<const char*>(value), size, flags);
}
bool trusted_list(dentry*) { return capable(JFFS2_CAP_SYS_ADMIN); }

const xattr_handler jffs2_user_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_USER_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = user_get,
    .set = user_set,
};
const xattr_handler jffs2_trusted_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = 0,
    .list = trusted_list,
    .get = trusted_get,
    .set = trusted_set,
};

const xattr_handler* handler_of(int xprefix)
{
    switch (xprefix) {
    case JFFS2_XPREFIX_USER:
        return &jffs2_user_xattr_handler;
    case JFFS2_XPREFIX_TRUSTED:
        return &jffs2_trusted_xattr_handler;
    default:
        return nullptr;
    }
}

} // namespace

const xattr_handler* const jffs2_xattr_handlers[] = {&jffs2_user_xattr_handler, &jffs2_trusted_xattr_handler,
                                                     nullptr};

// Has to run before the scan, which adds records to these lists and raises the counters. With
// nothing found on the medium the first xid is 1 and the first sequence number 2.
void jffs2_xattr_start(jffs2_fs_info* c)
{
    for (auto& l : c->xattrindex)
        list_init(&l);
    list_init(&c->xattr_unchecked);
    list_init(&c->xattr_dead_list);
    c->xref_dead = nullptr;
    c->xref_scanned = nullptr;
    __init_rwsem(&c->xattr_sem, "&c->xattr_sem", nullptr);
    c->highest_xid = 0;
    c->highest_xseqno = 0;
    c->xdatum_mem_usage = 0;
    c->xdatum_mem_threshold = XDATUM_MEM_THRESHOLD;
}

namespace {

// The datum the scan has already met under this xid, or null.
jffs2_xattr_datum* jffs2_xattr_lookup_xid(jffs2_fs_info* c, u32 xid)
{
    // During the scan the index is bucketed by xid, since contents aren't loaded yet. The build
    // empties it, and from then on buckets are chosen by the content key, so this lookup would
    // miss datums after that.
    for (jffs2_xattr_datum* xd :
         list_entries(&c->xattrindex[xid % JFFS2_XATTR_HASH_SIZE], &jffs2_xattr_datum::hash_link))
        if (xd->xid == xid)
            return xd;
    return nullptr;
}

}  // namespace

jffs2_xattr_datum* jffs2_xattr_datum_for_scan(jffs2_fs_info* c, u32 xid, u32 version)
{
    // A record that already exists is returned unchanged: the version passed in is used for a new
    // record, and comparing it with the existing one is left to the caller.
    if (jffs2_xattr_datum* found = jffs2_xattr_lookup_xid(c, xid))
        return found;
    jffs2_xattr_datum* xd = jffs2_alloc_xattr_datum();
    if (!xd)
        return ERR_PTR<jffs2_xattr_datum>(-ENOMEM);
    init_datum(xd);
    xd->xid = xid;
    xd->version = version;
    // create_xattr_datum takes the number after highest_xid, so raising it here keeps new datums
    // from reusing an xid met by the scan.
    if (xd->xid > c->highest_xid)
        c->highest_xid = xd->xid;
    list_push_back(&xd->hash_link, &c->xattrindex[xid % JFFS2_XATTR_HASH_SIZE]);
    return xd;
}

namespace {

// Checks the newest node and fills in ino, xid and seq from it, which the build needs for merging.
// A read error gives false just like a bad node, and the build then drops the reference.
bool verify_xattr_ref(jffs2_fs_info* c, jffs2_xattr_ref* ref)
{
    jffs2_node_ref* raw = ref->nodes;
    if (jffs2_ref_state(raw) == REF_PRISTINE)
        return true;
    jffs2_raw_xref_node rr;
    size_t readlen = 0;
    u32 ofs = jffs2_ref_ofs(raw);
    int rc = jffs2_flash_read(c, ofs, sizeof(rr), &readlen, reinterpret_cast<u8*>(&rr));
    if (rc || readlen != sizeof(rr)) {
        pr_warn("jffs2: warning: (%d) %s: jffs2_flash_read()=%d, req=%zu, read=%zu, at %#08x\n", jffs2_task_nr(),
                "verify_xattr_ref", rc, sizeof(rr), readlen, ofs);
        return false;
    }
    u32 crc = jffs2_crc(&rr, sizeof(rr) - 4);
    if (crc != j32_get(rr.node_crc)) {
        pr_err("jffs2: error: (%d) %s: node CRC failed at %#08x, read=%#08x, calc=%#08x\n", jffs2_task_nr(),
               "verify_xattr_ref", ofs, j32_get(rr.node_crc), crc);
        return false;
    }
    if (j16_get(rr.magic) != JFFS2_MAGIC_BITMASK || j16_get(rr.nodetype) != JFFS2_NODETYPE_XREF ||
        j32_get(rr.totlen) != sizeof(rr)) {
        pr_err("jffs2: error: (%d) %s: inconsistent xref at %#08x, magic=%#04x/%#04x, nodetype=%#04x/%#04x, "
               "totlen=%u/%zu\n",
               jffs2_task_nr(), "verify_xattr_ref", ofs, j16_get(rr.magic), JFFS2_MAGIC_BITMASK,
               j16_get(rr.nodetype), JFFS2_NODETYPE_XREF, j32_get(rr.totlen), sizeof(rr));
        return false;
    }
    ref->ino = j32_get(rr.ino);
    ref->xid = j32_get(rr.xid);
    ref->seq = j32_get(rr.seq);
    mark_chain_checked(c, ref->nodes, ref);
    return true;
}

} // namespace

void jffs2_build_xattr_subsystem(jffs2_fs_info* c)
{
    BUG_ON(!(c->flags & JFFS2_SB_FLAG_BUILDING));
    constexpr unsigned XREF_TMPHASH_SIZE = 128;
    jffs2_xattr_ref* xref_tmphash[XREF_TMPHASH_SIZE] = {};
    unsigned xdatum_count = 0, xdatum_unchecked_count = 0, xdatum_orphan_count = 0;
    unsigned xref_count = 0, xref_dead_count = 0, xref_orphan_count = 0;

    // Merge the scanned references of each (inode, xid): the newest survives.
    for (jffs2_xattr_ref *ref = c->xref_scanned, *next; ref; ref = next) {
        next = ref->next;
        if (!verify_xattr_ref(c, ref)) {
            for (jffs2_node_ref* raw = ref->nodes; raw && raw != chain_end(ref); raw = raw->chain)
                jffs2_mark_node_obsolete(c, raw);
            jffs2_free_xattr_ref(ref);
            continue;
        }
        // The marker bit is cleared before comparing, which keeps the counter even: a dead
        // reference with 9 raises it to 8, and the next one written gets 10.
        if ((ref->seq & ~1u) > c->highest_xseqno)
            c->highest_xseqno = ref->seq & ~1u;
        // References to the same inode and xid meet in one bucket: inode 5 and xid 3 give 5 ^ 3 =
        // 6. Others can share it, so the loop compares both numbers.
        unsigned i = (ref->ino ^ ref->xid) % XREF_TMPHASH_SIZE;
        jffs2_xattr_ref** p;
        for (p = &xref_tmphash[i]; *p; p = &(*p)->next) {
            jffs2_xattr_ref* tmp = *p;
            if (tmp->ino != ref->ino || tmp->xid != ref->xid)
                continue;
            jffs2_xattr_ref *winner = tmp->seq > ref->seq ? tmp : ref,
                            *loser = winner == tmp ? ref : tmp;
            // The loser's nodes join the winner's chain.
            jffs2_node_ref* raw = loser->nodes;
            if (raw != chain_end(loser)) {
                jffs2_node_ref* last = raw;
                while (last->chain != chain_end(loser))
                    last = last->chain;
                last->chain = winner->nodes;
                winner->nodes = raw;
            }
            if (winner == ref) {
                ref->next = tmp->next;
                *p = ref;
            }
            jffs2_free_xattr_ref(loser);
            goto next_ref;
        }
        ref->next = nullptr;
        *p = ref;
    next_ref:;
    }
    c->xref_scanned = nullptr;

    for (auto& head : xref_tmphash) {
        for (jffs2_xattr_ref *ref = head, *next; ref; ref = next) {
            next = ref->next;
            xref_count++;
            // Dead references are kept, because their marker has to outlast older live nodes that
            // may still be on the medium.
            if (ref_is_dead(ref)) {
                ref->next = c->xref_dead;
                c->xref_dead = ref;
                xref_dead_count++;
                continue;
            }
            jffs2_xattr_datum* xd = nullptr;
            for (jffs2_xattr_datum* d :
                 list_entries(&c->xattrindex[ref->xid % JFFS2_XATTR_HASH_SIZE], &jffs2_xattr_datum::hash_link))
                if (d->xid == ref->xid) {
                    xd = d;
                    break;
                }
            jffs2_inode_cache* ic = jffs2_inocache_lookup(c, ref->ino);
            // A missing datum, a missing inode or an inode without links makes the reference an
            // orphan. It is marked dead in memory and joins the others on xref_dead, without a
            // write at this point.
            if (!xd || !ic || !ic->link_or_parent) {
                ref->seq |= 1;
                ref->next = c->xref_dead;
                c->xref_dead = ref;
                xref_orphan_count++;
                continue;
            }
            ref->xd = xd;
            ref->ic = ic;
            // Datum nodes carry no user count. It is rebuilt here from the live references, which
            // is why the loop over the datums has to come after this one.
            atomic_inc(&xd->users);
            ref->next = ic->xrefs;
            ic->xrefs = ref;
        }
    }

    for (auto& head : c->xattrindex) {
        for (jffs2_xattr_datum* xd : list_entries_safe(&head, &jffs2_xattr_datum::hash_link)) {
            xdatum_count++;
            // Clears the xid ordering from the index. A datum that has users and no unchecked
            // nodes ends up on no list, reachable through its references, until a load indexes it
            // by content.
            list_unlink_init(&xd->hash_link);
            // A datum without users is dead from the start but goes on the unchecked list, so that
            // its nodes are still accounted for. jffs2_xattr_verify_unchecked moves it to the dead
            // list afterwards.
            if (!atomic_read(&xd->users)) {
                xd->flags |= JFFS2_XFLAGS_DEAD;
                list_push_back(&xd->hash_link, &c->xattr_unchecked);
                xdatum_orphan_count++;
                continue;
            }
            if (chain_has_unchecked(xd->nodes, xd)) {
                list_push_back(&xd->hash_link, &c->xattr_unchecked);
                xdatum_unchecked_count++;
            }
        }
    }
    pr_notice("jffs2: notice: (%d) %s: complete building xattr subsystem, %u of xdatum (%u unchecked, %u orphan) "
              "and %u of xref (%u dead, %u orphan) found.\n",
              jffs2_task_nr(), "jffs2_build_xattr_subsystem", xdatum_count, xdatum_unchecked_count,
              xdatum_orphan_count, xref_count, xref_dead_count, xref_orphan_count);
}

// Inodes must have gone through jffs2_xattr_release_inode before this. The lists are freed
// whatever the user counts say, and a later release would reach freed datums through its
// references.
void jffs2_xattr_stop(jffs2_fs_info* c)
{
    for (jffs2_xattr_ref *ref = c->xref_scanned, *next; ref; ref = next) {
        next = ref->next;
        jffs2_free_xattr_ref(ref);
    }
    for (jffs2_xattr_ref *ref = c->xref_dead, *next; ref; ref = next) {
        next = ref->next;
        jffs2_free_xattr_ref(ref);
    }
    c->xref_scanned = c->xref_dead = nullptr;
    auto free_list = [&](list_head* head) {
        for (jffs2_xattr_datum* xd : list_entries_safe(head, &jffs2_xattr_datum::hash_link)) {
            list_unlink(&xd->hash_link);
            kfree(xd->buf);
            jffs2_free_xattr_datum(xd);
        }
    };
    for (auto& head : c->xattrindex)
        free_list(&head);
    free_list(&c->xattr_unchecked);
    free_list(&c->xattr_dead_list);
}

void jffs2_xattr_verify_unchecked(jffs2_fs_info* c)
{
    rwsem_write_guard w(&c->xattr_sem);
    for (jffs2_xattr_datum* xd : list_entries_safe(&c->xattr_unchecked, &jffs2_xattr_datum::hash_link)) {
        int rc = do_verify_xattr_datum(c, xd);
        // A transient error leaves the datum on the unchecked list for another call.
        if (rc < 0)
            continue;
        list_unlink_init(&xd->hash_link);
        // Needed for a datum found unusable, where the verifier returned before touching the
        // accounting: its bytes must still leave the unchecked totals. After a successful check
        // this finds nothing to do.
        mark_chain_checked(c, xd->nodes, xd);
        if (xd->flags & JFFS2_XFLAGS_DEAD)
            list_push_back(&xd->hash_link, &c->xattr_dead_list);
    }
}

void jffs2_xattr_drop_inode_refs(jffs2_fs_info* c, jffs2_inode_cache* ic)
{
    // An inode that still has links keeps its attributes. For the others the references die here,
    // and the next pointer is read first because jffs2_xattr_kill_ref overwrites it.
    if (ic->link_or_parent)
        return;
    rwsem_write_guard w(&c->xattr_sem);
    for (jffs2_xattr_ref *ref = ic->xrefs, *next; ref; ref = next) {
        next = ref->next;
        jffs2_xattr_kill_ref(c, ref);
    }
    ic->xrefs = nullptr;
}

// Frees the inode's records from memory alone. No reference is marked dead and no node made
// obsolete, so the attributes are found again at the next mount; jffs2_xattr_drop_inode_refs is
// the one that deletes them.
void jffs2_xattr_release_inode(jffs2_fs_info* c, jffs2_inode_cache* ic)
{
    rwsem_write_guard w(&c->xattr_sem);
    for (jffs2_xattr_ref *ref = ic->xrefs, *next; ref; ref = next) {
        next = ref->next;
        jffs2_xattr_datum* xd = ref->xd;
        if (atomic_dec_and_test(&xd->users)) {
            unload_xattr_datum(c, xd);
            list_unlink_init(&xd->hash_link);
            jffs2_free_xattr_datum(xd);
        }
        jffs2_free_xattr_ref(ref);
    }
    ic->xrefs = nullptr;
}

int jffs2_garbage_collect_xattr_datum(jffs2_fs_info* c, jffs2_xattr_datum* xd, jffs2_node_ref* raw)
{
    rwsem_write_guard w(&c->xattr_sem);
    // Just the newest node of a usable datum is copied to fresh space. An older copy, or a node of
    // a dead or invalid datum, holds nothing to keep and is made obsolete below.
    if (xd->nodes == raw && !(xd->flags & (JFFS2_XFLAGS_DEAD | JFFS2_XFLAGS_INVALID))) {
        int rc = jffs2_xattr_load_datum(c, xd);
        if (rc < 0)
            return rc;
        if (rc == 0) {
            u32 totlen = datum_node_size(xd->name_len, xd->value_len);
            u32 length;
            rc = jffs2_reserve_space_gc(c, totlen, &length, JFFS2_SUM_XATTR_SIZE);
            if (rc) {
                pr_warn("jffs2: warning: (%d) %s: jffs2_reserve_space_gc()=%d, request=%u\n", jffs2_task_nr(),
                        "jffs2_garbage_collect_xattr_datum", rc, totlen);
                return rc;
            }
            // The new copy must be in place before raw is made obsolete. On an error the function
            // returns with the old node still valid, so the pair isn't lost.
            rc = save_xattr_datum(c, xd);
            if (rc)
                return rc;
        }
    }
    jffs2_mark_node_obsolete(c, raw);
    return 0;
}

int jffs2_garbage_collect_xattr_ref(jffs2_fs_info* c, jffs2_xattr_ref* ref, jffs2_node_ref* raw)
{
    rwsem_write_guard w(&c->xattr_sem);
    BUG_ON(!ref->nodes);
    bool only_node = raw->chain == chain_end(ref);
    // A dead reference with a single node needs no marker, as there is no older node left for it
    // to cancel. With others in the chain the marker is written again, or an older live node could
    // bring the attribute back at a later mount.
    if (ref->nodes == raw && !(ref_is_dead(ref) && only_node)) {
        u32 totlen = jffs2_ref_len(c, jffs2_block_of(c, jffs2_ref_ofs(raw)), raw);
        u32 length;
        int rc = jffs2_reserve_space_gc(c, totlen, &length, JFFS2_SUM_XREF_SIZE);
        if (rc) {
            pr_warn("jffs2: warning: (%d) %s: %s: jffs2_reserve_space_gc() = %d, request = %u\n", jffs2_task_nr(),
                    "jffs2_garbage_collect_xattr_ref", "jffs2_garbage_collect_xattr_ref", rc, totlen);
            return rc;
        }
        rc = save_xattr_ref(c, ref);
        if (rc)
            return rc;
    }
    jffs2_mark_node_obsolete(c, raw);
    return 0;
}

void jffs2_xattr_datum_gone(jffs2_fs_info* c, jffs2_xattr_datum* xd)
{
    rwsem_write_guard w(&c->xattr_sem);
    // Counterpart of jffs2_xattr_put_datum: whichever goes last, the users or the nodes, frees the
    // record. Both are tested under xattr_sem, and a datum still in use stays even without nodes.
    if (atomic_read(&xd->users) || xd->nodes != chain_end(xd))
        return;
    list_unlink_init(&xd->hash_link);
    kfree(xd->buf);
    jffs2_free_xattr_datum(xd);
}

void jffs2_xattr_ref_gone(jffs2_fs_info* c, jffs2_xattr_ref* ref)
{
    rwsem_write_guard w(&c->xattr_sem);
    if (ref->nodes != chain_end(ref))
        return;
    // A reference is freed if it is found on the dead list. A live one is still linked from its
    // inode, so it is left alone although its nodes are gone.
    for (jffs2_xattr_ref** p = &c->xref_dead; *p; p = &(*p)->next) {
        if (*p == ref) {
            *p = ref->next;
            jffs2_free_xattr_ref(ref);
            return;
        }
    }
}

} // namespace varnu
