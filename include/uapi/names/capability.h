/* The capget and capset records by their conventional names, with the arithmetic programs do
 * on a capability number: which data record holds its bit (CAP_TO_INDEX), the bit in that
 * record's words (CAP_TO_MASK), and whether the kernel knows the number (cap_valid). */
#ifndef _UAPI_NAMES_CAPABILITY_H
#define _UAPI_NAMES_CAPABILITY_H

#include <varnu/capability.h>

#define __user_cap_header_struct cap_user_header
#define __user_cap_data_struct cap_user_data
typedef struct cap_user_header *cap_user_header_t;
typedef struct cap_user_data *cap_user_data_t;

#define CAP_TO_INDEX(cap) ((cap) >> 5)
#define CAP_TO_MASK(cap) (1u << ((cap) & 31))
#define cap_valid(cap) ((cap) >= 0 && (cap) <= CAP_LAST_CAP)

#endif
