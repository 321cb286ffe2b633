// The JFFS2 harnesses' common body: a medium on the RAM flash (8 erase blocks of 8 KiB) is
// built as a mount builds it (scan, summaries, link counts), the collector's walk over the
// inodes still to check is run, then every inode found is read with all its data (within what
// the medium can hold), and everything is freed again. Whatever the bytes, nothing may trap,
// overrun or leak, the walk must end, and the space accounting must add up.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <host_hooks.h>

#include <varnu/err.h>
#include <varnu/mtd/mtd.h>
#include <varnu/slab.h>

#include "../../fs/jffs2/compr.h"
#include "../../fs/jffs2/nodelist.h"
#include "../kernel/mtd/models/ram_flash.h"

namespace varnu::fuzz {

constexpr u32 JFFS2_FUZZ_ERASE = 0x2000;
constexpr u32 JFFS2_FUZZ_BLOCKS = 8;
constexpr u32 JFFS2_FUZZ_SIZE = JFFS2_FUZZ_ERASE * JFFS2_FUZZ_BLOCKS;

// Set by a program that has made the caches already (the host tests' replay).
inline bool jffs2_fuzz_started;

inline void jffs2_fuzz_start()
{
    if (jffs2_fuzz_started)
        return;
    jffs2_fuzz_started = true;
    if (jffs2_inode_slab_create() || jffs2_slabs_create())
        __builtin_trap();
    (void)jffs2_compressors_start();
}

// A per-mount record over the RAM flash as the superblock fill sets it up (no write buffer,
// NOR that writes bits), before the build.
inline jffs2_fs_info* jffs2_fuzz_record(test::ram_flash* rf)
{
    auto* c = static_cast<jffs2_fs_info*>(kzalloc(sizeof(jffs2_fs_info), GFP_KERNEL));
    c->mtd = &rf->mtd;
    c->flash_size = u32(rf->mtd.size);
    c->erase_size = rf->mtd.erasesize;
    c->cleanmarker_size = JFFS2_CLEANMARKER_SIZE;
    c->flags = JFFS2_SB_FLAG_RO;  // a read-only-compatible node must not end the build
    mutex_init(&c->alloc_sem);
    mutex_init(&c->erase_free_sem);
    init_waitqueue_head(&c->erase_wait);
    init_waitqueue_head(&c->inocache_wq);
    spin_lock_init(&c->erase_completion_lock);
    spin_lock_init(&c->inocache_lock);
    c->inocache_hashsize = 128;
    c->inocache_list = static_cast<jffs2_inode_cache**>(kzalloc(128 * sizeof(void*), GFP_KERNEL));
    jffs2_xattr_start(c);
    return c;
}

// Undoes the build (when it succeeded) and frees the record.
inline void jffs2_fuzz_record_free(jffs2_fs_info* c, bool built)
{
    if (built) {
        jffs2_sum_release(c);
        jffs2_mount_structures_free(c);
    }
    jffs2_xattr_stop(c);
    kfree(c->inocache_list);
    kfree(c);
}

// Builds and reads the medium `image` (JFFS2_FUZZ_SIZE bytes); mapped: the scan reads the
// flash in place, else through its buffer.
inline void jffs2_fuzz_medium(const u8* image, bool mapped)
{
    jffs2_fuzz_start();
    auto* rf = new test::ram_flash{};
    if (test::ram_flash_init(rf, "jffs2fuzz", JFFS2_FUZZ_SIZE, JFFS2_FUZZ_ERASE, 1, MTD_BIT_WRITEABLE, nullptr)) {
        delete rf;
        return;
    }
    memcpy(rf->mem, image, JFFS2_FUZZ_SIZE);
    if (!mapped) {
        rf->mtd.point = nullptr;
        rf->mtd.unpoint = nullptr;
    }
    jffs2_fs_info* c = jffs2_fuzz_record(rf);
    const bool built = !jffs2_mount_structures(c);
    if (built) {
        u32 sum = c->free_size + c->dirty_size + c->used_size + c->wasted_bytes + c->unchecked_bytes +
                  c->erasing_bytes + c->bad_bytes;
        if (sum != c->flash_size)
            __builtin_trap();
        std::vector<u32> inos;
        for (int i = 0; i < c->inocache_hashsize; i++)
            for (jffs2_inode_cache* ic = c->inocache_list[i]; ic; ic = ic->hash_next)
                inos.push_back(ic->ino);
        // The collector's checking walk takes each inode at most once, whatever the numbers.
        size_t taken = 0;
        while (host::jffs2_gc_next_unchecked(c))
            if (++taken > inos.size())
                __builtin_trap();
        c->checked_ino = 0;
        std::vector<u8> buf(3 * 4096);
        // Every byte of every inode, within what a medium of this size can hold (compressed
        // nodes included): a node that claims a giant file gets the rest of it.
        u64 left = u64(JFFS2_FUZZ_SIZE) * 8;
        for (u32 ino : inos) {
            if (!jffs2_inocache_lookup(c, ino))
                continue;
            jffs2_inode_priv f{};
            mutex_init(&f.sem);
            jffs2_raw_inode ri;
            mutex_lock(&f.sem);
            int ret = jffs2_do_read_inode(c, &f, ino, &ri);
            mutex_unlock(&f.sem);
            if (!ret) {
                const u32 size = j32_get(ri.file_size);
                for (u32 at = 0; at < size && left; at += u32(buf.size())) {
                    u32 n = size - at < buf.size() ? size - at : u32(buf.size());
                    if (n > left)
                        n = u32(left);
                    (void)jffs2_inode_read_range(c, &f, buf.data(), at, n);
                    left -= n;
                }
            }
            if (f.ic)
                jffs2_inode_state_clear(c, &f);
        }
    }
    jffs2_fuzz_record_free(c, built);
    test::ram_flash_release(rf);
    delete rf;
}

// The summary harness's medium: the input's first part fills block 0 up to a summary node
// made of the rest, whose header, checksums and marker are set as a writer sets them, so that
// the entries reach the mount's summary processing. The input's two leading bytes choose the
// node's length (low 15 bits) and the scan's way of reading (top bit: mapped). The other
// blocks stay erased.
inline std::vector<u8> jffs2_fuzz_summary_medium(const u8* data, size_t size, bool* mapped)
{
    std::vector<u8> image(JFFS2_FUZZ_SIZE, 0xff);
    *mapped = false;
    if (size < 3)
        return image;
    const u32 word = u32(data[0]) << 8 | data[1];
    *mapped = word & 0x8000;
    const u32 sumlen = 40 + ((word & 0x7fff) * 4) % (JFFS2_FUZZ_ERASE - 64);
    data += 2;
    size -= 2;
    const u32 pos = JFFS2_FUZZ_ERASE - sumlen;
    const size_t body = size < pos ? size : pos;
    memcpy(image.data(), data, body);
    u8* node = image.data() + pos;
    // Count, clean-marker size and padding (12 bytes), then entries up to the marker.
    const size_t rest = size - body < sumlen - 28 ? size - body : sumlen - 28;
    // The entries (and whatever follows them) come from the input after the blocks' nodes;
    // the entry count is the input's too.
    memcpy(node + 12, data + body, rest < 12 ? rest : 12);
    if (rest > 12)
        memcpy(node + 32, data + body + 12, rest - 12);
    put_unaligned_be16(JFFS2_MAGIC_BITMASK, node);
    put_unaligned_be16(JFFS2_NODETYPE_SUMMARY, node + 2);
    put_unaligned_be32(sumlen, node + 4);
    put_unaligned_be32(jffs2_crc(node, 8), node + 8);
    put_unaligned_be32(pos, node + sumlen - 8);
    put_unaligned_be32(JFFS2_SUM_MAGIC, node + sumlen - 4);
    put_unaligned_be32(jffs2_crc(node + 32, sumlen - 32), node + 24);
    put_unaligned_be32(jffs2_crc(node, 24), node + 28);
    return image;
}

}  // namespace varnu::fuzz
