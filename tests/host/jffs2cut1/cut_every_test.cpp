// Power cuts at every program and erase under the VFS: group 1 of 12.
#define CUT_GROUP 1
#include "../jffs2wmount/vfs_powercut_cases.h"
