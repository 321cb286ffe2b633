// Kernel user and group ids: the id in the initial user namespace, wrapped so that a kernel id
// is never mixed up with an id as a user namespace sees it.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct kuid_t {
    u32 val;
};
struct kgid_t {
    u32 val;
};

constexpr kuid_t GLOBAL_ROOT_UID = {0};
constexpr kgid_t GLOBAL_ROOT_GID = {0};
constexpr kuid_t INVALID_UID = {0xffffffffu};
constexpr kgid_t INVALID_GID = {0xffffffffu};

constexpr bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
constexpr bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
constexpr bool uid_lt(kuid_t a, kuid_t b) { return a.val < b.val; }
constexpr bool gid_lt(kgid_t a, kgid_t b) { return a.val < b.val; }
constexpr bool gid_gt(kgid_t a, kgid_t b) { return a.val > b.val; }
constexpr bool uid_valid(kuid_t u) { return !uid_eq(u, INVALID_UID); }
constexpr bool gid_valid(kgid_t g) { return !gid_eq(g, INVALID_GID); }

}  // namespace varnu
