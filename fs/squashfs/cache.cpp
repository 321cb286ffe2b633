// The squashfs block caches ("metadata", "fragment" and "data"): a fixed set of entries, each
// holding one decompressed block in page-sized buffers, shared between readers.
//
// An entry is empty (block all ones), pending (being read; its readers sleep on the entry's
// queue), in use (referenced) or idle (reference count 0, contents kept for later hits). Only
// the victim search reuses an idle entry. The cache's spin lock guards every count and field
// of the entries; the device read and the decompression run without it.
#include "squashfs.h"

#include <varnu/errno.h>
#include <varnu/lock_guard.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

squashfs_bcache* squashfs_cache_create(const char* name, int entries, int block_size)
{
    auto* cache = static_cast<squashfs_bcache*>(kzalloc(sizeof(squashfs_bcache), GFP_KERNEL));
    if (!cache) {
        pr_err("SQUASHFS error: Failed to allocate %s cache\n", name);
        return nullptr;
    }
    // The zeroed array matters for cleanup: entries that were not reached yet have null data and
    // actor pointers, which squashfs_cache_destroy can pass over.
    cache->entry = static_cast<squashfs_bcache_entry*>(
        kcalloc(size_t(entries), sizeof(squashfs_bcache_entry), GFP_KERNEL));
    if (!cache->entry) {
        pr_err("SQUASHFS error: Failed to allocate %s cache\n", name);
        kfree(cache);
        return nullptr;
    }
    cache->curr_blk = 0;
    cache->next_blk = 0;
    cache->unused = entries;
    cache->entries = entries;
    cache->block_size = block_size;
    // With 4096-byte pages, an 8192-byte block needs 2 buffers; a block smaller than a page still
    // gets one.
    cache->pages = block_size >> SQUASHFS_PAGE_SHIFT;
    if (!cache->pages)
        cache->pages = 1;
    cache->name = name;
    cache->num_waiters = 0;
    spin_lock_init(&cache->lock);
    init_waitqueue_head(&cache->wait_queue);

    for (int i = 0; i < entries; i++) {
        squashfs_bcache_entry* entry = &cache->entry[i];
        init_waitqueue_head(&entry->wait_queue);
        entry->cache = cache;
        // The zeroed field would otherwise claim that block 0 is cached.
        entry->block = SQUASHFS_INVALID_BLK;
        entry->data = static_cast<void**>(kcalloc(size_t(cache->pages), sizeof(void*), GFP_KERNEL));
        if (!entry->data) {
            pr_err("SQUASHFS error: Failed to allocate %s cache entry\n", name);
            goto cleanup;
        }
        for (int j = 0; j < cache->pages; j++) {
            entry->data[j] = kmalloc(SQUASHFS_PAGE_SIZE, GFP_KERNEL);
            if (!entry->data[j]) {
                pr_err("SQUASHFS error: Failed to allocate %s buffer\n", name);
                goto cleanup;
            }
        }
        // Length 0 gives the sink the full capacity of the entry's buffers, and squashfs_read_data
        // rejects a block whose stored length is larger. The sink stays with the entry for all its
        // reads.
        entry->actor = squashfs_output_over_buffers(entry->data, cache->pages, 0);
        if (!entry->actor) {
            pr_err("SQUASHFS error: Failed to allocate %s cache entry\n", name);
            goto cleanup;
        }
    }
    return cache;

cleanup:
    squashfs_cache_destroy(cache);
    return nullptr;
}

// Also takes a cache that squashfs_cache_create left half built. It takes no lock and checks no
// reference counts, so the caller must make sure that no entry is in use.
void squashfs_cache_destroy(squashfs_bcache* cache)
{
    if (!cache)
        return;
    for (int i = 0; i < cache->entries; i++) {
        squashfs_bcache_entry* entry = &cache->entry[i];
        if (entry->data) {
            for (int j = 0; j < cache->pages; j++)
                kfree(entry->data[j]);
            kfree(entry->data);
        }
        squashfs_output_free(entry->actor);
    }
    kfree(cache->entry);
    kfree(cache);
}

// Returns a referenced entry even when the read failed, so the caller must check entry->error and
// call squashfs_cache_release in either case.
squashfs_bcache_entry* squashfs_cache_lookup(superblock* sb, squashfs_bcache* cache, u64 block,
                                             int length)
{
    squashfs_bcache_entry* entry;
    spin_lock(&cache->lock);
    for (;;) {
        int i, n;
        // The search starts at the last hit, because successive small reads tend to fall in the
        // same block.
        for (i = cache->curr_blk, n = 0; n < cache->entries; n++) {
            if (cache->entry[i].block == block) {
                cache->curr_blk = i;
                break;
            }
            i = (i + 1) % cache->entries;
        }
        if (n == cache->entries) {
            // Not cached: wait for an idle entry when there is none.
            if (cache->unused == 0) {
                // Counted under the lock, so that a release which frees an entry sees the waiter
                // and wakes it. After waking, the whole search is repeated: another task may have
                // taken the idle entry, or read this very block in the meantime.
                cache->num_waiters++;
                spin_unlock(&cache->lock);
                wait_event(&cache->wait_queue, [cache] { return cache->unused > 0; });
                spin_lock(&cache->lock);
                cache->num_waiters--;
                continue;
            }
            // The first idle entry from the victim cursor is reused.
            i = cache->next_blk;
            // unused is above 0 and the lock is held, so this loop is certain to stop at an entry
            // with reference count 0.
            for (n = 0; n < cache->entries; n++) {
                if (cache->entry[i].refcount == 0)
                    break;
                i = (i + 1) % cache->entries;
            }
            // The next search for a victim starts after this one, which spreads reuse around the
            // array. With 8 entries, taking entry 7 sets the cursor back to 0.
            cache->next_blk = (i + 1) % cache->entries;
            entry = &cache->entry[i];
            cache->unused--;
            // The new identity and the pending mark are set before the lock is dropped. A second
            // task that wants this block then finds the entry and waits, instead of reading the
            // block again.
            entry->block = block;
            entry->refcount = 1;
            entry->pending = 1;
            entry->num_waiters = 0;
            entry->error = 0;
            spin_unlock(&cache->lock);

            // The read may sleep, so it runs unlocked; the reference taken above keeps the entry
            // from being chosen as a victim.
            entry->length = squashfs_read_data(sb, block, length, &entry->next_index, entry->actor);

            spin_lock(&cache->lock);
            // The entry keeps its block number after a failure, so later lookups return the same
            // error without a new read until the entry is reused.
            if (entry->length < 0)
                entry->error = entry->length;
            entry->pending = 0;
            if (entry->num_waiters) {
                spin_unlock(&cache->lock);
                wake_up_all(&entry->wait_queue);
            } else {
                spin_unlock(&cache->lock);
            }
            goto out;
        }

        // Cached, or being read by another task.
        entry = &cache->entry[i];
        // Only the step from idle to in use changes unused; further references leave it alone.
        if (entry->refcount == 0)
            cache->unused--;
        entry->refcount++;
        // The waiter already holds its reference, so the entry cannot be given to another block
        // between the end of the read and the moment this task wakes.
        if (entry->pending) {
            entry->num_waiters++;
            spin_unlock(&cache->lock);
            wait_event(&entry->wait_queue, [entry] { return !entry->pending; });
        } else {
            spin_unlock(&cache->lock);
        }
        goto out;
    }

out:
    if (entry->error)
        pr_err("SQUASHFS error: Unable to read %s cache entry [%llx]\n", cache->name,
               static_cast<unsigned long long>(block));
    return entry;
}

// The contents stay valid at count 0 and can be hit again. The caller must not touch the entry's
// data after this, since it may be refilled at once.
void squashfs_cache_release(squashfs_bcache_entry* entry)
{
    squashfs_bcache* cache = entry->cache;
    spin_lock(&cache->lock);
    entry->refcount--;
    if (entry->refcount == 0) {
        cache->unused++;
        if (cache->num_waiters) {
            spin_unlock(&cache->lock);
            wake_up_all(&cache->wait_queue);
            return;
        }
    }
    spin_unlock(&cache->lock);
}

// Returns the bytes copied, fewer than length when the entry ends first. With 4096-byte pages, 200
// bytes from offset 4000 come as 96 from the first page and 104 from the second; if the entry
// holds only 4100 bytes, the result is 100.
int squashfs_cache_copy_out(void* buffer, squashfs_bcache_entry* entry, int offset, int length)
{
    int remaining = length;
    if (length == 0)
        return 0;
    // With no buffer it only reports how much could be copied, and an offset past the end counts
    // as 0.
    if (!buffer) {
        int left = entry->length - offset;
        return length < left ? length : (left > 0 ? left : 0);
    }
    auto* out = static_cast<u8*>(buffer);
    while (offset < entry->length) {
        const u8* buff = static_cast<const u8*>(entry->data[offset / int(SQUASHFS_PAGE_SIZE)]) +
                         (offset % int(SQUASHFS_PAGE_SIZE));
        int bytes = int(SQUASHFS_PAGE_SIZE) - (offset % int(SQUASHFS_PAGE_SIZE));
        if (bytes > entry->length - offset)
            bytes = entry->length - offset;
        if (bytes >= remaining) {
            memcpy(out, buff, size_t(remaining));
            remaining = 0;
            break;
        }
        memcpy(out, buff, size_t(bytes));
        out += bytes;
        remaining -= bytes;
        offset += bytes;
    }
    return length - remaining;
}

// length is the size word as stored, with its compression bit. It must not be 0, which
// squashfs_read_data takes as a metadata block with its own length word.
squashfs_bcache_entry* squashfs_fetch_fragment_block(superblock* sb, u64 block, int length)
{
    return squashfs_cache_lookup(sb, squashfs_sb(sb)->frag_cache, block, length);
}

squashfs_bcache_entry* squashfs_fetch_data_block(superblock* sb, u64 block, int length)
{
    return squashfs_cache_lookup(sb, squashfs_sb(sb)->read_page, block, length);
}

}  // namespace varnu
