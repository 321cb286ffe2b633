// The pieces of the process-information calls that the tests reach directly.
#pragma once

#include <stddef.h>

namespace varnu {

// The release text of the UNAME26 personality: "2.6.64" followed by the tail of `release`
// that starts at its third dot or at its first character that is neither a digit nor a dot,
// written to `buf` (of `size` bytes, NUL included and truncated to fit). Returns the bytes to
// copy: the formatted length plus its NUL, at most `size`.
size_t uname26_release(const char* release, char* buf, size_t size);

}  // namespace varnu
