// Extended attributes that cannot be stored: the node keeps an 8-bit name length and a 16-bit
// value length, so a name suffix of 256 bytes or more and a value of 65536 bytes are refused
// before anything is reserved or written (no inode is even looked at).
#include "medium_fixture.h"

#include <string>

namespace varnu::jffs2w_test {
namespace {

TEST(XattrLimits, OversizedNamesAndValuesAreRefusedBeforeWriting)
{
    std::string name256(256, 'n');
    std::string value(65536, 'v');
    struct limit_case {
        const char* what;
        const char* name;
        size_t size;
        int expected;
    };
    const limit_case cases[] = {
        {"a 256-byte name suffix", name256.c_str(), 1, -ERANGE},
        {"a 65536-byte value", "n", 65536, -E2BIG},
    };
    for (const limit_case& lc : cases) {
        SCOPED_TRACE(lc.what);
        for (int prefix : {int(JFFS2_XPREFIX_USER), int(JFFS2_XPREFIX_TRUSTED)})
            EXPECT_EQ(do_jffs2_setxattr(nullptr, prefix, lc.name, value.data(), lc.size, 0), lc.expected);
    }
}

} // namespace
} // namespace varnu::jffs2w_test
