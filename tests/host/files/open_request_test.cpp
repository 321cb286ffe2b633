// The open request built from the flags and mode of open, openat and creat: what the walk is
// asked to check and do, which flags survive, and the flag combinations that are refused.
#include "files_fixture.h"

namespace varnu::files_test {
namespace {

struct request_case {
    const char* what;
    u32 flags;
    u16 mode;
    u32 open_flag;
    u32 acc_mode;
    u32 intent;
    u32 lookup_flags;
    u16 created_mode;
};

constexpr u32 RW = PERM_READ | PERM_WRITE;
constexpr u32 OPEN = WALK_OPEN;

const request_case request_cases[] = {
    {"read only follows links", O_RDONLY, 0644, O_RDONLY, PERM_READ, OPEN, WALK_FOLLOW, 0},
    {"write only", O_WRONLY, 0, O_WRONLY, PERM_WRITE, OPEN, WALK_FOLLOW, 0},
    {"access mode 3 asks for both", 3, 0, 3, RW, OPEN, WALK_FOLLOW, 0},
    {"exec bit and undefined bits are dropped", O_RDWR | OF_EXEC | 0x4 | 0x800000 | 0x4000000,
     0, O_RDWR, RW, OPEN, WALK_FOLLOW, 0},
    {"close-on-exec is not an open flag", O_RDONLY | O_CLOEXEC, 0, O_RDONLY, PERM_READ, OPEN,
     WALK_FOLLOW, 0},
    {"creat: create intent, regular mode without type bits from the caller",
     O_CREAT | O_WRONLY | O_TRUNC, 0170755, O_CREAT | O_WRONLY | O_TRUNC, PERM_WRITE,
     OPEN | WALK_CREATE, WALK_FOLLOW, 0100755},
    {"exclusive create", O_CREAT | O_EXCL | O_RDWR, 0600, O_CREAT | O_EXCL | O_RDWR, RW,
     OPEN | WALK_CREATE | WALK_EXCL, WALK_FOLLOW, 0100600},
    {"exclusive without create is no exclusive intent", O_EXCL, 0600, O_EXCL, PERM_READ, OPEN,
     WALK_FOLLOW, 0},
    {"truncation asks for write, append for append", O_RDONLY | O_TRUNC | O_APPEND, 0,
     O_TRUNC | O_APPEND, PERM_READ | PERM_WRITE | PERM_APPEND, OPEN, WALK_FOLLOW, 0},
    {"O_SYNC keeps both sync bits", O_WRONLY | OF_SYNC, 0, O_WRONLY | O_SYNC, PERM_WRITE, OPEN,
     WALK_FOLLOW, 0},
    {"directory and no-follow", O_DIRECTORY | O_NOFOLLOW, 0, O_DIRECTORY | O_NOFOLLOW, PERM_READ,
     OPEN, WALK_DIRECTORY, 0},
    {"path-only keeps only its own flags and asks nothing", OF_PATH | O_RDWR | O_CREAT |
     O_DIRECTORY | O_APPEND | O_NONBLOCK, 0644, OF_PATH | O_DIRECTORY, 0, 0, WALK_DIRECTORY | WALK_FOLLOW, 0100644},
    {"temporary file for writing", O_TMPFILE | O_RDWR, 0600, O_TMPFILE | O_RDWR, RW, OPEN,
     WALK_DIRECTORY | WALK_FOLLOW, 0100600},
};

TEST(open_request, flags_become_the_walks_request)
{
    for (const request_case& c : request_cases) {
        SCOPED_TRACE(c.what);
        open_request op = {};
        ASSERT_EQ(build_open_request(c.flags, c.mode, &op), 0);
        EXPECT_EQ(u32(op.open_flag), c.open_flag);
        EXPECT_EQ(u32(op.acc_mode), c.acc_mode);
        EXPECT_EQ(u32(op.intent), c.intent);
        EXPECT_EQ(u32(op.lookup_flags), c.lookup_flags);
        EXPECT_EQ(op.mode, c.created_mode);
    }
}

TEST(open_request, temporary_files_need_write_and_no_create)
{
    const u32 refused[] = {
        O_TMPFILE | O_RDONLY,           // no write access
        O_TMPFILE | O_RDWR | O_CREAT,   // create makes no sense for an unnamed file
        OF_TMPFILE | O_RDWR,            // always given with O_DIRECTORY
    };
    for (u32 flags : refused) {
        SCOPED_TRACE(flags);
        open_request op = {};
        EXPECT_EQ(build_open_request(flags, 0600, &op), -EINVAL);
    }
    open_request op = {};
    EXPECT_EQ(build_open_request(O_TMPFILE | 3, 0600, &op), 0) << "access mode 3 includes write";
}

}  // namespace
}  // namespace varnu::files_test
