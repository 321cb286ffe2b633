// PLACEHOLDER for the file-capability checks of the capability code (the security subsystem
// owns them and replaces this file).
#include <varnu/capability.h>

namespace varnu {

// File capabilities live in the "security.capability" extended attribute, which only the
// security subsystem's attribute handler can store: until it exists no file carries one.
int cap_inode_has_caps_xattr(dentry* d)
{
    return 0;
}

}  // namespace varnu
