// Power cuts at every program and erase under the VFS: group 9 of 12.
#define CUT_GROUP 9
#include "../jffs2wmount/vfs_powercut_cases.h"
