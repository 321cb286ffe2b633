// A durable tree through power cuts: seed group 1 of 2.
#define DURABLE_GROUP 1
#include "../ubifs_rec/durable_tree_cases.h"
