// lzma: a raw LZMA stream with no header of its own. Every node is coded with the same fixed
// properties (an 8 KiB dictionary, no literal context or position bits), so the decoder uses
// the properties header the encoder wrote at start-up.
#include "compr.h"
#include "nodelist.h"

#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include "LzmaDec.h"
#include "LzmaEnc.h"

namespace varnu {

namespace {

constexpr int JFFS2_LZMA_LEVEL = 9;
constexpr u32 JFFS2_LZMA_DICT_SIZE = 0x2000;
constexpr int JFFS2_LZMA_FAST_BYTES = 273;

// The encoder keeps one state for every caller: compression runs under this mutex.
DEFINE_MUTEX(deflate_mutex);
CLzmaEncHandle p;
Byte propsEncoded[LZMA_PROPS_SIZE];
SizeT propsSize = sizeof(propsEncoded);

void* jffs2_lzma_mem_alloc(void*, size_t size)
{
    if (size == 0)
        return nullptr;
    return vmalloc(size);
}

void jffs2_lzma_mem_free(void*, void* address)
{
    if (address)
        vfree(address);
}

ISzAlloc lzma_alloc = {jffs2_lzma_mem_alloc, jffs2_lzma_mem_free};

// The decoder asks for its probability table (a few KiB) on every node: from the heap, which
// gives that without mapping pages as the virtual-memory allocator would each time.
void* jffs2_lzma_dec_alloc(void*, size_t size)
{
    if (size == 0)
        return nullptr;
    return kvmalloc(size, GFP_KERNEL);
}

void jffs2_lzma_dec_free(void*, void* address)
{
    kvfree(address);
}

ISzAlloc lzma_dec_alloc = {jffs2_lzma_dec_alloc, jffs2_lzma_dec_free};

jffs2_compr_ops jffs2_lzma_comp = {
    .priority = JFFS2_LZMA_PRIORITY,
    .name = "lzma",
    .compr = JFFS2_COMPR_LZMA,
    .compress = jffs2_lzma_pack,
    .decompress = jffs2_lzma_unpack,
};

void lzma_free_workspace()
{
    LzmaEnc_Destroy(p, &lzma_alloc, &lzma_alloc);
    p = nullptr;
}

} // namespace

int jffs2_lzma_pack(const u8* data_in, u8* cpage_out, u32* sourcelen, u32* dstlen)
{
    SizeT compress_size = *dstlen;
    mutex_guard m(&deflate_mutex);
    if (!p)
        return -1;  // not started: the encoder could not be set up
    SRes ret = LzmaEnc_MemEncode(p, cpage_out, &compress_size, data_in, *sourcelen, 0, nullptr, &lzma_alloc,
                                 &lzma_alloc);
    if (ret != SZ_OK)
        return -1;
    *dstlen = u32(compress_size);
    return 0;
}

int jffs2_lzma_unpack(const u8* data_in, u8* cpage_out, u32 srclen, u32 destlen)
{
    SizeT dl = destlen;
    SizeT sl = srclen;
    ELzmaStatus status;
    SRes ret = LzmaDecode(cpage_out, &dl, data_in, &sl, propsEncoded, unsigned(propsSize), LZMA_FINISH_ANY, &status,
                          &lzma_dec_alloc);
    if (ret != SZ_OK || status == LZMA_STATUS_NOT_FINISHED || dl != destlen)
        return -1;
    return 0;
}

const u8* jffs2_lzma_props(u32* size)
{
    *size = u32(propsSize);
    return propsEncoded;
}

int jffs2_lzma_start()
{
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = JFFS2_LZMA_LEVEL;
    props.dictSize = JFFS2_LZMA_DICT_SIZE;
    props.lc = 0;
    props.lp = 0;
    props.pb = 0;
    props.fb = JFFS2_LZMA_FAST_BYTES;

    p = LzmaEnc_Create(&lzma_alloc);
    if (!p) {
        pr_warn("jffs2: \"Failed to allocate lzma deflate workspace\\n\"\n");
        return -ENOMEM;
    }
    if (LzmaEnc_SetProps(p, &props) != SZ_OK) {
        lzma_free_workspace();
        return -1;
    }
    propsSize = sizeof(propsEncoded);
    if (LzmaEnc_WriteProperties(p, propsEncoded, &propsSize) != SZ_OK) {
        lzma_free_workspace();
        return -1;
    }
    int ret = jffs2_compr_register(&jffs2_lzma_comp);
    if (ret)
        lzma_free_workspace();
    return ret;
}

void jffs2_lzma_stop()
{
    (void)jffs2_compr_unregister(&jffs2_lzma_comp);
    if (p)
        lzma_free_workspace();
}

} // namespace varnu
