// The overlay's own attributes on upper objects: the copy-up origin handle (its layout, its
// validation and what a stored one does at lookup), index names, and redirect values.
#include "overlay_fixture.h"

#include <varnu/slab.h>

namespace varnu::overlay_test {
namespace {

using Handles = overlay_fixture;

// One header and the verdict on it. len is the size handed to the check, length_byte the size the
// header claims for itself; they are separate so that a row can make them disagree.
struct handle_case {
    const char* what;
    int len;
    // In flags, 1 marks a big-endian handle, 2 one valid in any byte order, 4 an upper object; 5
    // is thus an upper big-endian handle.
    u8 version, magic, flags;
    int result;
    u8 length_byte = 29;
};

TEST_F(Handles, HeaderChecks)
{
    // -EINVAL means malformed, -ENODATA well formed but not usable here. The header takes 21
    // bytes, so 20 is too short both as a size and as a length byte. The unknown flag 8 comes with
    // 1, so that the byte order cannot be what fails the row.
    const handle_case cases[] = {
        {"a good big-endian handle", 29, 0, 0xfb, 1, 0},
        {"valid in any byte order", 29, 0, 0xfb, 2, 0},
        {"an upper handle", 29, 0, 0xfb, 5, 0},
        {"shorter than the header", 20, 0, 0xfb, 1, -EINVAL},
        {"shorter than its length byte", 28, 0, 0xfb, 1, -EINVAL},
        {"a wrong magic", 29, 0, 0xfa, 1, -EINVAL},
        {"a later version", 29, 1, 0xfb, 1, -ENODATA},
        {"an unknown flag", 29, 0, 0xfb, 8 | 1, -ENODATA},
        {"a little-endian handle", 29, 0, 0xfb, 0, -ENODATA},
        {"a length byte shorter than the header", 29, 0, 0xfb, 1, -EINVAL, 20},
    };
    for (const handle_case& c : cases) {
        alignas(4) u8 buf[64] = {};
        auto* fh = reinterpret_cast<ovl_handle*>(buf);
        fh->version = c.version;
        fh->magic = c.magic;
        fh->len = c.length_byte;
        fh->flags = c.flags;
        EXPECT_EQ(ovl_check_handle(fh, c.len), c.result) << c.what;
    }
}

TEST_F(Handles, IndexNamesAreTheHandleInHex)
{
    // The length byte 29 prints as 1d. 0x81 has its top bit set, so a sign-extended byte would
    // spoil the name.
    alignas(4) u8 buf[29] = {0x00, 0xfb, 29, 1, 0x81};
    for (int i = 5; i < 29; i++)
        buf[i] = u8(i);
    char* name = ovl_index_name_of_handle(reinterpret_cast<ovl_handle*>(buf));
    ASSERT_FALSE(IS_ERR(name));
    // Two digits for each of 29 bytes make 58; the last byte, 28, is 1c at offset 56.
    EXPECT_EQ(strlen(name), 58u);
    EXPECT_EQ(std::string(name, 12), "00fb1d018105");
    EXPECT_EQ(std::string(name + 56), "1c");
    kfree(name);
}

TEST_F(Handles, CopyUpRecordsTheOriginAndKeepsTheInodeNumber)
{
    layers();
    ASSERT_EQ(put("/l/f", "x"), 0);
    stat64_record lower = {}, before = {}, after = {};
    ASSERT_EQ(sys_lstat64("/l/f", &lower), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    ASSERT_EQ(sys_lstat64("/m/f", &before), 0);
    EXPECT_EQ(before.ino, lower.ino);
    ASSERT_EQ(put("/m/f", "y"), 0);
    std::string origin = xattr("/u/f", "trusted.overlay.origin");
    // The 21 header bytes come first; what follows is the real file system's handle in whole
    // 4-byte words, hence the remainder check below.
    ASSERT_GE(origin.size(), 21u) << origin;
    EXPECT_EQ(u8(origin[0]), 0);
    EXPECT_EQ(u8(origin[1]), 0xfb);
    EXPECT_EQ(size_t(u8(origin[2])), origin.size());
    EXPECT_EQ(u8(origin[3]), 1) << "a lower object written on a big-endian machine";
    EXPECT_EQ((origin.size() - 21) % 4, 0u);
    EXPECT_EQ(xattr("/u", "trusted.overlay.impure"), "y") << "the parent holds a copied-up entry";
    ASSERT_EQ(umount(), 0);
    // After a new mount the origin is decoded again: the same number as the lower file.
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    ASSERT_EQ(sys_lstat64("/m/f", &after), 0);
    EXPECT_EQ(after.ino, lower.ino);
    EXPECT_EQ(get("/m/f"), "y");
    // Under another name no lower file matches: the number comes from the decoded origin.
    ASSERT_EQ(sys_rename("/m/f", "/m/g"), 0);
    ASSERT_EQ(umount(), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    stat64_record moved = {};
    ASSERT_EQ(sys_lstat64("/m/g", &moved), 0);
    EXPECT_EQ(moved.ino, lower.ino);
    EXPECT_EQ(get("/m/g"), "y");
}

TEST_F(Handles, BadStoredOriginsCountAsUnidentified)
{
    layers();
    ASSERT_EQ(put("/u/short", "s"), 0);
    ASSERT_EQ(put("/u/later", "l"), 0);
    // Written straight into the upper layer, since the overlay refuses its own attributes through
    // the mount. This one has a wrong magic and, at 20 bytes, is also shorter than a header; its
    // length byte shows as 14 in the logged hex.
    u8 bad[20] = {0x00, 0xfa, 20, 1};
    ASSERT_EQ(sys_setxattr("/u/short", "trusted.overlay.origin", bad, sizeof(bad), 0), 0);
    u8 later[24] = {0x01, 0xfb, 24, 1};
    ASSERT_EQ(sys_setxattr("/u/later", "trusted.overlay.origin", later, sizeof(later), 0), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    EXPECT_EQ(get("/m/short"), "s");
    EXPECT_NE(log.find("overlayfs: invalid origin (00fa1401"), std::string::npos) << log;
    // The message about the first file would otherwise fail the search after the second.
    log.clear();
    EXPECT_EQ(get("/m/later"), "l");
    EXPECT_EQ(log.find("invalid origin"), std::string::npos) << "a later version is silent";
}

struct redirect_case {
    const char* value;
    bool valid;
};

TEST_F(Handles, RedirectValuesAreChecked)
{
    layers();
    mkdirs({"/l/b", "/l/a", "/l/a/b"});
    // An absolute value is a path from the layer's root without empty components or a trailing
    // slash; a relative one is a single name that replaces the directory's own. So /a/b leads r3
    // to /l/a/b, and b leads r4 to /l/b.
    const redirect_case cases[] = {
        {"/a//b", false}, {"/a/", false}, {"a/b", false}, {"/a/b", true}, {"b", true},
    };
    int n = 0;
    for (const redirect_case& c : cases) {
        std::string dir = "/u/r" + std::to_string(n);
        ASSERT_EQ(sys_mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(sys_setxattr(dir.c_str(), "trusted.overlay.redirect", c.value, strlen(c.value), 0), 0);
        n++;
    }
    // The mount succeeds despite the bad values: a redirect is checked only when its directory is
    // looked up.
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    n = 0;
    for (const redirect_case& c : cases) {
        std::string dir = "/m/r" + std::to_string(n++);
        // Cleared for each row, so that a message from an earlier one cannot satisfy the search.
        log.clear();
        stat64_record st;
        long ret = sys_lstat64(dir.c_str(), &st);
        if (c.valid) {
            EXPECT_EQ(ret, 0) << c.value << ": " << log;
        } else {
            EXPECT_EQ(ret, -EINVAL) << c.value;
            EXPECT_NE(log.find(std::string("overlayfs: invalid redirect (") + c.value + ")"),
                      std::string::npos)
                << log;
        }
    }
}

}  // namespace
}  // namespace varnu::overlay_test
