// The random devices' ioctl commands and the getrandom flags (user ABI).
#pragma once

#define RANDOM_GET_ENTROPY_COUNT 0x40045200u
#define RANDOM_ADD_TO_ENTROPY_COUNT 0x80045201u
#define RANDOM_ADD_ENTROPY 0x80085203u
#define RANDOM_ZAP_ENTROPY_COUNT 0x20005204u
#define RANDOM_CLEAR_POOL 0x20005206u
#define RANDOM_RESEED_GENERATOR 0x20005207u

// getrandom flags.
#define RANDOM_FLAG_NONBLOCK 0x0001
#define RANDOM_FLAG_BLOCKING_POOL 0x0002

// The getrandom system call's number on 32-bit PowerPC.
#define RANDOM_GETRANDOM_NR 359
