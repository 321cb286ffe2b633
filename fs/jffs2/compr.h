// JFFS2's compressors: the registry, the choice of compressor for a data node and
// decompression by the type a node stores.
//
// The registry is one list in descending priority. Its lock guards the list, the use counts and
// the statistics, and is dropped around every compress and decompress call: a compressor's use
// count keeps it registered meanwhile.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct jffs2_fs_info;
struct jffs2_inode_priv;


// The mount option "compr=": the only mode a mount can choose is none.
constexpr int JFFS2_COMPR_MODE_NONE = 0;
// The built-in mode: the first compressor, by priority, that gains anything.
constexpr int JFFS2_COMPR_MODE_PRIORITY = 1;

constexpr int JFFS2_RTIME_PRIORITY = 50;
constexpr int JFFS2_LZMA_PRIORITY = 70;

struct jffs2_compr_ops {
    list_head list;
    int priority;
    const char* name;
    u8 compr;
    // Both lengths in and out: the input consumed and the output produced. Non-zero: failure
    // (no gain, no room), the data is stored some other way.
    int (*compress)(const u8* data_in, u8* cpage_out, u32* srclen, u32* destlen);
    // Exactly destlen bytes out of sourcelen bytes in; non-zero: the stream is corrupt.
    int (*decompress)(const u8* cdata_in, u8* data_out, u32 cdatalen, u32 datalen);
    int usecount;
    int disabled;
    u8* compr_buf;
    u32 compr_buf_size;
    u32 stat_compr_orig_size;
    u32 stat_compr_new_size;
    u32 stat_compr_blocks;
    u32 stat_decompr_blocks;
};

// Compresses up to *datalen bytes of data_in into at most *cdatalen bytes. Returns the type
// used; with JFFS2_COMPR_NONE *cpage_out is data_in itself and *cdatalen = *datalen bytes are
// stored raw. Otherwise *datalen is the input consumed, *cdatalen the output and *cpage_out a
// buffer the caller releases with jffs2_compr_buf_free.
[[nodiscard]] u16 jffs2_pick_compress(jffs2_fs_info* c, jffs2_inode_priv* f, u8* data_in, u8** cpage_out,
                                      u32* datalen, u32* cdatalen);
// Expands a node's data; comprtype is the stored type with the user-compression byte above it.
[[nodiscard]] int jffs2_decompress(jffs2_fs_info* c, jffs2_inode_priv* f, u16 comprtype, u8* cdata_in,
                                   u8* data_out, u32 cdatalen, u32 datalen);
void jffs2_compr_buf_free(u8* comprbuf, u8* orig);

// The mount's mode: none when its "compr=" option is set, priority otherwise.
[[nodiscard]] int jffs2_compr_mode(const jffs2_fs_info* c);

int jffs2_compr_register(jffs2_compr_ops* comp);
int jffs2_compr_unregister(jffs2_compr_ops* comp);

int jffs2_compressors_start();
int jffs2_compressors_stop();

int jffs2_rtime_register();
void jffs2_rtime_unregister();
int jffs2_lzma_start();
void jffs2_lzma_stop();

// The two coders, reachable for their own tests.
int jffs2_rtime_compress(const u8* data_in, u8* cpage_out, u32* sourcelen, u32* dstlen);
int jffs2_rtime_decompress(const u8* data_in, u8* cpage_out, u32 srclen, u32 destlen);
int jffs2_lzma_pack(const u8* data_in, u8* cpage_out, u32* sourcelen, u32* dstlen);
int jffs2_lzma_unpack(const u8* data_in, u8* cpage_out, u32 srclen, u32 destlen);
// The properties header that every lzma node is decoded with: `*size` bytes.
const u8* jffs2_lzma_props(u32* size);

// What the registry has done since start-up, for the statistics and the tests.
struct jffs2_compr_global_stats {
    u32 none_stat_compr_blocks;
    u32 none_stat_compr_size;
    u32 none_stat_decompr_blocks;
};
jffs2_compr_global_stats jffs2_compr_stats();

// Starts JFFS2 once at boot: the banner, the inode cache, the compressors, the record caches
// and the file-system type.
int jffs2_module_start();

} // namespace varnu
