// The squashfs xz decompressor: the options block's dictionary size, one decoder per stream,
// and a block's device blocks decoded straight into the output sink's destinations.
#include "squashfs.h"

#include <varnu/buffer_head.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/xz.h>

namespace varnu {

namespace {

struct squashfs_xz_stream {
    xz_dec* state;
    xz_buf buf;
};

struct xz_options_record {
    u32 dict_size;
};

void* squashfs_xz_options(squashfs_sb_info* msblk, void* buff, int len)
{
    auto* opts = static_cast<xz_options_record*>(kmalloc(sizeof(xz_options_record), GFP_KERNEL));
    if (!opts)
        return ERR_PTR<void>(-ENOMEM);
    if (buff) {
        // The stored record is the dictionary size and a filter word this decoder does not
        // need: whatever filter a block used, its stream says.
        if (len < 8) {
            kfree(opts);
            return ERR_PTR<void>(-EIO);
        }
        u32 dict = get_unaligned_le32(buff);
        // A dictionary size is 2^n or 2^n + 2^(n+1).
        int n = dict ? __builtin_ctz(dict) : 0;
        if (dict != (u32(1) << n) && dict != (u32(1) << n) + (u32(1) << (n + 1))) {
            kfree(opts);
            return ERR_PTR<void>(-EIO);
        }
        opts->dict_size = dict;
    } else {
        opts->dict_size = msblk->data_block_bytes > 8192 ? msblk->data_block_bytes : 8192;
    }
    return opts;
}

void* squashfs_xz_start(squashfs_sb_info*, void* options)
{
    auto* opts = static_cast<xz_options_record*>(options);
    auto* stream = static_cast<squashfs_xz_stream*>(kzalloc(sizeof(squashfs_xz_stream), GFP_KERNEL));
    if (!stream)
        goto failed;
    stream->state = xz_dec_init(XZ_PREALLOC, opts->dict_size);
    if (!stream->state)
        goto failed;
    return stream;

failed:
    pr_err("SQUASHFS error: Failed to initialise xz decompressor\n");
    kfree(stream);
    return ERR_PTR<void>(-ENOMEM);
}

void squashfs_xz_stop(void* strm)
{
    auto* stream = static_cast<squashfs_xz_stream*>(strm);
    if (stream) {
        xz_dec_end(stream->state);
        kfree(stream);
    }
}

int squashfs_xz_inflate(squashfs_sb_info* msblk, void* strm, buffer_head** bh, int b,
                        int offset, int length, squashfs_output* output)
{
    auto* stream = static_cast<squashfs_xz_stream*>(strm);
    int total = 0, k = 0;
    xz_ret xz_err;

    xz_dec_reset(stream->state);
    stream->buf.in_pos = 0;
    stream->buf.in_size = 0;
    stream->buf.out_pos = 0;
    stream->buf.out_size = SQUASHFS_PAGE_SIZE;
    stream->buf.out = static_cast<u8*>(output->first(output));

    do {
        if (stream->buf.in_pos == stream->buf.in_size && k < b) {
            int avail = length < msblk->dev_block_size - offset ? length : msblk->dev_block_size - offset;
            length -= avail;
            stream->buf.in = reinterpret_cast<const u8*>(bh[k]->b_addr) + offset;
            stream->buf.in_size = size_t(avail);
            stream->buf.in_pos = 0;
            offset = 0;
        }
        if (stream->buf.out_pos == stream->buf.out_size) {
            auto* next = static_cast<u8*>(output->next(output));
            if (next) {
                stream->buf.out = next;
                stream->buf.out_pos = 0;
                total += int(SQUASHFS_PAGE_SIZE);
            }
        }
        // A sink without destinations leaves nothing to write into: the decoder then reports
        // a buffer error instead of writing anywhere.
        if (!stream->buf.out) {
            xz_err = XZ_BUF_ERROR;
            break;
        }
        xz_err = xz_dec_run(stream->state, &stream->buf);
        if (stream->buf.in_pos == stream->buf.in_size && k < b)
            brelse(bh[k++]);
    } while (xz_err == XZ_OK);

    output->finish(output);
    if (xz_err != XZ_STREAM_END || k < b)
        goto out;
    return total + int(stream->buf.out_pos);

out:
    for (; k < b; k++)
        brelse(bh[k]);
    return -EIO;
}

}  // namespace

const squashfs_compressor_ops squashfs_xz_comp_ops = {
    .init = squashfs_xz_start,
    .read_options = squashfs_xz_options,
    .free = squashfs_xz_stop,
    .decompress = squashfs_xz_inflate,
    .id = XZ_COMPRESSION,
    .name = "xz",
    .supported = 1,
};

}  // namespace varnu
