/* The interface ioctls by their conventional names where programs spell them so: the bridge
 * requests, the device-settings request and the MII register requests, beside include/uapi's
 * interface requests. */
#ifndef _UAPI_NAMES_SOCKIOS_H
#define _UAPI_NAMES_SOCKIOS_H

#include <varnu/sockios.h>
#include <varnu/if_bridge.h>

#define SIOCBRADDBR NETIOC_BRIDGE_ADD
#define SIOCBRDELBR NETIOC_BRIDGE_DEL
#define SIOCBRADDIF NETIOC_BRIDGE_ADD_PORT
#define SIOCBRDELIF NETIOC_BRIDGE_DEL_PORT
#define SIOCETHTOOL NETIOC_ETHTOOL
#define SIOCGMIIPHY NETIOC_GET_MII_PHY
#define SIOCGMIIREG NETIOC_GET_MII_REG
#define SIOCSMIIREG NETIOC_SET_MII_REG

#endif
