/* File-system and block-device interfaces by their conventional header: varnu/fs.h's records
 * and flags together with varnu/blkdev.h's block-device requests (read-only flag, sizes,
 * read-ahead, partition rescan, discard), where programs look for both. */
#ifndef _UAPI_NAMES_FS_H
#define _UAPI_NAMES_FS_H

#include <varnu/fs.h>
#include <varnu/blkdev.h>

#endif
