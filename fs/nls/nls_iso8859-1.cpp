// The ISO 8859-1 (Latin-1) character set, the configured default table: each byte is the
// code point of the same value. It is built in, so load_nls_default finds it without asking
// for a module.
#include <varnu/init.h>
#include <varnu/nls.h>

namespace varnu {

namespace {

// Latin-1's letters: A-Z and the accented capitals 0xC0-0xDE pair with the small letters 32
// places up, except the multiplication and division signs (0xD7, 0xF7), which are no
// letters. 0xDF and 0xFF have no capital inside the set.
constexpr bool latin1_capital(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
}

struct latin1_case_maps {
    unsigned char lower[256];
    unsigned char upper[256];

    constexpr latin1_case_maps() : lower(), upper()
    {
        for (int c = 0; c < 256; c++) {
            lower[c] = u8(c);
            upper[c] = u8(c);
        }
        for (int c = 0; c < 256; c++) {
            if (latin1_capital(c)) {
                lower[c] = u8(c + 32);
                upper[c + 32] = u8(c);
            }
        }
    }
};

constexpr latin1_case_maps latin1_case;

}  // namespace

nls_table iso8859_1_table = {
    .charset = "iso8859-1",
    .alias = nullptr,
    .uni2char = nls_identity_uni2char,
    .char2uni = nls_identity_char2uni,
    .charset2lower = latin1_case.lower,
    .charset2upper = latin1_case.upper,
    .owner = nullptr,
    .next = nullptr,
};

namespace {

int init_nls_iso8859_1()
{
    return __register_nls(&iso8859_1_table, nullptr);
}
device_initcall(init_nls_iso8859_1);

}  // namespace

}  // namespace varnu
