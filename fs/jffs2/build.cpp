// Building the in-memory file system at mount: the erase-block array and lists, the scan, link
// counts from the directory entries found, removal of unlinked inodes, directories' parents,
// the list rotation, and the reserve levels of space reservation.
#include "nodelist.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/mtd/mtd.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

namespace varnu {

namespace {

// Every inode cache, in hash order.
template <typename F>
void for_each_inocache(jffs2_fs_info* c, F fn)
{
    for (int i = 0; i < c->inocache_hashsize; i++) {
        jffs2_inode_cache* ic = c->inocache_list[i];
        while (ic) {
            jffs2_inode_cache* next = ic->hash_next;
            fn(ic);
            ic = next;
        }
    }
}

void free_scan_lists(jffs2_fs_info* c)
{
    for_each_inocache(c, [&](jffs2_inode_cache* ic) {
        jffs2_dirent_list_free(ic->scan_list);
        ic->scan_list = nullptr;
    });
}

void jffs2_drop_unlinked_inode(jffs2_fs_info* c, jffs2_inode_cache* ic, jffs2_dirent_info** dead)
{
    for (jffs2_node_ref* raw = ic->nodes; raw != reinterpret_cast<jffs2_node_ref*>(ic); raw = raw->chain) {
        if (!jffs2_ref_is_obsolete(raw))
            jffs2_mark_node_obsolete(c, raw);
    }
    while (jffs2_dirent_info* fd = ic->scan_list) {
        ic->scan_list = fd->next;
        if (!fd->ino || !fd->ic) {
            jffs2_free_dirent(fd);
            continue;
        }
        jffs2_inode_cache* child = fd->ic;
        if (child->link_or_parent)
            child->link_or_parent--;
        if (!child->link_or_parent) {
            fd->next = *dead;
            *dead = fd;
        } else {
            jffs2_free_dirent(fd);
        }
    }
}

// Marks the build puts on a directory's cache while it counts the directory's names.
constexpr u8 BUILD_NAMED = 0x20;
constexpr u8 BUILD_NAMED_TWICE = 0x40;
constexpr u8 BUILD_NAME_KEPT = 0x80;

// Each directory-type entry whose target is a directory cache named more than once, with its
// parent. The root is left out: an entry naming it is no rename's doing.
template <typename F>
void for_each_second_name(jffs2_fs_info* c, F fn)
{
    for_each_inocache(c, [&](jffs2_inode_cache* p) {
        for (jffs2_dirent_info** pp = &p->scan_list; *pp;) {
            jffs2_dirent_info* fd = *pp;
            jffs2_inode_cache* dir = fd->ino > 1 && fd->type == DT_DIR_JFFS2 ? jffs2_inocache_lookup(c, fd->ino) : nullptr;
            if (dir && (dir->flags & BUILD_NAMED_TWICE) && fn(p, fd, dir)) {
                *pp = fd->next;
                jffs2_free_dirent(fd);
                continue;
            }
            pp = &fd->next;
        }
    });
}

// Keeps a dropped name for jffs2_settle_dropped_names. Without memory the name is only
// dropped for this mount, as before.
void note_dropped_name(jffs2_fs_info* c, u32 parent, const jffs2_dirent_info* fd)
{
    const u32 len = u32(strlen(fd->name));
    auto* n = static_cast<jffs2_dropped_name*>(kmalloc(sizeof(jffs2_dropped_name) + len + 1, GFP_KERNEL));
    if (!n)
        return;
    n->parent = parent;
    n->len = len;
    memcpy(n->name, fd->name, len + 1);
    n->next = c->dropped_names;
    c->dropped_names = n;
}

// A cut inside a directory's rename leaves both of its names on flash: the new one written,
// the old one's removal lost. A directory has one name: the entry of highest version stays
// (the first seen of equal ones) and the others are made obsolete (this mount ignores them,
// the collector drops them). Within one parent the rename's new name has the higher version,
// so the rename completes. Across parents nothing on flash orders the two (versions count per
// directory, and the collector rewrites entries elsewhere with new times): either outcome is
// one the rename allows, and the versions make the choice the same at every mount while
// nothing changes. A later rename or removal of the directory would undo that choice (its new
// name's version need not beat the dropped one's), so each dropped name is kept, and a
// deletion entry supersedes it on flash before the next change of names. Runs before the
// links are counted, while each entry still holds its node reference; a directory's link
// field holds its newest name's version meanwhile.
void settle_directory_names(jffs2_fs_info* c)
{
    bool twice = false;
    for_each_inocache(c, [&](jffs2_inode_cache* ic) {
        for (jffs2_dirent_info* fd = ic->scan_list; fd; fd = fd->next) {
            jffs2_inode_cache* dir = fd->ino > 1 && fd->type == DT_DIR_JFFS2 ? jffs2_inocache_lookup(c, fd->ino) : nullptr;
            if (!dir)
                continue;
            if (dir->flags & BUILD_NAMED) {
                dir->flags |= BUILD_NAMED_TWICE;
                twice = true;
            }
            dir->flags |= BUILD_NAMED;
        }
    });
    if (twice) {
        for_each_second_name(c, [](jffs2_inode_cache*, jffs2_dirent_info* fd, jffs2_inode_cache* dir) {
            if (fd->version > dir->link_or_parent)
                dir->link_or_parent = fd->version;
            return false;
        });
        for_each_second_name(c, [&](jffs2_inode_cache* p, jffs2_dirent_info* fd, jffs2_inode_cache* dir) {
            if (fd->version == dir->link_or_parent && !(dir->flags & BUILD_NAME_KEPT)) {
                dir->flags |= BUILD_NAME_KEPT;
                return false;
            }
            pr_notice("jffs2: dir ino #%u has another name: dropping \"%s\" in dir ino #%u\n", dir->ino, fd->name,
                      p->ino);
            note_dropped_name(c, p->ino, fd);
            jffs2_mark_node_obsolete(c, fd->raw);
            return true;
        });
    }
    for_each_inocache(c, [](jffs2_inode_cache* ic) {
        if (ic->flags & BUILD_NAMED_TWICE)
            ic->link_or_parent = 0;
        ic->flags &= u8(~(BUILD_NAMED | BUILD_NAMED_TWICE | BUILD_NAME_KEPT));
    });
}

}  // namespace

int jffs2_build_filesystem(jffs2_fs_info* c)
{
    bool dir_hardlinks = false;
    int ret;

    c->flags |= JFFS2_SB_FLAG_SCANNING;
    ret = jffs2_scan_medium(c);
    c->flags &= ~JFFS2_SB_FLAG_SCANNING;
    if (ret)
        goto fail;

    if (c->flags & JFFS2_SB_FLAG_EOF_MARKER) {
        pr_info("jffs2: %s(): unlocking the mtd device... ", "jffs2_build_filesystem");
        (void)mtd_unlock(c->mtd, 0, c->mtd->size);
        pr_cont("done.\n");
        pr_info("jffs2: %s(): erasing all blocks after the end marker... ", "jffs2_build_filesystem");
        jffs2_run_erases(c, -1);
        pr_cont("done.\n");
    }

    c->flags |= JFFS2_SB_FLAG_BUILDING;
    settle_directory_names(c);

    // Pass 1: resolve every name to its target and count the links.
    for_each_inocache(c, [&](jffs2_inode_cache* ic) {
        for (jffs2_dirent_info* fd = ic->scan_list; fd; fd = fd->next) {
            if (!fd->ino)
                continue;
            jffs2_inode_cache* child = jffs2_inocache_lookup(c, fd->ino);
            if (!child) {
                jffs2_mark_node_obsolete(c, fd->raw);
                fd->ic = nullptr;
                continue;
            }
            fd->ic = child;
            child->link_or_parent++;
            if (fd->type == DT_DIR_JFFS2) {
                child->flags |= INOCACHE_IS_DIR;
                if (child->link_or_parent > 1)
                    dir_hardlinks = true;
            }
        }
        cond_resched();
    });

    // Pass 2: inodes no name points at are gone, and so are the names they held.
    {
        jffs2_dirent_info* dead = nullptr;
        for_each_inocache(c, [&](jffs2_inode_cache* ic) {
            if (!ic->link_or_parent) {
                jffs2_drop_unlinked_inode(c, ic, &dead);
                cond_resched();
            }
        });
        while (jffs2_dirent_info* fd = dead) {
            dead = fd->next;
            if (jffs2_inode_cache* child = jffs2_inocache_lookup(c, fd->ino))
                jffs2_drop_unlinked_inode(c, child, &dead);
            jffs2_free_dirent(fd);
        }
    }

    if (dir_hardlinks) {
        for_each_inocache(c, [&](jffs2_inode_cache* ic) {
            if (ic->flags & INOCACHE_IS_DIR)
                ic->link_or_parent = 0;
        });
    }

    // Directories keep their parent's number in place of a link count.
    for_each_inocache(c, [&](jffs2_inode_cache* ic) {
        while (jffs2_dirent_info* fd = ic->scan_list) {
            ic->scan_list = fd->next;
            if (fd->type == DT_DIR_JFFS2 && fd->ino && fd->ic) {
                jffs2_inode_cache* child = fd->ic;
                if (dir_hardlinks && child->link_or_parent)
                    pr_err("jffs2: error: (%d) %s: child dir \"%s\" (ino #%u) of dir ino #%u is also hard linked from "
                           "dir ino #%u\n",
                           jffs2_task_nr(), "jffs2_build_filesystem", fd->name, fd->ino, ic->ino,
                           child->link_or_parent);
                BUG_ON(!(child->flags & INOCACHE_IS_DIR));
                child->link_or_parent = ic->ino;
            }
            jffs2_free_dirent(fd);
        }
        ic->scan_list = nullptr;
        cond_resched();
    });

    jffs2_build_xattr_subsystem(c);
    c->flags &= ~JFFS2_SB_FLAG_BUILDING;
    jffs2_rotate_block_lists(c);
    return 0;

fail:
    free_scan_lists(c);
    jffs2_xattr_stop(c);
    return -EIO;
}

void jffs2_dropped_names_free(jffs2_fs_info* c)
{
    while (jffs2_dropped_name* n = c->dropped_names) {
        c->dropped_names = n->next;
        kfree(n);
    }
}

void jffs2_reserve_levels_set(jffs2_fs_info* c)
{
    const u32 S = c->erase_size, F = c->flash_size, N = c->nr_blocks;
    c->reserve_delete_blocks = 2;
    c->reserve_write_blocks = u8(2 + (F / 50 + N * 100 + S - 1) / S);
    c->gc_trigger_blocks = u8(c->reserve_write_blocks + 1);
    c->gc_merge_blocks = 3;
    c->gc_bad_blocks = 0;
    c->very_dirty_trigger_blocks = c->gc_trigger_blocks;
    c->no_space_dirty_bytes = S + F / 100;
}

namespace {

constexpr size_t KMALLOC_BLOCKS_MAX = 128 * 1024;

void blocks_free(jffs2_fs_info* c)
{
    if (!c->blocks)
        return;
    if (sizeof(jffs2_erase_block_info) * c->nr_blocks > KMALLOC_BLOCKS_MAX)
        vfree(c->blocks);
    else
        kfree(c->blocks);
    c->blocks = nullptr;
}

}  // namespace

int jffs2_mount_structures(jffs2_fs_info* c)
{
    c->free_size = c->flash_size;
    c->nr_blocks = c->flash_size / c->erase_size;
    const size_t size = sizeof(jffs2_erase_block_info) * c->nr_blocks;
    if (size > KMALLOC_BLOCKS_MAX)
        c->blocks = static_cast<jffs2_erase_block_info*>(vzalloc(size));
    else
        c->blocks = static_cast<jffs2_erase_block_info*>(kzalloc(size, GFP_KERNEL));
    if (!c->blocks)
        return -ENOMEM;

    for (u32 i = 0; i < c->nr_blocks; i++) {
        list_init(&c->blocks[i].list);
        c->blocks[i].offset = i * c->erase_size;
        c->blocks[i].free_size = c->erase_size;
    }
    list_head* const lists[] = {&c->clean_blocks, &c->very_dirty_blocks, &c->dirty_blocks, &c->erasable_blocks,
                                &c->erasable_after_flush, &c->erasing_blocks, &c->erase_check_blocks,
                                &c->erase_pending_blocks, &c->erase_done_blocks, &c->free_list, &c->bad_list,
                                &c->bad_used_blocks};
    for (list_head* l : lists)
        list_init(l);
    c->highest_ino = 1;
    c->summary = nullptr;

    int ret = jffs2_sum_init(c);
    if (ret) {
        blocks_free(c);
        return ret;
    }
    if (jffs2_build_filesystem(c)) {
        jffs2_dropped_names_free(c);
        jffs2_inocache_free_all(c);
        jffs2_free_all_refs(c);
        jffs2_sum_release(c);
        blocks_free(c);
        return -EIO;
    }
    jffs2_reserve_levels_set(c);
    return 0;
}

void jffs2_mount_structures_free(jffs2_fs_info* c)
{
    jffs2_dropped_names_free(c);
    jffs2_inocache_free_all(c);
    jffs2_free_all_refs(c);
    blocks_free(c);
}

}  // namespace varnu
