// Power cuts at every program and erase: shard group 2 of 8.
#define CUT_GROUP 2
#include "../ubifs_rec/cut_every_cases.h"
