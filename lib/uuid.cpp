// UUID and GUID parsing and random generation.
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/hexdump.h>
#include <varnu/prandom.h>
#include <varnu/random.h>
#include <varnu/uuid.h>

namespace varnu {

const uuid_t uuid_null = {};
const guid_t guid_null = {};

const u8 uuid_byte_order[UUID_SIZE] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The 32-bit field and the two 16-bit fields are stored little-endian.
const u8 guid_byte_order[UUID_SIZE] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {

// Where the first of each byte's two hex digits stands in the text.
constexpr u8 text_position[UUID_SIZE] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int parse(const char* text, u8* out, const u8* order)
{
    if (!uuid_is_valid(text))
        return -EINVAL;
    for (size_t n = 0; n < UUID_SIZE; n++) {
        int hi = hex_to_bin(text[text_position[n]]);
        int lo = hex_to_bin(text[text_position[n] + 1]);
        out[order[n]] = u8((hi << 4) | lo);
    }
    return 0;
}

// Variant 10 in byte 8 and version 4 in the byte that holds the version field's high half.
void make_version4(u8* b, size_t version_byte)
{
    b[version_byte] = u8((b[version_byte] & 0x0f) | 0x40);
    b[8] = u8((b[8] & 0x3f) | 0x80);
}

}  // namespace

bool uuid_is_valid(const char* uuid)
{
    for (size_t i = 0; i < UUID_STRING_LEN; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (uuid[i] != '-')
                return false;
        } else if (!isxdigit(uuid[i])) {
            // The terminator of a short string fails here, before anything beyond it is read.
            return false;
        }
    }
    return true;
}

int uuid_parse(const char* uuid, uuid_t* u)
{
    return parse(uuid, u->b, uuid_byte_order);
}

int guid_parse(const char* uuid, guid_t* u)
{
    return parse(uuid, u->b, guid_byte_order);
}

void generate_random_uuid(u8 uuid[UUID_SIZE])
{
    get_random_bytes(uuid, UUID_SIZE);
    make_version4(uuid, 6);
}

void uuid_gen(uuid_t* u)
{
    prandom_bytes(u->b, UUID_SIZE);
    make_version4(u->b, 6);
}

void guid_gen(guid_t* u)
{
    // The third field is little-endian: its high byte, with the version, is byte 7.
    prandom_bytes(u->b, UUID_SIZE);
    make_version4(u->b, 7);
}

}  // namespace varnu
