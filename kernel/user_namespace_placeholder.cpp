// PLACEHOLDER for user namespaces (see include/varnu/user_namespace.h): the initial namespace,
// whose maps are the identity on every valid id, and no way yet to create another.
#include <varnu/errno.h>
#include <varnu/user_namespace.h>

namespace varnu {

constexpr id_map IDENTITY_MAP = {1, {{0, 0, 4294967295u}}};

user_namespace init_user_ns = {
    .uid_map = IDENTITY_MAP,
    .gid_map = IDENTITY_MAP,
    .projid_map = IDENTITY_MAP,
    .count = {3},
    .parent = nullptr,
    .level = 0,
    .owner = GLOBAL_ROOT_UID,
    .group = GLOBAL_ROOT_GID,
    .inum = 0xEFFFFFFDu,
    .flags = USERNS_SETGROUPS_ALLOWED,
};

int user_ns_create(cred* new_cred) { return -EINVAL; }

}  // namespace varnu
