// The POSIX ACL attribute value over untrusted bytes, as it comes from storage or from
// setxattr. The value sits in a heap block of exactly its length. A value the parser takes
// must survive the rules that run over it afterwards and write back to the same bytes (ids
// of entries without one read back as undefined); the id rewriting of the system calls must
// stay inside the value whatever it holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/posix_acl.h>
#include <varnu/rcupdate.h>
#include <varnu/user_namespace.h>

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    auto* value = static_cast<u8*>(std::malloc(size ? size : 1));
    memcpy(value, data, size);

    posix_acl* acl = posix_acl_from_xattr(&init_user_ns, value, size);
    if (acl && !IS_ERR(acl)) {
        if (size != 4 + 8 * size_t(acl->a_count))
            __builtin_trap();
        (void)posix_acl_valid(&init_user_ns, acl);
        u16 mode = 0644;
        (void)posix_acl_equiv_mode(acl, &mode);

        int need = posix_acl_to_xattr(&init_user_ns, acl, nullptr, 0);
        if (need != int(size))
            __builtin_trap();
        auto* back = static_cast<u8*>(std::malloc(size));
        if (posix_acl_to_xattr(&init_user_ns, acl, back, size - 1) != -ERANGE ||
            posix_acl_to_xattr(&init_user_ns, acl, back, size) != need)
            __builtin_trap();
        for (size_t at = 4; at < size; at += 8) {
            u16 tag = u16(value[at] | value[at + 1] << 8);
            bool named = tag == ACL_USER || tag == ACL_GROUP;
            if (memcmp(back + at, value + at, named ? 8 : 4) != 0)
                __builtin_trap();
            if (!named && memcmp(back + at + 4, "\xff\xff\xff\xff", 4) != 0)
                __builtin_trap();
        }
        std::free(back);

        // The masking rules of creation and chmod take any list the parser let through; each
        // consumes the reference it is given.
        mode = 0755;
        (void)__posix_acl_create(&acl, GFP_KERNEL, &mode);
        posix_acl* again = posix_acl_from_xattr(&init_user_ns, value, size);
        (void)__posix_acl_chmod(&again, GFP_KERNEL, 0640);
        posix_acl_release(again);
        posix_acl_release(acl);
    } else if (!acl && size > 4 && (size - 4) % 8 == 0 && data[0] == 2 && !data[1] && !data[2] &&
               !data[3]) {
        __builtin_trap();  // a well-formed list with entries is never "no ACL"
    }

    posix_acl_fix_xattr_from_user(value, size);
    posix_acl_fix_xattr_to_user(value, size);
    std::free(value);
    rcu_barrier();  // the released records are freed a grace period later
    return 0;
}
