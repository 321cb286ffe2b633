// Table checks for the formatted output engine, shared by its test files: each case formats
// into exactly `size` bytes of heap (so the sanitizer sees any overrun) for every size from 0
// to one past the text.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <varnu/sprintf.h>

namespace format_check {

constexpr char SENTINEL = '\x5a';

using format_fn = int (*)(char* buf, size_t size);

struct format_case {
    const char* format;  // for messages
    std::string expect;
    format_fn call;
};

#define FORMAT_CASE(expect, fmt, ...)                                                    \
    ::format_check::format_case                                                          \
    {                                                                                    \
        fmt, expect, [](char* b, size_t n) {                                             \
            return varnu::snprintf(b, n, fmt __VA_OPT__(, ) __VA_ARGS__);                \
        }                                                                                \
    }

// The longest prefix that leaves room for the NUL is stored, nothing past `size` is touched,
// and the result is always the full length.
inline void check_format(const format_case& c)
{
    SCOPED_TRACE(std::string("format \"") + c.format + "\"");
    const size_t len = c.expect.size();
    EXPECT_EQ(c.call(nullptr, 0), int(len)) << "no buffer";
    for (size_t size = 0; size <= len + 1; size++) {
        // Size 0 still gets a real byte, to show that it stays untouched.
        std::unique_ptr<char[]> buf(new char[size ? size : 1]);
        memset(buf.get(), SENTINEL, size ? size : 1);
        ASSERT_EQ(c.call(buf.get(), size), int(len)) << "size " << size;
        if (size == 0) {
            EXPECT_EQ(buf[0], SENTINEL) << "size 0 wrote";
            continue;
        }
        ASSERT_EQ(std::string(buf.get(), size - 1), c.expect.substr(0, size - 1))
            << "size " << size;
        ASSERT_EQ(buf[size - 1], '\0') << "size " << size;
    }
}

}  // namespace format_check
