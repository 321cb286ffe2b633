// The squashfs block reader: one metadata or data block read from the device and written,
// decompressed or copied, into an output sink; byte ranges of the metadata stream; fixed tables;
// the compressor records and the decompressor streams.
#include "squashfs.h"

#include <varnu/blkdev.h>
#include <varnu/buffer_head.h>
#include <varnu/blk_types.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/filemap.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>

namespace varnu {

// ---- output sinks ----------------------------------------------------------------------------

namespace {

// Rewinds the sink: next_index is the destination to hand out next, so after this call it is 1 and
// destination 0 is in use. Because every read starts with first(), one sink can serve many reads,
// as a cache entry's does.
void* buffers_first(squashfs_output* out)
{
    out->next_index = 1;
    return out->destinations[0];
}

// Null tells the writer that the destinations are used up. The uncompressed copy in
// squashfs_read_data then goes on counting bytes without storing them.
void* buffers_next(squashfs_output* out)
{
    return out->next_index < out->count ? out->destinations[out->next_index++] : nullptr;
}

void buffers_finish(squashfs_output*) {}

// The pages stay mapped while the decompressor writes them, and the decompressor may allocate
// its state as it meets a block's filters: the mapping is the sleeping kind, not the atomic one.
void* pages_first(squashfs_output* out)
{
    out->next_index = 1;
    out->mapped = kmap(static_cast<page*>(out->destinations[0]));
    return out->mapped;
}

// The page mapped now is the one before next_index, so this must run before next_index moves on. A
// null mapped means that nothing is mapped and there is nothing to undo.
void unmap_current(squashfs_output* out)
{
    if (out->mapped)
        kunmap(static_cast<page*>(out->destinations[out->next_index - 1]));
}

void* pages_next(squashfs_output* out)
{
    unmap_current(out);
    if (out->next_index >= out->count) {
        // Clearing mapped here keeps the later pages_finish from unmapping the last page a second
        // time.
        out->mapped = nullptr;
        return nullptr;
    }
    out->mapped = kmap(static_cast<page*>(out->destinations[out->next_index++]));
    return out->mapped;
}

// A block may end before the last page, so the page that is still mapped is unmapped here. Each
// first() on a page sink needs a matching finish().
void pages_finish(squashfs_output* out)
{
    unmap_current(out);
    out->mapped = nullptr;
}

// The sink keeps the caller's array rather than a copy, so the array must outlive it, and may be
// filled in after this call, as squashfs_load_table does. A length of 0 means full capacity: 2
// destinations of 4096 bytes give 8192.
squashfs_output* make_output(void** dest, int count, int length)
{
    auto* out = static_cast<squashfs_output*>(kzalloc(sizeof(squashfs_output), GFP_KERNEL));
    if (!out)
        return nullptr;
    out->destinations = dest;
    out->count = count;
    out->length = length ? length : count * int(SQUASHFS_PAGE_SIZE);
    return out;
}

}  // namespace

squashfs_output* squashfs_output_over_buffers(void** buffers, int count, int length)
{
    squashfs_output* out = make_output(buffers, count, length);
    if (out) {
        out->first = buffers_first;
        out->next = buffers_next;
        out->finish = buffers_finish;
    }
    return out;
}

// The page pointers go into the same void* array that buffers use; only the three callbacks know
// that they must be mapped before writing.
squashfs_output* squashfs_output_over_pages(page** pages, int count, int length)
{
    squashfs_output* out = make_output(reinterpret_cast<void**>(pages), count, length);
    if (out) {
        out->first = pages_first;
        out->next = pages_next;
        out->finish = pages_finish;
    }
    return out;
}

void squashfs_output_free(squashfs_output* out)
{
    kfree(out);
}

// ---- reading one block -----------------------------------------------------------------------

namespace {

// Covers the half-open range [from, to), so equal bounds release nothing.
void release_all(buffer_head** bh, int from, int to)
{
    for (int i = from; i < to; i++)
        brelse(bh[i]);
}

}  // namespace

int squashfs_read_data(superblock* sb, u64 index, int length, u64* next_index,
                       squashfs_output* output)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    const int bsize = msblk->dev_block_size;
    const int shift = msblk->dev_block_shift;
    // Splits the byte address into a device block and an offset in it; the mask works because the
    // block size is a power of two. With 1024-byte blocks, index 5000 gives block 4 and offset
    // 904.
    int offset = int(index & u64(bsize - 1));
    u64 cur_index = index >> shift;
    int bytes, compressed, b = 0, k = 0, avail;
    // Room for the most device blocks a read can touch: the output length rounded up, plus one
    // because the data may start in mid-block. For 8192 bytes of output and 1024-byte blocks that
    // is 9. The checks of length against output->length below keep b within it.
    int nr = ((output->length + bsize - 1) >> shift) + 1;
    auto** bh = static_cast<buffer_head**>(kcalloc(size_t(nr), sizeof(buffer_head*), GFP_KERNEL));
    if (!bh)
        return -ENOMEM;

    if (length) {
        // A data block: its size word came from a block list or a fragment entry.
        compressed = !(length & SQUASHFS_COMPRESSED_BIT_BLOCK);
        length &= ~SQUASHFS_COMPRESSED_BIT_BLOCK;
        if (next_index)
            *next_index = index + u64(length);
        // No buffer is held yet, so failing here skips the release step.
        if (length < 0 || length > output->length || index + u64(length) > u64(msblk->image_size))
            goto read_failure;
        // Starting at -offset counts the unused head of the first block. With offset 904, length
        // 300 and 1024-byte blocks, bytes runs -904, 120, 1144, so two blocks are taken.
        for (b = 0, bytes = -offset; bytes < length; b++, cur_index++, bytes += bsize) {
            bh[b] = sb_getblk(sb, cur_index);
            if (!bh[b])
                goto block_release;
        }
        ll_rw_block(BIO_OP_READ, 0, b, bh);
    } else {
        // A metadata block: its length word leads it, and may straddle two device blocks.
        if (index + 2 > u64(msblk->image_size))
            goto read_failure;
        bh[0] = sb_bread(sb, cur_index);
        if (!bh[0])
            goto read_failure;
        b = 1;
        // Both bytes of the length word lie in this block unless offset is its last byte. In that
        // case the low byte comes from here and the high byte from the start of the next block,
        // and the payload begins at offset 1.
        if (offset < bsize - 1) {
            length = get_unaligned_le16(bh[0]->b_addr + offset);
            offset += 2;
        } else {
            length = u8(bh[0]->b_addr[offset]);
            brelse(bh[0]);
            bh[0] = sb_bread(sb, ++cur_index);
            if (!bh[0])
                goto read_failure;
            length |= u8(bh[0]->b_addr[0]) << 8;
            offset = 1;
        }
        // The length word ended exactly at the block's end, so the payload starts in the next one.
        // bh[0] must be the first block with payload, since the copy and the decompressor both
        // begin there at offset.
        if (offset >= bsize) {
            brelse(bh[0]);
            bh[0] = sb_bread(sb, ++cur_index);
            if (!bh[0])
                goto read_failure;
            offset = 0;
        }
        // A set bit means the block is stored as it is. A word of 0x8064, for example, is 100
        // uncompressed bytes, and the next metadata block starts at index + 102.
        compressed = !(length & SQUASHFS_COMPRESSED_BIT);
        length &= ~SQUASHFS_COMPRESSED_BIT;
        // The remaining 15 bits cannot express 32768, so a stored 0 stands for it.
        if (!length)
            length = 32768;
        if (next_index)
            *next_index = index + u64(length) + 2;
        if (length > output->length || index + u64(length) > u64(msblk->image_size))
            goto block_release;
        // bytes starts as the payload already held in bh[0]. With 1024-byte blocks, offset 1002
        // and length 100 it is 22, so one more block is fetched and b becomes 2.
        for (bytes = bsize - offset; bytes < length; b++, bytes += bsize) {
            bh[b] = sb_getblk(sb, ++cur_index);
            if (!bh[b])
                goto block_release;
        }
        // bh[0] was already read by sb_bread, so only the blocks after it are submitted.
        ll_rw_block(BIO_OP_READ, 0, b - 1, bh + 1);
    }

    // The reads were only submitted above; each buffer must be waited for and checked before its
    // bytes are used. One bad block fails the whole read.
    for (int i = 0; i < b; i++) {
        wait_on_buffer(bh[i]);
        if (!buffer_uptodate(bh[i]))
            goto block_release;
    }

    if (compressed) {
        if (!msblk->streams)
            goto block_release;
        // The decompressor releases every block, on success and on failure.
        length = squashfs_run_decompressor(msblk, bh, b, offset, length, output);
        // The decompressor has already released the buffers, so going to block_release would
        // release them twice. On success length is now the decompressed size, which is what the
        // caller gets.
        if (length < 0)
            goto read_failure;
    } else {
        int pg_offset = 0;
        u8* data = static_cast<u8*>(output->first(output));
        // Device blocks and output pages have different boundaries, so each block's share is cut
        // again wherever a page fills up. With offset 904 and length 300 in 1024-byte blocks, the
        // first block gives 120 bytes and the second 180 from its start.
        for (bytes = length; k < b; k++) {
            int in = bytes < bsize - offset ? bytes : bsize - offset;
            bytes -= in;
            while (in) {
                if (pg_offset == int(SQUASHFS_PAGE_SIZE)) {
                    data = static_cast<u8*>(output->next(output));
                    pg_offset = 0;
                }
                int room = int(SQUASHFS_PAGE_SIZE) - pg_offset;
                avail = in < room ? in : room;
                if (data)
                    memcpy(data + pg_offset, bh[k]->b_addr + offset, size_t(avail));
                in -= avail;
                pg_offset += avail;
                offset += avail;
            }
            offset = 0;
            brelse(bh[k]);
        }
        output->finish(output);
    }
    kfree(bh);
    return length;

// For failures while buffers are still held. Jumps straight to read_failure are for paths that
// hold none, either because none was obtained or because they were already released.
block_release:
    release_all(bh, k, b);
read_failure:
    pr_err("SQUASHFS error: squashfs_read_data failed to read block 0x%llx\n",
           static_cast<unsigned long long>(index));
    kfree(bh);
    return -EIO;
}

// ---- the metadata stream ---------------------------------------------------------------------

int squashfs_read_meta_bytes(superblock* sb, void* buffer, u64* block, int* offset, int length)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    // The caller gets the full length or a negative error, not a short count. On an error *block
    // and *offset may already have moved past the part that was read.
    int res = length;
    auto* out = static_cast<u8*>(buffer);
    if (length < 0)
        return -EIO;
    while (length) {
        squashfs_bcache_entry* entry = squashfs_cache_lookup(sb, msblk->meta_cache, *block, 0);
        if (entry->error) {
            int error = entry->error;
            squashfs_cache_release(entry);
            return error;
        }
        // Past this check at least one byte is available, so each turn of the loop makes progress.
        if (*offset >= entry->length) {
            squashfs_cache_release(entry);
            return -EIO;
        }
        int bytes = squashfs_cache_copy_out(out, entry, *offset, length);
        // A null buffer only moves the position forward, which is how directory code skips names
        // it does not need.
        if (out)
            out += bytes;
        length -= bytes;
        *offset += bytes;
        // An exhausted block is left at once, so the next call starts at offset 0 of the following
        // block instead of failing the check above. Reading 12 bytes at offset 8188 of an
        // 8192-byte block takes 4 here and 8 from the next.
        if (*offset == entry->length) {
            *block = entry->next_index;
            *offset = 0;
        }
        squashfs_cache_release(entry);
    }
    return res;
}

// Returns a contiguous kmalloc buffer that the caller must free, or an error pointer. The
// page-sized pieces of that one buffer serve as the sink's destinations, so nothing has to be
// joined afterwards.
void* squashfs_load_table(superblock* sb, u64 block, int length)
{
    // Rounds up: with 4096-byte pages, a 5000-byte table needs 2 destinations.
    int pages = (length + int(SQUASHFS_PAGE_SIZE) - 1) >> SQUASHFS_PAGE_SHIFT;
    u8* table = static_cast<u8*>(kmalloc(size_t(length), GFP_KERNEL));
    if (!table)
        return ERR_PTR<void>(-ENOMEM);
    auto** data = static_cast<void**>(kcalloc(size_t(pages), sizeof(void*), GFP_KERNEL));
    if (!data) {
        kfree(table);
        return ERR_PTR<void>(-ENOMEM);
    }
    squashfs_output* out = squashfs_output_over_buffers(data, pages, length);
    if (!out) {
        kfree(data);
        kfree(table);
        return ERR_PTR<void>(-ENOMEM);
    }
    for (int i = 0; i < pages; i++)
        data[i] = table + i * int(SQUASHFS_PAGE_SIZE);
    // The added bit marks the bytes as stored uncompressed, and also makes the length nonzero, so
    // squashfs_read_data takes the data path and looks for no length word.
    int res = squashfs_read_data(sb, block, length | SQUASHFS_COMPRESSED_BIT_BLOCK, nullptr, out);
    squashfs_output_free(out);
    kfree(data);
    if (res < 0) {
        kfree(table);
        return ERR_PTR<void>(res);
    }
    return table;
}

// ---- compressors -----------------------------------------------------------------------------

namespace {

// These records have an id and a name but no functions, so a lookup can name an image's
// compression without being able to run it.
constexpr squashfs_compressor_ops squashfs_zlib_comp_ops = {nullptr, nullptr, nullptr, nullptr, ZLIB_COMPRESSION, "zlib", 0};
constexpr squashfs_compressor_ops squashfs_lz4_comp_ops = {nullptr, nullptr, nullptr, nullptr, LZ4_COMPRESSION, "lz4", 0};
constexpr squashfs_compressor_ops squashfs_lzo_comp_ops = {nullptr, nullptr, nullptr, nullptr, LZO_COMPRESSION, "lzo", 0};
constexpr squashfs_compressor_ops squashfs_lzma_unsupported_comp_ops = {nullptr, nullptr, nullptr, nullptr, LZMA_COMPRESSION, "lzma", 0};
constexpr squashfs_compressor_ops squashfs_zstd_comp_ops = {nullptr, nullptr, nullptr, nullptr, ZSTD_COMPRESSION, "zstd", 0};
constexpr squashfs_compressor_ops squashfs_unknown_comp_ops = {nullptr, nullptr, nullptr, nullptr, 0, "unknown", 0};

// In lookup order; "unknown" ends the table.
const squashfs_compressor_ops* const compressors[] = {
    &squashfs_zlib_comp_ops, &squashfs_lz4_comp_ops, &squashfs_lzo_comp_ops, &squashfs_xz_comp_ops,
    &squashfs_lzma_unsupported_comp_ops, &squashfs_zstd_comp_ops, &squashfs_unknown_comp_ops,
};

}  // namespace

// Does not return null: an id that is not in the table, or 0, yields the closing "unknown" record.
const squashfs_compressor_ops* squashfs_find_compressor(int id)
{
    int i;
    for (i = 0; compressors[i]->id; i++)
        if (compressors[i]->id == id)
            break;
    return compressors[i];
}

namespace {

// The decompressor streams of a mount, set up with the compressor's options: one processor,
// one stream. Returns it or an error pointer.
void* squashfs_streams_create(squashfs_sb_info* msblk, void* options)
{
    return msblk->compressor->init(msblk, options);
}

}  // namespace

// Returns the stream or an error pointer and leaves storing it in msblk->streams to the caller.
void* squashfs_compressor_start(superblock* sb, u16 flags)
{
    squashfs_sb_info* msblk = squashfs_sb(sb);
    void* buffer = nullptr;
    void* options = nullptr;
    int length = 0;

    if (flags & SQUASHFS_COMP_OPT) {
        buffer = kmalloc(SQUASHFS_PAGE_SIZE, GFP_KERNEL);
        if (!buffer)
            return ERR_PTR<void>(-ENOMEM);
        squashfs_output* out = squashfs_output_over_buffers(&buffer, 1, 0);
        if (!out) {
            kfree(buffer);
            return ERR_PTR<void>(-ENOMEM);
        }
        // The options lie right after the superblock as a metadata block, hence the length of 0.
        // While msblk->streams is null, squashfs_read_data refuses compressed blocks, so the
        // options must be stored uncompressed.
        length = squashfs_read_data(sb, SQUASHFS_SUPER_BYTES, 0, nullptr, out);
        squashfs_output_free(out);
        if (length < 0) {
            kfree(buffer);
            return ERR_PTR<void>(length);
        }
    }
    // Without stored options, read_options still runs, with a null buffer and length 0, so that
    // the compressor can pick its defaults.
    if (msblk->compressor->read_options)
        options = msblk->compressor->read_options(msblk, buffer, length);
    kfree(buffer);
    if (IS_ERR(options))
        return options;

    void* stream = squashfs_streams_create(msblk, options);
    // The options are freed whether or not init succeeded, so a stream must not keep a pointer to
    // them.
    kfree(options);
    return stream;
}

// May be called again, since the pointer is cleared. msblk->streams must be null or a real stream
// here, because an error pointer would be handed to free.
void squashfs_streams_destroy(squashfs_sb_info* msblk)
{
    if (msblk->streams)
        msblk->compressor->free(msblk->streams);
    msblk->streams = nullptr;
}

// Returns the decompressed size or a negative error. The buffers in bh belong to the decompressor
// from this call on, whatever the result.
int squashfs_run_decompressor(squashfs_sb_info* msblk, buffer_head** bh, int b, int offset,
                              int length, squashfs_output* output)
{
    int res = msblk->compressor->decompress(msblk, msblk->streams, bh, b, offset, length, output);
    if (res < 0)
        pr_err("SQUASHFS error: %s decompression failed, data probably corrupt\n",
               msblk->compressor->name);
    return res;
}

}  // namespace varnu
