// Power cuts at every program and erase under the VFS: group 6 of 12.
#define CUT_GROUP 6
#include "../jffs2wmount/vfs_powercut_cases.h"
