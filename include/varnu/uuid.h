// UUIDs (RFC 4122 byte order: every field big-endian) and GUIDs (the first three fields
// little-endian). Both print and parse as 8-4-4-4-12 hex digits; printing is "%pU".
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr size_t UUID_SIZE = 16;
constexpr size_t UUID_STRING_LEN = 36;

// 16 bytes, no alignment requirement.
struct uuid_t {
    u8 b[UUID_SIZE];
};
struct guid_t {
    u8 b[UUID_SIZE];
};
static_assert(sizeof(uuid_t) == 16 && alignof(uuid_t) == 1);
static_assert(sizeof(guid_t) == 16 && alignof(guid_t) == 1);

extern const uuid_t uuid_null;
extern const guid_t guid_null;

// For the n-th byte of the text, its index in the binary value.
extern const u8 uuid_byte_order[UUID_SIZE];
extern const u8 guid_byte_order[UUID_SIZE];

// True when the first 36 characters are hex digits with hyphens at 8, 13, 18 and 23 (what
// follows is not looked at).
[[nodiscard]] bool uuid_is_valid(const char* uuid);
// 0, or -EINVAL (nothing written) when the text is not valid.
[[nodiscard]] int uuid_parse(const char* uuid, uuid_t* u);
[[nodiscard]] int guid_parse(const char* uuid, guid_t* u);

// A version-4 UUID from the kernel's cryptographic random source.
void generate_random_uuid(u8 uuid[UUID_SIZE]);
// Version-4 values from the fast pseudo-random generator.
void uuid_gen(uuid_t* u);
void guid_gen(guid_t* u);

}  // namespace varnu
