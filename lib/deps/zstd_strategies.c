/* zstd's compressor as the image builds it: the double-fast strategy alone.
 *
 * The crypto API's "zstd" (crypto/zstd.cpp) is the compressor's only caller. It compresses
 * every buffer in one call at level 3, with no dictionary, no long-distance matching, no
 * external sequences and no target block size. Those parameters select the double-fast
 * match finder and nothing else, so the image leaves out zstd's fast, lazy, binary-tree and
 * optimal match finders, its long-distance matcher and its super-block writer (about 35 KB).
 * What zstd's own code still calls of them in that configuration is here, with the result
 * the left-out code gives there: no long-distance table, no long-distance sequences, nothing
 * to skip in an empty sequence store. Every other entry is reachable only with parameters
 * the kernel never sets; it stops the kernel with the entry's name rather than compress
 * wrongly. */
#include "zstd_compress_internal.h"
#include "zstd_compress_superblock.h"
#include "zstd_fast.h"
#include "zstd_lazy.h"
#include "zstd_ldm.h"
#include "zstd_opt.h"

/* lib/deps/libc.cpp: a kernel panic that names what was called. (The dependencies build with
 * their warnings off, so the parameters these bodies leave unread need no casts.) */
__attribute__((noreturn)) void deps_not_built(const char* what);

#define NOT_BUILT(name) deps_not_built("zstd: " #name)

/* What zstd's workspace sizing and block loop ask of the long-distance matcher. */

size_t ZSTD_ldm_getTableSize(ldmParams_t params)
{
    if (params.enableLdm == ZSTD_ps_enable)
        NOT_BUILT(ZSTD_ldm_getTableSize);
    return 0;
}

size_t ZSTD_ldm_getMaxNbSeq(ldmParams_t params, size_t maxChunkSize)
{
    if (params.enableLdm == ZSTD_ps_enable)
        NOT_BUILT(ZSTD_ldm_getMaxNbSeq);
    return 0;
}

/* A block too small to compress skips its share of the external sequences, which are
 * never given here: the store is empty. */
void ZSTD_ldm_skipSequences(rawSeqStore_t* rawSeqStore, size_t srcSize, U32 const minMatch)
{
    if (rawSeqStore->pos < rawSeqStore->size)
        NOT_BUILT(ZSTD_ldm_skipSequences);
}

void ZSTD_ldm_skipRawSeqStoreBytes(rawSeqStore_t* rawSeqStore, size_t nbBytes)
{
    if (rawSeqStore->pos < rawSeqStore->size)
        NOT_BUILT(ZSTD_ldm_skipRawSeqStoreBytes);
}

/* Long-distance matching, dictionaries and the other strategies: never reached. */

void ZSTD_ldm_fillHashTable(ldmState_t* state, const BYTE* ip, const BYTE* iend,
                            ldmParams_t const* params)
{
    NOT_BUILT(ZSTD_ldm_fillHashTable);
}

size_t ZSTD_ldm_generateSequences(ldmState_t* ldms, rawSeqStore_t* sequences,
                                  ldmParams_t const* params, void const* src, size_t srcSize)
{
    NOT_BUILT(ZSTD_ldm_generateSequences);
}

size_t ZSTD_ldm_blockCompress(rawSeqStore_t* rawSeqStore, ZSTD_matchState_t* ms,
                              seqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],
                              ZSTD_paramSwitch_e useRowMatchFinder, void const* src,
                              size_t srcSize)
{
    NOT_BUILT(ZSTD_ldm_blockCompress);
}

void ZSTD_ldm_adjustParameters(ldmParams_t* params, ZSTD_compressionParameters const* cParams)
{
    NOT_BUILT(ZSTD_ldm_adjustParameters);
}

size_t ZSTD_compressSuperBlock(ZSTD_CCtx* zc, void* dst, size_t dstCapacity, void const* src,
                               size_t srcSize, unsigned lastBlock)
{
    NOT_BUILT(ZSTD_compressSuperBlock);
}

void ZSTD_fillHashTable(ZSTD_matchState_t* ms, void const* end, ZSTD_dictTableLoadMethod_e dtlm,
                        ZSTD_tableFillPurpose_e tfp)
{
    NOT_BUILT(ZSTD_fillHashTable);
}

U32 ZSTD_insertAndFindFirstIndex(ZSTD_matchState_t* ms, const BYTE* ip)
{
    NOT_BUILT(ZSTD_insertAndFindFirstIndex);
}

void ZSTD_row_update(ZSTD_matchState_t* const ms, const BYTE* ip)
{
    NOT_BUILT(ZSTD_row_update);
}

void ZSTD_dedicatedDictSearch_lazy_loadDictionary(ZSTD_matchState_t* ms, const BYTE* const ip)
{
    NOT_BUILT(ZSTD_dedicatedDictSearch_lazy_loadDictionary);
}

void ZSTD_updateTree(ZSTD_matchState_t* ms, const BYTE* ip, const BYTE* iend)
{
    NOT_BUILT(ZSTD_updateTree);
}

/* The block compressors of the strategies left out, in the table zstd selects from: one
 * body under every name. */
static size_t block_compressor_not_built(ZSTD_matchState_t* ms, seqStore_t* seqStore,
                                         U32 rep[ZSTD_REP_NUM], void const* src, size_t srcSize)
{
    deps_not_built("zstd: a block compressor of a strategy left out");
}

#define BLOCK_COMPRESSOR(name)                                                                 \
    size_t name(ZSTD_matchState_t* ms, seqStore_t* seqStore, U32 rep[ZSTD_REP_NUM],            \
                void const* src, size_t srcSize)                                               \
        __attribute__((alias("block_compressor_not_built")));

BLOCK_COMPRESSOR(ZSTD_compressBlock_fast)
BLOCK_COMPRESSOR(ZSTD_compressBlock_fast_dictMatchState)
BLOCK_COMPRESSOR(ZSTD_compressBlock_fast_extDict)
BLOCK_COMPRESSOR(ZSTD_compressBlock_greedy)
BLOCK_COMPRESSOR(ZSTD_compressBlock_greedy_row)
BLOCK_COMPRESSOR(ZSTD_compressBlock_greedy_dictMatchState)
BLOCK_COMPRESSOR(ZSTD_compressBlock_greedy_dictMatchState_row)
BLOCK_COMPRESSOR(ZSTD_compressBlock_greedy_dedicatedDictSearch)
BLOCK_COMPRESSOR(ZSTD_compressBlock_greedy_dedicatedDictSearch_row)
BLOCK_COMPRESSOR(ZSTD_compressBlock_greedy_extDict)
BLOCK_COMPRESSOR(ZSTD_compressBlock_greedy_extDict_row)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy_row)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy_dictMatchState)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy_dictMatchState_row)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy_dedicatedDictSearch)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy_dedicatedDictSearch_row)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy_extDict)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy_extDict_row)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy2)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy2_row)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy2_dictMatchState)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy2_dictMatchState_row)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy2_dedicatedDictSearch)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy2_dedicatedDictSearch_row)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy2_extDict)
BLOCK_COMPRESSOR(ZSTD_compressBlock_lazy2_extDict_row)
BLOCK_COMPRESSOR(ZSTD_compressBlock_btlazy2)
BLOCK_COMPRESSOR(ZSTD_compressBlock_btlazy2_dictMatchState)
BLOCK_COMPRESSOR(ZSTD_compressBlock_btlazy2_extDict)
BLOCK_COMPRESSOR(ZSTD_compressBlock_btopt)
BLOCK_COMPRESSOR(ZSTD_compressBlock_btopt_dictMatchState)
BLOCK_COMPRESSOR(ZSTD_compressBlock_btopt_extDict)
BLOCK_COMPRESSOR(ZSTD_compressBlock_btultra)
BLOCK_COMPRESSOR(ZSTD_compressBlock_btultra_dictMatchState)
BLOCK_COMPRESSOR(ZSTD_compressBlock_btultra_extDict)
BLOCK_COMPRESSOR(ZSTD_compressBlock_btultra2)
