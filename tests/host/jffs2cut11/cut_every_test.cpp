// Power cuts at every program and erase under the VFS: group 11 of 12.
#define CUT_GROUP 11
#include "../jffs2wmount/vfs_powercut_cases.h"
