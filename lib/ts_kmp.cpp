// Knuth-Morris-Pratt search. The state of a partial match is one number (how many pattern
// bytes match so far), so a match that straddles two blocks of data is found without
// buffering either block.
#include <varnu/textsearch.h>

#include <varnu/errno.h>
#include <varnu/string.h>

namespace varnu {

namespace {

struct ts_kmp {
    u8* pattern;
    u32 pattern_len;
    u32 prefix_tbl[];  // longest proper prefix that is also a suffix of pattern[0..i]
};

ts_kmp* kmp_of(textsearch_config* conf) { return static_cast<ts_kmp*>(ts_config_priv(conf)); }

u32 kmp_find(textsearch_config* conf, textsearch_state* state)
{
    ts_kmp* kmp = kmp_of(conf);
    u32 i = 0;  // pattern bytes matched
    u32 consumed = state->offset;
    const u8* text;

    for (;;) {
        u32 text_len = conf->next_block_fn(consumed, &text, conf, state);
        if (text_len == 0)
            break;
        for (u32 k = 0; k < text_len; k++) {
            while (i > 0 && kmp->pattern[i] != text[k])
                i = kmp->prefix_tbl[i - 1];
            if (kmp->pattern[i] == text[k])
                i++;
            if (i == kmp->pattern_len) {
                // The next search starts right after this match's first byte, so that
                // overlapping matches are found too.
                u32 start = consumed + k + 1 - kmp->pattern_len;
                state->offset = start + 1;
                return start;
            }
        }
        consumed += text_len;
    }
    return TS_NO_MATCH;
}

textsearch_config* kmp_init(const void* pattern, u32 len, gfp_t gfp, int flags)
{
    size_t tbl_bytes;
    if (__builtin_mul_overflow(size_t(len), sizeof(u32), &tbl_bytes))
        return ERR_PTR<textsearch_config>(-EINVAL);
    size_t priv = sizeof(ts_kmp) + tbl_bytes + len;
    textsearch_config* conf = alloc_ts_config(priv, gfp);
    if (IS_ERR(conf))
        return conf;
    conf->flags = flags;

    ts_kmp* kmp = kmp_of(conf);
    kmp->pattern_len = len;
    kmp->pattern = reinterpret_cast<u8*>(kmp->prefix_tbl) + tbl_bytes;
    memcpy(kmp->pattern, pattern, len);

    kmp->prefix_tbl[0] = 0;
    for (u32 q = 1, k = 0; q < len; q++) {
        while (k > 0 && kmp->pattern[k] != kmp->pattern[q])
            k = kmp->prefix_tbl[k - 1];
        if (kmp->pattern[k] == kmp->pattern[q])
            k++;
        kmp->prefix_tbl[q] = k;
    }
    return conf;
}

void* kmp_get_pattern(textsearch_config* conf) { return kmp_of(conf)->pattern; }
u32 kmp_get_pattern_len(textsearch_config* conf) { return kmp_of(conf)->pattern_len; }

}  // namespace

textsearch_algo ts_kmp_ops = {
    .name = "kmp",
    .init = kmp_init,
    .find = kmp_find,
    .destroy = nullptr,
    .pattern_of = kmp_get_pattern,
    .pattern_length_of = kmp_get_pattern_len,
    .owner = nullptr,
    .list = {nullptr, nullptr},
};

}  // namespace varnu
