// The address parsers: the strict IPv4 and IPv6 forms over a block of exactly the input's
// length (no terminator, so a read past the given length is caught), each with the
// delimiters callers use; then the lenient IPv4 form and the address-with-port-and-scope
// form over a terminated copy (scopes named in the initial namespace), the input split at
// its first NUL into address and port. A successful parse must stop inside the text, and a
// failed one must leave the output alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <net/net_namespace.h>
#include <varnu/inet_utils.h>

using namespace varnu;

namespace {

const int delimiters[] = {-1, '%', '\n', ':', ' ', 0};

void check_end(const char* text, size_t len, const char* end)
{
    if (end < text || end > text + len)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256)
        return 0;
    char* exact = static_cast<char*>(malloc(size ? size : 1));
    memcpy(exact, data, size);
    for (int delim : delimiters) {
        u8 out4[4], out16[16];
        memset(out4, 0xa5, sizeof(out4));
        memset(out16, 0xa5, sizeof(out16));
        const char* end = nullptr;
        if (!in4_pton(exact, int(size), out4, delim, &end)) {
            for (u8 b : out4)
                if (b != 0xa5)
                    abort();
        }
        check_end(exact, size, end);
        end = nullptr;
        if (!in6_pton(exact, int(size), out16, delim, &end)) {
            for (u8 b : out16)
                if (b != 0xa5)
                    abort();
        }
        check_end(exact, size, end);
    }
    free(exact);

    char* text = static_cast<char*>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    size_t first = strlen(text);
    const char* port = first < size ? text + first + 1 : nullptr;
    (void)in_aton(text);
    union {
        sockaddr sa;
        sockaddr_in6 in6;
    } addr;
    for (unsigned short family : {0, 2, 10})
        if (inet_pton_with_scope(&init_net, family, text, port, &addr.sa) == 0 && !inet_addr_is_any(&addr.sa))
            (void)addr;
    free(text);
    return 0;
}
