// Power cuts at every program and erase: shard group 6 of 8.
#define CUT_GROUP 6
#include "../ubifs_rec/cut_every_cases.h"
