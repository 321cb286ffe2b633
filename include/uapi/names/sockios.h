/* The interface ioctls by their conventional names where programs spell them so: the bridge
 * requests, beside include/uapi's interface requests. */
#ifndef _UAPI_NAMES_SOCKIOS_H
#define _UAPI_NAMES_SOCKIOS_H

#include <varnu/sockios.h>
#include <varnu/if_bridge.h>

#define SIOCBRADDBR NETIOC_BRIDGE_ADD
#define SIOCBRDELBR NETIOC_BRIDGE_DEL
#define SIOCBRADDIF NETIOC_BRIDGE_ADD_PORT
#define SIOCBRDELIF NETIOC_BRIDGE_DEL_PORT

#endif
