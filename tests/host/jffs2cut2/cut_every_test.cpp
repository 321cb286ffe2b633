// Power cuts at every program and erase under the VFS: group 2 of 12.
#define CUT_GROUP 2
#include "../jffs2wmount/vfs_powercut_cases.h"
