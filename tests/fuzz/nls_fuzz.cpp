// The UTF decoders over untrusted names. The first input byte picks the output room and the
// UTF-16 byte order; the rest is a UTF-8 string and, read as units, a UTF-16 string. Each
// input sits in a heap block of exactly its length, and outputs in blocks of exactly their
// room, so a read or write past either shows at once.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/errno.h>
#include <varnu/nls.h>

using namespace varnu;

namespace {

const utf16_byte_order orders[] = {utf16_byte_order::host, utf16_byte_order::little,
                                   utf16_byte_order::big};

void* block(size_t n) { return std::malloc(n ? n : 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    unsigned pick = data[0];
    size_t len = size - 1;
    utf16_byte_order order = orders[(pick >> 6) % 3];
    int room = int(pick & 0x3f);

    auto* s = static_cast<u8*>(block(len));
    memcpy(s, data + 1, len);

    // Single characters, walked across the whole input.
    for (size_t at = 0; at < len;) {
        u32 u;
        int n = utf8_to_utf32(s + at, int(len - at), &u);
        if (n < 0) {
            at++;
            continue;
        }
        if (n > int(len - at) || u > UNICODE_MAX || (u >= 0xD800 && u <= 0xDFFF))
            __builtin_trap();
        // What was decoded encodes back to the same bytes.
        u8 back[6];
        if (utf32_to_utf8(u, back, int(sizeof(back))) != n || memcmp(back, s + at, size_t(n)) != 0)
            __builtin_trap();
        at += size_t(n);
    }

    // Strings, into outputs of exactly the room picked and of ample room.
    auto* units = static_cast<u16*>(block(size_t(room) * 2));
    int nunits = utf8s_to_utf16s(s, int(len), order, units, room);
    if (nunits != -EINVAL && (nunits < 0 || nunits > room))
        __builtin_trap();
    std::free(units);

    int wide_room = int(len) + 1;
    auto* wide = static_cast<u16*>(block(size_t(wide_room) * 2));
    nunits = utf8s_to_utf16s(s, int(len), order, wide, wide_room);
    if (nunits > 0) {
        // A valid string makes the round trip whole, up to its first NUL.
        size_t text = strnlen(reinterpret_cast<const char*>(s), len);
        auto* again = static_cast<u8*>(block(text));
        int n = utf16s_to_utf8s(wide, nunits, order, again, int(text));
        if (size_t(n) != text || memcmp(again, s, text) != 0)
            __builtin_trap();
        std::free(again);
    }
    std::free(wide);

    // The input as UTF-16 units: whatever comes out is within the room and valid UTF-8.
    size_t count = len / 2;
    auto* in16 = static_cast<u16*>(block(count * 2));
    memcpy(in16, data + 1, count * 2);
    auto* out = static_cast<u8*>(block(size_t(room)));
    int n = utf16s_to_utf8s(in16, int(count), order, out, room);
    if (n < 0 || n > room)
        __builtin_trap();
    for (int at = 0; at < n;) {
        u32 u;
        int step = utf8_to_utf32(out + at, n - at, &u);
        if (step <= 0)
            __builtin_trap();
        at += step;
    }
    std::free(out);
    std::free(in16);
    std::free(s);
    return 0;
}
