// Text search: named pattern-search algorithms behind one interface, run over data that
// arrives block by block.
#pragma once

#include <varnu/compiler.h>
#include <varnu/err.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct textsearch_config;

// The caller's state for one search; the scratch belongs to the data source.
struct textsearch_state {
    u32 offset;  // where the search continues
    char cb[40] __aligned(alignof(void*));
};

// Search flag: load the algorithm's module on demand.
constexpr int TS_AUTOLOAD = 1;

// The algorithms' answer when there is no (further) match.
constexpr u32 TS_NO_MATCH = 0xffffffffu;

struct textsearch_algo {
    const char* name;
    textsearch_config* (*init)(const void* pattern, u32 len, gfp_t gfp, int flags);
    u32 (*find)(textsearch_config* conf, textsearch_state* state);
    void (*destroy)(textsearch_config* conf);
    void* (*pattern_of)(textsearch_config* conf);
    u32 (*pattern_length_of)(textsearch_config* conf);
    module* owner;
    list_head list;
};

// One prepared search; the algorithm's private data follows it.
struct textsearch_config {
    textsearch_algo* ops;
    int flags;
    // Hands out the next block: returns its length (0 at the end) and stores its address.
    u32 (*next_block_fn)(u32 consumed, const u8** dst, textsearch_config* conf,
                         textsearch_state* state);
    void (*finish)(textsearch_config* conf, textsearch_state* state);
};

[[nodiscard]] int textsearch_register(textsearch_algo* ops);
[[nodiscard]] int textsearch_unregister(textsearch_algo* ops);
// A config for `pattern`, or an error pointer (-EINVAL for an empty pattern, -ENOENT for an
// unknown algorithm, or the algorithm's own error).
[[nodiscard]] textsearch_config* textsearch_prepare(const char* algo, const void* pattern, u32 len,
                                                    gfp_t gfp, int flags);
void textsearch_destroy(textsearch_config* conf);
// Offset of the first match in the data, or TS_NO_MATCH.
u32 textsearch_find_continuous(textsearch_config* conf, textsearch_state* state, const void* data,
                               u32 len);

// Runs the search from the state's current position over the config's data source.
inline u32 textsearch_find(textsearch_config* conf, textsearch_state* state)
{
    u32 ret = conf->ops->find(conf, state);
    if (conf->finish)
        conf->finish(conf, state);
    return ret;
}
// The next match after the previous one.
inline u32 textsearch_next(textsearch_config* conf, textsearch_state* state)
{
    return textsearch_find(conf, state);
}
inline void* textsearch_get_pattern(textsearch_config* conf) { return conf->ops->pattern_of(conf); }
inline u32 textsearch_get_pattern_len(textsearch_config* conf)
{
    return conf->ops->pattern_length_of(conf);
}

// For algorithms: a config with `payload` bytes of private data after it, or ERR_PTR(-ENOMEM).
[[nodiscard]] textsearch_config* alloc_ts_config(size_t payload, gfp_t gfp);
constexpr size_t TS_PRIV_OFFSET = (sizeof(textsearch_config) + 7) & ~size_t(7);
inline void* ts_config_priv(textsearch_config* conf)
{
    return reinterpret_cast<u8*>(conf) + TS_PRIV_OFFSET;
}

// Knuth-Morris-Pratt over blocks (lib/ts_kmp.cpp). Nothing registers it at start-up: the
// code that wants it (or the module that carries it) does.
extern textsearch_algo ts_kmp_ops;

}  // namespace varnu
