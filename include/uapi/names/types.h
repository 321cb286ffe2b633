/* The fixed-width integer names user programs write the interface's records with: unsigned and
 * signed of 8 to 64 bits, and the byte-order-tagged ones (the tag documents the field; the type
 * is the plain one of its width). */
#ifndef _UAPI_NAMES_TYPES_H
#define _UAPI_NAMES_TYPES_H

typedef unsigned char __u8;
typedef signed char __s8;
typedef unsigned short __u16;
typedef signed short __s16;
typedef unsigned int __u32;
typedef signed int __s32;
__extension__ typedef unsigned long long __u64;
__extension__ typedef signed long long __s64;

typedef __u16 __be16;
typedef __u16 __le16;
typedef __u32 __be32;
typedef __u32 __le32;
typedef __u64 __be64;
typedef __u64 __le64;
typedef __u16 __sum16;
typedef __u32 __wsum;

#endif
