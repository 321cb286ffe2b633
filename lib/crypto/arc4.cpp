// ARC4 key schedule and keystream.
#include <varnu/crypto/arc4.h>

namespace varnu {

int arc4_setkey(arc4_state* ctx, const u8* in_key, unsigned key_len)
{
    ctx->x = 1;
    ctx->y = 0;
    for (u32 i = 0; i < 256; i++)
        ctx->S[i] = i;

    u32 j = 0;
    unsigned k = 0;
    for (u32 i = 0; i < 256; i++) {
        u32 a = ctx->S[i];
        j = (j + in_key[k] + a) & 0xff;
        ctx->S[i] = ctx->S[j];
        ctx->S[j] = a;
        if (++k >= key_len)
            k = 0;
    }
    return 0;
}

void arc4_crypt(arc4_state* ctx, u8* out, const u8* in, unsigned len)
{
    if (len == 0)
        return;

    u32* const S = ctx->S;
    u32 x = ctx->x;
    u32 y = ctx->y;
    u32 a = S[x];
    y = (y + a) & 0xff;
    u32 b = S[y];

    // The swap of S[x] and S[y] is committed one byte late: a and b already hold the pair
    // that the next byte needs.
    for (;;) {
        S[y] = a;
        a = (a + b) & 0xff;
        S[x] = b;
        x = (x + 1) & 0xff;
        u32 ta = S[x];
        u32 ty = (y + ta) & 0xff;
        u32 tb = S[ty];
        *out++ = *in++ ^ u8(S[a]);
        if (--len == 0)
            break;
        y = ty;
        a = ta;
        b = tb;
    }
    ctx->x = x;
    ctx->y = y;
}

}  // namespace varnu
