// JFFS2 records: the slab caches, node references in blocks of 31 slots, the inode-cache hash,
// directory-entry lists and the per-inode fragment tree with its merge of new data nodes.
#include "nodelist.h"

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Each of these stays null until jffs2_slabs_create fills it through the table below, and the
// allocators use them without checking, so creation must have succeeded before the first
// allocation.
kmem_cache* full_dnode_slab;
kmem_cache* raw_dirent_slab;
kmem_cache* raw_inode_slab;
kmem_cache* tmp_dnode_slab;
kmem_cache* refblock_slab;
kmem_cache* node_frag_slab;
kmem_cache* inode_cache_slab;
kmem_cache* xattr_datum_slab;
kmem_cache* xattr_ref_slab;

// Ties a cache to the pointer variable that holds it, so creation and teardown can share one
// table. A new cache needs a pointer above and a row below.
struct slab_def {
    kmem_cache** slab;
    const char* name;
    unsigned size;
    unsigned long flags;
};

const slab_def slab_defs[] = {
    {&full_dnode_slab, "jffs2_full_dnode", sizeof(jffs2_full_dnode), 0},
    {&raw_dirent_slab, "jffs2_raw_dirent", sizeof(jffs2_raw_dirent), SLAB_HWCACHE_ALIGN},
    {&raw_inode_slab, "jffs2_raw_inode", sizeof(jffs2_raw_inode), SLAB_HWCACHE_ALIGN},
    {&tmp_dnode_slab, "jffs2_tmp_dnode", sizeof(jffs2_tmp_dnode), 0},
    {&refblock_slab, "jffs2_refblock", sizeof(jffs2_node_ref) * (JFFS2_REFS_PER_BLOCK + 1), 0},
    {&node_frag_slab, "jffs2_node_frag", sizeof(jffs2_node_frag), 0},
    {&inode_cache_slab, "jffs2_inode_cache", sizeof(jffs2_inode_cache), 0},
    {&xattr_datum_slab, "jffs2_xattr_datum", sizeof(jffs2_xattr_datum), 0},
    {&xattr_ref_slab, "jffs2_xattr_ref", sizeof(jffs2_xattr_ref), 0},
};

}  // namespace

// Stops at the first cache that can't be created and tears down the earlier ones. The pointers
// start out null, so after a failure no cache is left behind and the caller has nothing to undo.
int jffs2_slabs_create()
{
    for (const slab_def& d : slab_defs) {
        *d.slab = kmem_cache_create(d.name, d.size, 0, d.flags, nullptr);
        if (!*d.slab) {
            jffs2_slabs_destroy();
            return -ENOMEM;
        }
    }
    return 0;
}

// Copes with a half-built set by skipping null entries, and resets each pointer so that a second
// call does nothing.
void jffs2_slabs_destroy()
{
    for (const slab_def& d : slab_defs) {
        if (*d.slab)
            kmem_cache_destroy(*d.slab);
        *d.slab = nullptr;
    }
}

// Allocation with GFP_KERNEL may sleep, so this and the similar allocators below must not be
// called with a spinlock held. They return null when memory runs out, and the memory from
// kmem_cache_alloc is not cleared: the caller must set the fields.
jffs2_full_dnode* jffs2_alloc_full_dnode()
{
    return static_cast<jffs2_full_dnode*>(kmem_cache_alloc(full_dnode_slab, GFP_KERNEL));
}
void jffs2_free_full_dnode(jffs2_full_dnode* x) { kmem_cache_free(full_dnode_slab, x); }

jffs2_raw_dirent* jffs2_alloc_raw_dirent()
{
    return static_cast<jffs2_raw_dirent*>(kmem_cache_alloc(raw_dirent_slab, GFP_KERNEL));
}
void jffs2_free_raw_dirent(jffs2_raw_dirent* x) { kmem_cache_free(raw_dirent_slab, x); }

jffs2_raw_inode* jffs2_alloc_raw_inode()
{
    return static_cast<jffs2_raw_inode*>(kmem_cache_alloc(raw_inode_slab, GFP_KERNEL));
}
void jffs2_free_raw_inode(jffs2_raw_inode* x) { kmem_cache_free(raw_inode_slab, x); }

jffs2_tmp_dnode* jffs2_alloc_tmp_dnode()
{
    return static_cast<jffs2_tmp_dnode*>(kmem_cache_alloc(tmp_dnode_slab, GFP_KERNEL));
}
void jffs2_free_tmp_dnode(jffs2_tmp_dnode* x) { kmem_cache_free(tmp_dnode_slab, x); }

jffs2_node_frag* jffs2_alloc_node_frag()
{
    return static_cast<jffs2_node_frag*>(kmem_cache_alloc(node_frag_slab, GFP_KERNEL));
}
void jffs2_free_node_frag(jffs2_node_frag* x) { kmem_cache_free(node_frag_slab, x); }

jffs2_inode_cache* jffs2_alloc_inode_cache()
{
    return static_cast<jffs2_inode_cache*>(kmem_cache_alloc(inode_cache_slab, GFP_KERNEL));
}
void jffs2_free_inode_cache(jffs2_inode_cache* x) { kmem_cache_free(inode_cache_slab, x); }

jffs2_dirent_info* jffs2_alloc_dirent(unsigned name_len)
{
    // The entry and its name share one allocation; the extra byte leaves room for the terminating
    // zero that the strcmp in jffs2_dirent_list_add depends on.
    return static_cast<jffs2_dirent_info*>(kmalloc(sizeof(jffs2_dirent_info) + name_len + 1, GFP_KERNEL));
}
void jffs2_free_dirent(jffs2_dirent_info* x) { kfree(x); }

jffs2_xattr_datum* jffs2_alloc_xattr_datum()
{
    auto* xd = static_cast<jffs2_xattr_datum*>(kmem_cache_zalloc(xattr_datum_slab, GFP_KERNEL));
    if (!xd)
        return nullptr;
    xd->kind = JFFS2_CLASS_XATTR_DATUM;
    // An empty reference list points back at its owner instead of being null. The first reference
    // pushed on it then chains to the owner, which is how jffs2_ref_owner finds it.
    xd->nodes = reinterpret_cast<jffs2_node_ref*>(xd);
    list_init(&xd->hash_link);
    return xd;
}
void jffs2_free_xattr_datum(jffs2_xattr_datum* x) { kmem_cache_free(xattr_datum_slab, x); }

jffs2_xattr_ref* jffs2_alloc_xattr_ref()
{
    auto* ref = static_cast<jffs2_xattr_ref*>(kmem_cache_zalloc(xattr_ref_slab, GFP_KERNEL));
    if (!ref)
        return nullptr;
    ref->kind = JFFS2_CLASS_XATTR_REF;
    // Same self-pointing empty list as for the xattr datum above.
    ref->nodes = reinterpret_cast<jffs2_node_ref*>(ref);
    return ref;
}
void jffs2_free_xattr_ref(jffs2_xattr_ref* x) { kmem_cache_free(xattr_ref_slab, x); }

// ---------------------------------------------------------------------------------------------
// Node references

namespace {

// Builds a block of JFFS2_REFS_PER_BLOCK usable slots plus one link slot at the end. The two
// marker values in pos let code walking with r + 1 tell a free slot from the end of the block
// without knowing its index.
jffs2_node_ref* refblock_alloc()
{
    auto* b = static_cast<jffs2_node_ref*>(kmem_cache_alloc(refblock_slab, GFP_KERNEL));
    if (!b)
        return nullptr;
    for (unsigned i = 0; i < JFFS2_REFS_PER_BLOCK; i++) {
        b[i].chain = nullptr;
        b[i].pos = REF_EMPTY_SLOT;
    }
    b[JFFS2_REFS_PER_BLOCK].chain = nullptr;
    b[JFFS2_REFS_PER_BLOCK].pos = REF_LINK_SLOT;
    return b;
}

// The slot after the block's last reference (skipping a link slot), or none.
jffs2_node_ref* next_free_slot(jffs2_erase_block_info* jeb)
{
    // With nothing linked yet the first slot of the first block is the candidate, and that is null
    // if no block was allocated. After a full block the link slot leads to the next block, or to
    // null when none was preallocated.
    jffs2_node_ref* r = jeb->last_node ? jeb->last_node + 1 : jeb->first_node;
    if (r && r->pos == REF_LINK_SLOT)
        r = r->chain;
    return r;
}

}  // namespace

// Makes sure nr free slots follow the block's last reference, so that later linking needs no
// allocation and can't fail for lack of memory. On -ENOMEM the blocks already hooked in stay on
// the list for a later call, and spare_refs keeps its old value.
int jffs2_refs_prealloc(jffs2_fs_info*, jffs2_erase_block_info* jeb, int nr)
{
    // The place where a new block gets attached: first_node for an empty list, otherwise the link
    // slot last passed.
    jffs2_node_ref** hook = &jeb->first_node;
    jffs2_node_ref* r = jeb->last_node ? jeb->last_node + 1 : jeb->first_node;
    int need = nr;
    while (need > 0) {
        if (!r) {
            r = refblock_alloc();
            if (!r)
                return -ENOMEM;
            *hook = r;
        }
        // A link slot holds no reference, so it doesn't count towards need. Example: last_node in
        // slot 29 and nr = 3 counts slot 30, passes link slot 31, allocates a block if its chain
        // is null, and counts slots 0 and 1 there.
        if (r->pos == REF_LINK_SLOT) {
            hook = &r->chain;
            r = r->chain;
            continue;
        }
        need--;
        r++;
    }
    // This sets the reserve to nr and does not add to what an earlier call left.
    jeb->spare_refs = u32(nr);
    return 0;
}

// Appends a reference for the len bytes at pos, whose low two bits carry the node state. Callers
// must have reserved a slot with jffs2_refs_prealloc; a missing reserve is a BUG, not an error
// return.
jffs2_node_ref* jffs2_link_node_ref(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 pos, u32 len,
                                    jffs2_inode_cache* ic)
{
    jffs2_node_ref* ref = next_free_slot(jeb);
    BUG_ON(!jeb->spare_refs || !ref || ref->pos != REF_EMPTY_SLOT);
    jeb->spare_refs--;

    const u32 ofs = pos & ~3u;
    const u32 end = jffs2_block_end(c, jeb);
    // References must adjoin without gaps, because jffs2_ref_len stores no length and works it out
    // from the next reference's offset.
    if (jeb->last_node && ofs != end) {
        const u32 last = jffs2_ref_ofs(jeb->last_node);
        jffs2_err("Adding new ref %p at (0x%08x-0x%08x) not immediately after previous (0x%08x-0x%08x)\n",
                  static_cast<void*>(ref), ofs, ofs + len, last, end);
        BUG();
    }
    // The first reference must begin where the free space starts. With offset 0x20000, erase_size
    // 0x10000 and free_size 0x10000, that is 0x20000.
    BUG_ON(!jeb->last_node && ofs != jeb->offset + c->erase_size - jeb->free_size);

    ref->pos = pos;
    jeb->last_node = ref;
    if (ic) {
        // Pushed at the head, so an inode's chain runs from the newest link to the oldest.
        ref->chain = ic->nodes;
        ic->nodes = ref;
    } else {
        ref->chain = nullptr;
    }

    // The length moves from free_size into one other counter, chosen by state, for the file system
    // and for the block alike. Both sets must change together or their totals drift apart.
    switch (pos & 3) {
    case REF_UNCHECKED:
        c->unchecked_bytes += len;
        jeb->unchecked_bytes += len;
        break;
    case REF_OBSOLETE:
        c->dirty_size += len;
        jeb->dirty_size += len;
        break;
    default:
        c->used_size += len;
        jeb->used_size += len;
        break;
    }
    c->free_size -= len;
    jeb->free_size -= len;
    return ref;
}

// Variant for owners other than an inode cache. It links with a null inode cache and then pushes
// the reference on head itself; if the list is empty, the reference chains to owner so that
// jffs2_ref_owner can reach it. With a null head the reference stays without an owner.
jffs2_node_ref* jffs2_link_node_ref_to(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 pos, u32 len,
                                       jffs2_node_ref** head, void* owner)
{
    jffs2_node_ref* ref = jffs2_link_node_ref(c, jeb, pos, len, nullptr);
    if (head) {
        ref->chain = *head ? *head : static_cast<jffs2_node_ref*>(owner);
        *head = ref;
    }
    return ref;
}

int jffs2_account_dirty(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 size)
{
    if (!size)
        return 0;
    if (size > jeb->free_size) {
        pr_crit("jffs2: Dirty space 0x%x larger then free_size 0x%x (wasted 0x%x)\n", size, jeb->free_size,
                jeb->wasted_bytes);
        BUG();
    }
    // Space behind an obsolete reference is absorbed by it: its length is derived, so moving the
    // counters is enough and no slot is used up. Otherwise a new obsolete reference is linked,
    // which needs a reserved slot.
    if (jeb->last_node && jffs2_ref_is_obsolete(jeb->last_node)) {
        c->dirty_size += size;
        c->free_size -= size;
        jeb->dirty_size += size;
        jeb->free_size -= size;
    } else {
        jffs2_link_node_ref(c, jeb, jffs2_block_end(c, jeb) | REF_OBSOLETE, size, nullptr);
    }
    return 0;
}

// Derives the length from the distance to the next reference, or to the end of the block's written
// part for the last one. References at 0x100 and 0x144 make the first 0x44 bytes long. A null jeb
// is allowed and is looked up from the offset.
u32 jffs2_ref_len(jffs2_fs_info* c, jffs2_erase_block_info* jeb, jffs2_node_ref* ref)
{
    jffs2_node_ref* next = jffs2_ref_next(ref);
    if (next)
        return jffs2_ref_ofs(next) - jffs2_ref_ofs(ref);
    if (!jeb)
        jeb = jffs2_block_of(c, jffs2_ref_ofs(ref));
    // A reference without a successor has to be the block's last; anything else means the list is
    // corrupt and the length can't be known.
    if (ref != jeb->last_node) {
        pr_crit("jffs2: ref %p @0x%08x is not jeb->last_node (%p @0x%08x)\n", static_cast<void*>(ref),
                jffs2_ref_ofs(ref), static_cast<void*>(jeb->last_node),
                jeb->last_node ? jffs2_ref_ofs(jeb->last_node) : 0);
        BUG();
    }
    return jffs2_block_end(c, jeb) - jffs2_ref_ofs(ref);
}

void jffs2_free_all_refs(jffs2_fs_info* c)
{
    for (u32 i = 0; i < c->nr_blocks; i++) {
        jffs2_erase_block_info* jeb = &c->blocks[i];
        jffs2_node_ref* b = jeb->first_node;
        while (b) {
            // The link slot must be read before its block is freed.
            jffs2_node_ref* next = b[JFFS2_REFS_PER_BLOCK].chain;
            kmem_cache_free(refblock_slab, b);
            b = next;
        }
        // Clearing both pointers and the reserve makes the block look empty to next_free_slot and
        // jffs2_refs_prealloc.
        jeb->first_node = jeb->last_node = nullptr;
        jeb->spare_refs = 0;
    }
}

void jffs2_free_refblock(jffs2_node_ref* block) { kmem_cache_free(refblock_slab, block); }

// Follows the chain to its end, where the owner sits, cast to a reference. This works as long as
// the owner's memory reads as a null chain there. A reference with no chain has no owner and gives
// null.
void* jffs2_ref_owner(jffs2_node_ref* ref)
{
    jffs2_node_ref* r = ref;
    while (r->chain)
        r = r->chain;
    return r == ref ? nullptr : r;
}

// ---------------------------------------------------------------------------------------------
// Inode caches

jffs2_inode_cache* jffs2_inocache_lookup(jffs2_fs_info* c, u32 ino)
{
    spin_lock(&c->inocache_lock);
    jffs2_inode_cache* ic = c->inocache_list[ino % unsigned(c->inocache_hashsize)];
    // Buckets are sorted by ascending ino, so the search can stop at the first entry that isn't
    // smaller. With 128 buckets, a search for 130 in the chain 2, 258 stops at 258 and reports
    // nothing.
    while (ic && ic->ino < ino)
        ic = ic->hash_next;
    if (ic && ic->ino != ino)
        ic = nullptr;
    spin_unlock(&c->inocache_lock);
    return ic;
}

int jffs2_inocache_add(jffs2_fs_info* c, jffs2_inode_cache* ic)
{
    spin_lock(&c->inocache_lock);
    // An ino of 0 asks for a fresh number. It is taken under the same lock as the insertion, so
    // two callers can't get the same one.
    if (!ic->ino) {
        // A medium may already use the highest number: counting on from it would wrap to 0.
        if (c->highest_ino == 0xffffffffu) {
            spin_unlock(&c->inocache_lock);
            return -ENOSPC;
        }
        ic->ino = ++c->highest_ino;
    }
    // Walking with a pointer to the link rather than to the entry makes insertion at the head and
    // in the middle the same step.
    jffs2_inode_cache** prev = &c->inocache_list[ic->ino % unsigned(c->inocache_hashsize)];
    while (*prev && (*prev)->ino < ic->ino)
        prev = &(*prev)->hash_next;
    ic->hash_next = *prev;
    *prev = ic;
    spin_unlock(&c->inocache_lock);
    return 0;
}

void jffs2_inocache_del(jffs2_fs_info* c, jffs2_inode_cache* ic)
{
    // Xattr references must be gone first, since they would otherwise outlive the entry they
    // belong to.
    BUG_ON(ic->xrefs);
    spin_lock(&c->inocache_lock);
    jffs2_inode_cache** prev = &c->inocache_list[ic->ino % unsigned(c->inocache_hashsize)];
    while (*prev && (*prev)->ino < ic->ino)
        prev = &(*prev)->hash_next;
    // An entry that isn't in the hash is tolerated: nothing is unlinked, and the state check below
    // still decides whether it is freed.
    if (*prev == ic)
        *prev = ic->hash_next;
    // Readers and clearers free the entry themselves once they are done with it.
    if (ic->state != INOCACHE_READING && ic->state != INOCACHE_CLEARING)
        jffs2_free_inode_cache(ic);
    spin_unlock(&c->inocache_lock);
}

// Takes no lock, so nothing else may be using the hash while it runs. Xattrs are released before
// each entry is freed, and the bucket array itself stays allocated.
void jffs2_inocache_free_all(jffs2_fs_info* c)
{
    if (!c->inocache_list)
        return;
    for (int i = 0; i < c->inocache_hashsize; i++) {
        jffs2_inode_cache* ic = c->inocache_list[i];
        while (ic) {
            jffs2_inode_cache* next = ic->hash_next;
            jffs2_xattr_release_inode(c, ic);
            jffs2_free_inode_cache(ic);
            ic = next;
        }
        c->inocache_list[i] = nullptr;
    }
}

void jffs2_inocache_set_state(jffs2_fs_info* c, jffs2_inode_cache* ic, u16 state)
{
    // Changing the state and waking the waiters under the lock keeps anyone who checks the state
    // with the lock held from missing the change.
    spin_lock(&c->inocache_lock);
    ic->state = state;
    wake_up_all(&c->inocache_wq);
    spin_unlock(&c->inocache_lock);
}

// ---------------------------------------------------------------------------------------------
// Directory-entry lists, sorted by name hash

void jffs2_dirent_list_add(jffs2_fs_info* c, jffs2_dirent_info* newd, jffs2_dirent_info** list)
{
    // Takes ownership of newd, which may be freed before return, so the caller must not touch it
    // afterwards. Equal hashes don't prove equal names, so the walk goes on through all entries
    // with the same hash and compares the names.
    while (*list && (*list)->hash <= newd->hash) {
        jffs2_dirent_info* old = *list;
        if (old->hash == newd->hash && !strcmp(old->name, newd->name)) {
            // The higher version wins, and on a tie the new entry does. The loser's node is marked
            // obsolete before its entry is freed, since the entry holds the pointer to it.
            if (newd->version < old->version) {
                if (newd->raw)
                    jffs2_mark_node_obsolete(c, newd->raw);
                jffs2_free_dirent(newd);
            } else {
                newd->next = old->next;
                if (old->raw)
                    jffs2_mark_node_obsolete(c, old->raw);
                jffs2_free_dirent(old);
                *list = newd;
            }
            return;
        }
        list = &old->next;
    }
    newd->next = *list;
    *list = newd;
}

void jffs2_dirent_list_free(jffs2_dirent_info* list)
{
    while (list) {
        jffs2_dirent_info* next = list->next;
        jffs2_free_dirent(list);
        list = next;
    }
}

// ---------------------------------------------------------------------------------------------
// The fragment tree

jffs2_node_frag* jffs2_frag_lookup(rb_root* fragtree, u32 offset)
{
    // Remembers the closest fragment that ends at or before offset, in case none covers it. With
    // fragments 0-0x1000 and 0x1000-0x1800, offset 0x1400 and offset 0x2000 both return the
    // second, so callers must check frag_end to tell a hit from a predecessor.
    jffs2_node_frag* prev = nullptr;
    rb_node* n = fragtree->node;
    while (n) {
        jffs2_node_frag* f = frag_of(n);
        if (f->ofs > offset) {
            n = n->rb_left;
        } else if (frag_end(f) > offset) {
            return f;
        } else {
            if (!prev || prev->ofs < f->ofs)
                prev = f;
            n = n->rb_right;
        }
    }
    return prev;
}

void jffs2_fragtree_insert(rb_root* root, jffs2_node_frag* newfrag)
{
    rb_node** link = &root->node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        jffs2_node_frag* f = frag_of(parent);
        if (newfrag->ofs > f->ofs) {
            link = &parent->rb_right;
        } else if (newfrag->ofs < f->ofs) {
            link = &parent->rb_left;
        } else {
            // Two fragments can't start at the same offset; overlaps have to be resolved by
            // add_frag_to_fragtree before insertion.
            jffs2_err("duplicate frag at %08x (%p,%p)\n", newfrag->ofs, static_cast<void*>(newfrag),
                      static_cast<void*>(f));
            BUG();
        }
    }
    rb_link_node(&newfrag->rb, parent, link);
    rb_insert_color(&newfrag->rb, root);
}

// Gives up one fragment's share of its data node and frees the fragment. The caller must have
// taken it out of the tree already. The last share also makes the node on the medium obsolete and
// frees the full dnode.
void jffs2_frag_drop(jffs2_fs_info* c, jffs2_node_frag* frag)
{
    if (jffs2_full_dnode* fn = frag->node) {
        if (!--fn->frags) {
            if (fn->raw)
                jffs2_mark_node_obsolete(c, fn->raw);
            jffs2_free_full_dnode(fn);
        } else if (fn->raw) {
            // Other fragments still use the node, but part of its data has been replaced, so it no
            // longer counts as pristine.
            jffs2_ref_set_state(fn->raw, REF_NORMAL);
        }
    }
    jffs2_free_node_frag(frag);
}

namespace {

void mark_normal(jffs2_full_dnode* fn)
{
    // Accepts holes, whose node is null, and leaves obsolete references alone so that they are not
    // brought back to life.
    if (fn && fn->raw && !jffs2_ref_is_obsolete(fn->raw))
        jffs2_ref_set_state(fn->raw, REF_NORMAL);
}

jffs2_node_frag* new_fragment(jffs2_full_dnode* fn, u32 ofs, u32 size)
{
    jffs2_node_frag* f = jffs2_alloc_node_frag();
    if (!f) {
        jffs2_err("cannot allocate a jffs2_node_frag object\n");
        return nullptr;
    }
    f->rb = {};
    f->node = fn;
    f->ofs = ofs;
    f->size = size;
    return f;
}

bool same_page(u32 a, u32 b) { return a / JFFS2_PAGE == b / JFFS2_PAGE; }

// Drops the fragments after n that it covers wholly and trims the one it covers in part.
void trim_following(jffs2_fs_info* c, rb_root* root, jffs2_node_frag* n)
{
    const u32 end = frag_end(n);
    jffs2_node_frag* next;
    // The next fragment is fetched anew on each pass because the previous one has just been freed.
    while ((next = frag_next(n)) && frag_end(next) <= end) {
        rb_erase(&next->rb, root);
        jffs2_frag_drop(c, next);
    }
    if (next && next->ofs < end) {
        // The size must be cut before ofs moves, as it uses the old start. For n ending at 0x1800
        // and next at 0x1000-0x2000, size drops by 0x800 and next becomes 0x1800-0x2000. Its place
        // in the tree order doesn't change, so no reinsertion is needed.
        next->size -= end - next->ofs;
        next->ofs = end;
        mark_normal(next->node);
        mark_normal(n->node);
    }
}

// Merges n into a tree that covers the file from 0 to its end without gaps, holes being fragments
// with a null node. Newer data wins over what it overlaps. The error returns all come before n is
// inserted, so the caller may free n on failure.
int add_frag_to_fragtree(jffs2_fs_info* c, rb_root* root, jffs2_node_frag* n)
{
    const u32 o = n->ofs, z = n->size;
    jffs2_node_frag* t = jffs2_frag_lookup(root, o);
    const u32 end = t ? frag_end(t) : 0;

    // Nothing covers o, and as the tree has no gaps, n lies at or beyond its end. An empty tree
    // counts as ending at 0.
    if (end <= o) {
        // end - 1 is the last byte in use: with 0x1000-byte pages, an end and o of 0x1000 don't
        // share a page, while an end and o of 0x800 do.
        if (end > 0 && same_page(end - 1, o)) {
            mark_normal(t->node);
            mark_normal(n->node);
        }
        if (end < o) {
            jffs2_node_frag* hole = new_fragment(nullptr, end, o - end);
            if (!hole)
                return -ENOMEM;
            jffs2_fragtree_insert(root, hole);
        }
        jffs2_fragtree_insert(root, n);
        return 0;
    }

    if (o > t->ofs) {
        mark_normal(n->node);
        mark_normal(t->node);
        // n falls inside t and splits it. With t at 0-0x3000 and n at 0x1000-0x2000, the tail is
        // 0x2000-0x3000 and t shrinks to 0x1000 bytes. The tail is allocated before t changes, so
        // running out of memory leaves the ranges intact.
        if (frag_end(t) > o + z) {
            jffs2_node_frag* tail = new_fragment(t->node, o + z, frag_end(t) - (o + z));
            if (!tail)
                return -ENOMEM;
            // Two fragments now share the node, and each will be dropped separately.
            if (t->node)
                t->node->frags++;
            t->size = o - t->ofs;
            jffs2_fragtree_insert(root, n);
            jffs2_fragtree_insert(root, tail);
            return 0;
        }
        t->size = o - t->ofs;
        jffs2_fragtree_insert(root, n);
    } else {
        // Both start at the same offset, so n can take over t's position directly. t has to leave
        // the tree before it is dropped or moved, since its key would clash with n.
        rb_replace_node(&t->rb, &n->rb, root);
        if (o + z >= frag_end(t)) {
            jffs2_frag_drop(c, t);
        } else {
            // The rest of t survives behind n and goes back in under its new start. With t at
            // 0-0x1000 and n of 0x400 bytes, t becomes 0x400-0x1000. Nothing beyond t is touched,
            // so no trimming is needed.
            t->size -= z;
            t->ofs = o + z;
            t->rb = {};
            jffs2_fragtree_insert(root, t);
            return 0;
        }
    }
    trim_following(c, root, n);
    return 0;
}

}  // namespace

// Adds a data node to the inode's tree. A zero-sized node is accepted but not linked, so it stays
// with the caller, as fn does when an error is returned.
int jffs2_inode_add_dnode(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_full_dnode* fn)
{
    if (!fn->size)
        return 0;
    jffs2_node_frag* n = new_fragment(fn, fn->ofs, fn->size);
    if (!n)
        return -ENOMEM;
    fn->frags = 1;
    int ret = add_frag_to_fragtree(c, &f->fragtree, n);
    if (ret) {
        jffs2_free_node_frag(n);
        return ret;
    }
    // A fragment that doesn't start or end on a page boundary may share that page with its
    // neighbour. Both nodes are then marked normal, because neither holds the page's data alone.
    if (n->ofs & (JFFS2_PAGE - 1)) {
        jffs2_node_frag* prev = frag_prev(n);
        mark_normal(fn);
        if (prev)
            mark_normal(prev->node);
    }
    if (frag_end(n) & (JFFS2_PAGE - 1)) {
        if (jffs2_node_frag* next = frag_next(n)) {
            mark_normal(fn);
            mark_normal(next->node);
        }
    }
    return 0;
}

// Cuts the tree at size and returns the length it really covers, which is smaller than size if the
// data ends earlier. With data up to 0x1800, truncating to 0x1000 returns 0x1000, while 0x3000
// changes no fragment and returns 0x1800.
u32 jffs2_fragtree_truncate(jffs2_fs_info* c, rb_root* root, u32 size)
{
    jffs2_node_frag* f = jffs2_frag_lookup(root, size);
    // A fragment starting before size is kept, shortened if it reaches across; one starting
    // exactly at size is left for the loop to remove.
    if (f && f->ofs < size) {
        if (frag_end(f) > size)
            f->size = size - f->ofs;
        f = frag_next(f);
    }
    while (f) {
        jffs2_node_frag* next = frag_next(f);
        rb_erase(&f->rb, root);
        jffs2_frag_drop(c, f);
        f = next;
    }
    if (!size)
        return 0;
    jffs2_node_frag* last = frag_last(root);
    if (!last)
        return 0;
    if (frag_end(last) < size)
        return frag_end(last);
    // The last fragment starts on a page boundary and nothing follows it, so its page is served by
    // this one node and the node counts as pristine even if it is short.
    if (last->node && last->node->raw && !(last->ofs & (JFFS2_PAGE - 1)))
        jffs2_ref_set_state(last->node->raw, REF_PRISTINE);
    return size;
}

// Frees the whole tree without rebalancing. Postorder visits children before their parent, so a
// freed fragment isn't needed again, provided the successor is fetched first. With a null c the
// memory is released but nodes on the medium keep their state.
void jffs2_fragtree_kill(rb_root* root, jffs2_fs_info* c)
{
    rb_node* n = rb_first_postorder(root);
    while (n) {
        rb_node* next = rb_next_postorder(n);
        jffs2_node_frag* f = frag_of(n);
        if (jffs2_full_dnode* fn = f->node) {
            if (!--fn->frags) {
                if (c && fn->raw)
                    jffs2_mark_node_obsolete(c, fn->raw);
                jffs2_free_full_dnode(fn);
            }
        }
        jffs2_free_node_frag(f);
        // A large file can have very many fragments, so other tasks get a chance to run between
        // them. This means the caller must be in a context that may sleep.
        cond_resched();
        n = next;
    }
    root->node = nullptr;
}

int jffs2_task_nr() { return current ? current->pid : 0; }

}  // namespace varnu
