/* POSIX message queues as user space sees them: the attribute record of mq_open and
 * mq_getsetattr. Shared with usr/. */
#ifndef _UAPI_VARNU_MQUEUE_H
#define _UAPI_VARNU_MQUEUE_H

#include <stdint.h>

/* 32 bytes; of the flags only O_NONBLOCK (0x800) means anything. */
struct mq_attr_record {
    int32_t flags;
    int32_t maxmsg;
    int32_t msgsize;
    int32_t curmsgs;
    int32_t reserved[4];
};

/* The highest priority plus one. */
#define MQ_PRIORITY_LIMIT 32768

/* The mqueue file system's magic number. */
#define MQUEUE_MAGIC 0x19800202

#endif
