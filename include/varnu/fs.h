// The file-system core: open files, descriptor tables, inodes, superblocks, file-system types,
// character devices and the helpers file systems are built from. One include for code that
// uses several of them.
#pragma once

#include <varnu/address_space.h>
#include <varnu/cdev.h>
#include <varnu/dcache.h>
#include <varnu/exportfs.h>
#include <varnu/fd_table.h>
#include <varnu/fiemap.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/list_lru.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/nls.h>
#include <varnu/posix_acl.h>
#include <varnu/read_write.h>
#include <varnu/shrinker.h>
#include <varnu/super.h>
#include <varnu/xattr.h>
