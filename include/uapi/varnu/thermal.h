/* The thermal class's event family on generic netlink: one multicast group, one message
 * (command 1) carrying one attribute (type 1) whose payload says which zone (its id) sent
 * which event (the sending driver's code). Fields in the processor's byte order. Shared
 * with usr/. */
#ifndef _UAPI_VARNU_THERMAL_H
#define _UAPI_VARNU_THERMAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define THERMAL_EVENT_FAMILY_NAME "thermal_event"
#define THERMAL_EVENT_FAMILY_VERSION 1
#define THERMAL_EVENT_GROUP_NAME "thermal_mc_grp"

enum {
    THERMAL_EVENT_ATTR_UNSPEC = 0,
    THERMAL_EVENT_ATTR_EVENT = 1,
};
#define THERMAL_EVENT_ATTR_MAX THERMAL_EVENT_ATTR_EVENT

enum {
    THERMAL_EVENT_CMD_UNSPEC = 0,
    THERMAL_EVENT_CMD_EVENT = 1,
};

struct thermal_event_payload {
    uint32_t origin; /* the zone's id */
    uint32_t event;
};

#ifdef __cplusplus
}
#endif

#endif
