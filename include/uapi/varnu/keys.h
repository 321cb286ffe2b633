/* The key retention service as user space reaches it: the key-control operations (the first
 * argument of call 271), the special key numbers, the permission bits and the request-key
 * destinations. Shared with usr/. */
#ifndef _UAPI_VARNU_KEYS_H
#define _UAPI_VARNU_KEYS_H

/* Key numbers below zero name the caller's own keyrings and keys. */
#define KEY_ID_THREAD_KEYRING -1
#define KEY_ID_PROCESS_KEYRING -2
#define KEY_ID_SESSION_KEYRING -3
#define KEY_ID_USER_KEYRING -4
#define KEY_ID_USER_SESSION_KEYRING -5
#define KEY_ID_GROUP_KEYRING -6 /* not supported */
#define KEY_ID_AUTH_KEY -7       /* the authorisation key the caller has assumed */
#define KEY_ID_REQUESTOR_KEYRING -8

/* Key-control operations. */
#define KEY_OP_GET_KEYRING_ID 0
#define KEY_OP_JOIN_SESSION 1
#define KEY_OP_UPDATE 2
#define KEY_OP_REVOKE 3
#define KEY_OP_CHOWN 4
#define KEY_OP_SET_PERM 5
#define KEY_OP_DESCRIBE 6
#define KEY_OP_CLEAR 7
#define KEY_OP_LINK 8
#define KEY_OP_UNLINK 9
#define KEY_OP_SEARCH 10
#define KEY_OP_READ 11
#define KEY_OP_INSTANTIATE 12
#define KEY_OP_NEGATE 13
#define KEY_OP_SET_REQUEST_DEST 14
#define KEY_OP_SET_TIMEOUT 15
#define KEY_OP_ASSUME_AUTHORITY 16
#define KEY_OP_GET_SECURITY 17
#define KEY_OP_SESSION_TO_PARENT 18
#define KEY_OP_REJECT 19
#define KEY_OP_INSTANTIATE_IOV 20
#define KEY_OP_INVALIDATE 21
#define KEY_OP_RESTRICT_KEYRING 29
#define KEY_OP_MOVE 30
#define KEY_OP_CAPABILITIES 31
#define KEY_OP_LAST 31

/* Flags of KEY_OP_MOVE. */
#define KEY_MOVE_EXCLUSIVE 0x1

/* Permission bits: one byte each for the possessor, the owner, the group and others, from
 * the top. */
#define KEY_PERM_VIEW 0x01
#define KEY_PERM_READ 0x02
#define KEY_PERM_WRITE 0x04
#define KEY_PERM_SEARCH 0x08
#define KEY_PERM_LINK 0x10
#define KEY_PERM_SETATTR 0x20
#define KEY_PERM_ALL 0x3f
#define KEY_PERM_POSSESSOR_SHIFT 24
#define KEY_PERM_OWNER_SHIFT 16
#define KEY_PERM_GROUP_SHIFT 8
#define KEY_PERM_OTHER_SHIFT 0
/* Bits no permission byte may carry. */
#define KEY_PERM_UNDEFINED 0xc0c0c0c0u

/* Where request_key links a key it constructs (KEY_OP_SET_REQUEST_DEST); -1 asks only for
 * the current setting. */
#define KEY_DEST_NO_CHANGE -1
#define KEY_DEST_DEFAULT 0
#define KEY_DEST_THREAD_KEYRING 1
#define KEY_DEST_PROCESS_KEYRING 2
#define KEY_DEST_SESSION_KEYRING 3
#define KEY_DEST_USER_KEYRING 4
#define KEY_DEST_USER_SESSION_KEYRING 5
#define KEY_DEST_GROUP_KEYRING 6 /* refused */
#define KEY_DEST_REQUESTOR_KEYRING 7

/* The feature bytes KEY_OP_CAPABILITIES reports. */
#define KEY_CAPS0 0xe1
#define KEY_CAPS1 0x03

#endif
