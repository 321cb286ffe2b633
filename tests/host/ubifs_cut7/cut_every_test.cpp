// Power cuts at every program and erase: shard group 7 of 8.
#define CUT_GROUP 7
#include "../ubifs_rec/cut_every_cases.h"
