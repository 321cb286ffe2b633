// A file system's parameter table and the parser that checks one mount parameter against it
// (fs/fs_parser.cpp). A file system's parse_one usually calls fs_parse and switches on the
// option number it returns.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct fs_context;
struct mount_param;
struct path;

// Value types of a parameter table entry.
enum fs_param_type : u8 {
    PARAM_UNDEFINED = 0,
    PARAM_FLAG = 1,
    PARAM_BOOL = 2,
    PARAM_U32 = 3,
    PARAM_U32_OCTAL = 4,
    PARAM_U32_HEX = 5,
    PARAM_S32 = 6,
    PARAM_U64 = 7,
    PARAM_ENUM = 8,
    PARAM_STRING = 9,
    PARAM_BLOB = 10,
    PARAM_BLOCKDEV = 11,
    PARAM_PATH = 12,
    PARAM_FD = 13,
};

// Flags of a parameter table entry.
constexpr u16 PARAM_V_OPTIONAL = 0x1;  // the value may be left out
constexpr u16 PARAM_NEG = 0x2;         // "no" + the name is the negated form
constexpr u16 PARAM_DEPRECATED = 0x8;  // accepted with a warning

struct fs_parameter_spec {
    const char* name;    // null ends the table
    u8 opt;              // the option number fs_parse returns
    u8 type;             // fs_param_type
    u16 flags;           // PARAM_V_OPTIONAL, PARAM_NEG, PARAM_DEPRECATED
};

struct fs_param_enum {
    u8 opt;              // the entry this name belongs to
    char name[14];       // empty ends the table
    u8 value;
};

struct fs_param_description {
    char name[16];                   // the file system's name in messages
    const fs_parameter_spec* entries;  // ended by a null name
    const fs_param_enum* enums;      // ended by an empty name; may be null
};

struct param_parse_result {
    bool negated;        // the "no" form was given
    bool has_value;
    union {
        bool boolean;
        s32 int_32;
        u32 uint_32;
        u64 uint_64;
    };
};

// A (name, value) entry of a table for __lookup_constant.
struct fs_constant {
    const char* name;
    int value;
};

// The option number of the entry the parameter names, with its converted value in result;
// -PARAM_NOT_MINE for a key that is not in the table, -EINVAL (with a logged message) for a
// bad value.
[[nodiscard]] int fs_parse(fs_context* fc, const fs_param_description* desc,
                           mount_param* param, param_parse_result* result);
// The value of the first of count entries named name, else not_found.
[[nodiscard]] int __lookup_constant(const fs_constant* table, size_t count, const char* name,
                                    int not_found);
// Looks up the path a string or file-name parameter names; with want_bdev the inode must be
// a block device (-ENOTBLK otherwise).
[[nodiscard]] int fs_lookup_param(fs_context* fc, mount_param* param, bool want_bdev,
                                  path* out);

}  // namespace varnu
