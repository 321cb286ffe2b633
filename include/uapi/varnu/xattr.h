/* Extended-attribute flags, limits and namespace prefixes, and the value format of POSIX ACLs,
 * as user space sees them. Shared with usr/. */
#ifndef _UAPI_VARNU_XATTR_H
#define _UAPI_VARNU_XATTR_H

/* Flags of setxattr. */
#define XATTR_CREATE 0x1   /* fail if the attribute exists */
#define XATTR_REPLACE 0x2  /* fail if it does not */

/* Limits as the system calls apply them. */
#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN 9
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_SYSTEM_PREFIX_LEN 7
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_TRUSTED_PREFIX_LEN 8
#define XATTR_USER_PREFIX "user."
#define XATTR_USER_PREFIX_LEN 5

#define XATTR_NAME_POSIX_ACL_ACCESS "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"
#define XATTR_NAME_CAPS "security.capability"

/* ACL tags and permission bits. */
#define ACL_USER_OBJ 0x01
#define ACL_USER 0x02
#define ACL_GROUP_OBJ 0x04
#define ACL_GROUP 0x08
#define ACL_MASK 0x10
#define ACL_OTHER 0x20
#define ACL_READ 0x4
#define ACL_WRITE 0x2
#define ACL_EXECUTE 0x1
#define ACL_UNDEFINED_ID 0xffffffffu

/* The ACL attribute value: a version word, then one entry per ACL entry. Every field is
 * little-endian whatever the machine, so the value means the same on any system. */
#define POSIX_ACL_XATTR_VERSION 2
struct acl_xattr_header {
    unsigned int version;   /* little-endian */
};
struct acl_xattr_entry {
    unsigned short tag;     /* little-endian */
    unsigned short perm;    /* little-endian */
    unsigned int id;        /* little-endian: uid for ACL_USER, gid for ACL_GROUP */
};

#endif
