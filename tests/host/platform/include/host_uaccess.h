// Host stand-in for user memory: user addresses are plain host pointers. A test marks one
// range as unreadable to make copies from it fail as a fault would.
#pragma once

#include <stddef.h>

namespace varnu::host {

// Bytes in [user_unreadable, user_unreadable + user_unreadable_len) fault when copied.
extern const char* user_unreadable;
extern size_t user_unreadable_len;

// Bytes in [user_unmapped, user_unmapped + user_unmapped_len) fault both ways: copies from
// and to user memory stop at the first of them.
extern const char* user_unmapped;
extern size_t user_unmapped_len;

// Bytes in [user_unwritable, user_unwritable + user_unwritable_len) fault when copied to
// (a read-only mapping): copies from them succeed.
extern const char* user_unwritable;
extern size_t user_unwritable_len;

// Marks [p, p + n) as faulting both ways (user_unmapped) for the scope's lifetime.
struct fault_window {
    fault_window(const void* p, size_t n)
    {
        user_unmapped = static_cast<const char*>(p);
        user_unmapped_len = n;
    }
    ~fault_window()
    {
        user_unmapped = nullptr;
        user_unmapped_len = 0;
    }
    fault_window(const fault_window&) = delete;
    fault_window& operator=(const fault_window&) = delete;
};

// The address limit of ordinary tasks in the host build (above every host address). A 32-bit
// process maps memory up to just below its top two pages.
constexpr unsigned long HOST_USER_ADDR_LIMIT = sizeof(long) == 8 ? ~0UL >> 1 : 0xffffdfffUL;

}  // namespace varnu::host
