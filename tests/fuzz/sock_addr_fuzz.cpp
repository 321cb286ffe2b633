// Socket addresses between user space and the kernel: the input's first four bytes are the
// caller's length (any value, negative ones included), its fifth the kernel's length of the
// address copied back, the rest the user's bytes, followed by unmapped memory so that a copy
// reaching past them faults. A copy in succeeds exactly for lengths 0 to 128 that the bytes
// cover, writes no kernel byte past the length, and fails with the documented errors
// otherwise; a copy out writes min(user length, kernel length) bytes and reports the full
// kernel length.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_uaccess.h>
#include <varnu/errno.h>
#include <varnu/net.h>

using namespace varnu;

namespace {

constexpr int STORAGE = SOCKADDR_STORAGE_SIZE;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5 || size > 5 + 2 * STORAGE)
        return 0;
    int ulen;
    memcpy(&ulen, data, sizeof(ulen));
    int klen = data[4] % (STORAGE + 1);
    const size_t have = size - 5;

    // The user's bytes, then a faulting tail.
    static char user[2 * STORAGE + 64];
    memcpy(user, data + 5, have);
    host::fault_window tail(user + have, sizeof(user) - have);

    u8 kernel[STORAGE + 16];
    memset(kernel, 0xa5, sizeof(kernel));
    int r = sockaddr_copy_in(user, ulen, kernel);
    if (ulen < 0 || ulen > STORAGE) {
        if (r != -EINVAL)
            abort();
    } else if (size_t(ulen) > have) {
        if (r != -EFAULT)
            abort();
    } else {
        if (r != 0 || memcmp(kernel, user, size_t(ulen)))
            abort();
    }
    // Nothing past the length is written (a fault zeroes what it did not copy, within it).
    size_t untouched = r == -EINVAL ? 0 : size_t(ulen);
    for (size_t i = untouched; i < sizeof(kernel); i++)
        if (kernel[i] != 0xa5)
            abort();

    // Back out: the user's buffer is the readable bytes; its length word lives apart.
    u8 address[STORAGE];
    for (int i = 0; i < STORAGE; i++)
        address[i] = u8(i ^ 0x5a);
    static int length_word;
    length_word = ulen;
    char before[sizeof(user)];
    memcpy(before, user, sizeof(user));
    r = sockaddr_copy_out(address, klen, user, &length_word);
    int want = ulen < klen ? ulen : klen;
    if (want < 0) {
        if (r != -EINVAL || length_word != ulen)
            abort();
    } else if (size_t(want) > have) {
        if (r != -EFAULT)
            abort();
    } else {
        if (r != 0 || length_word != klen || memcmp(user, address, size_t(want)) ||
            memcmp(user + want, before + want, have - size_t(want)))
            abort();
    }
    return 0;
}
