// Power cuts at every program and erase: shard group 4 of 8.
#define CUT_GROUP 4
#include "../ubifs_rec/cut_every_cases.h"
