// The "security.capability" value over untrusted bytes, as exec reads it from storage. The
// value sits in a heap block of exactly its length. A value the decoder takes must have the
// exact size of its revision and give sets within the 38 capabilities; whatever it is given,
// a refusal leaves no capability behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/user_namespace.h>

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64)
        return 0;
    auto* value = static_cast<u8*>(std::malloc(size ? size : 1));
    memcpy(value, data, size);
    file_caps fc;
    memset(&fc, 0x5a, sizeof(fc));
    int r = cap_decode_caps_value(value, varnu::ssize_t(size), &init_user_ns, &fc);
    if (r == 0) {
        u32 revision = size >= 4 ? u32(data[3]) : 0;
        size_t want = revision == 1 ? 12 : revision == 2 ? 20 : revision == 3 ? 24 : 0;
        if (size != want)
            __builtin_trap();
        if ((fc.permitted.cap[1] | fc.inheritable.cap[1]) & ~CAP_LAST_U32_VALID_MASK)
            __builtin_trap();
        if (revision == 1 && (fc.permitted.cap[1] || fc.inheritable.cap[1]))
            __builtin_trap();
    } else {
        if (r != -EINVAL && r != -ENODATA)
            __builtin_trap();
        if (!cap_isclear(fc.permitted) || !cap_isclear(fc.inheritable))
            __builtin_trap();
    }
    std::free(value);
    return 0;
}
