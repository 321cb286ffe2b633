// Netfilter verdicts and protocol families of the hook points.
#pragma once

// A hook's verdict: the low 8 bits; with NF_DROP the upper 16 bits may carry an error number,
// with NF_QUEUE the queue number (and NF_VERDICT_FLAG_QUEUE_BYPASS).
#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2
#define NF_QUEUE 3
#define NF_REPEAT 4
#define NF_STOP 5
#define NF_MAX_VERDICT NF_STOP

#define NF_VERDICT_MASK 0x000000ff
#define NF_VERDICT_FLAG_QUEUE_BYPASS 0x00008000
#define NF_VERDICT_QMASK 0xffff0000
#define NF_VERDICT_QBITS 16
#define NF_VERDICT_BITS 16

// Hook numbers of IPv4, IPv6 and the bridge.
#define NF_INET_PRE_ROUTING 0
#define NF_INET_LOCAL_IN 1
#define NF_INET_FORWARD 2
#define NF_INET_LOCAL_OUT 3
#define NF_INET_POST_ROUTING 4
#define NF_INET_NUMHOOKS 5

// ARP's.
#define NF_ARP_IN 0
#define NF_ARP_OUT 1
#define NF_ARP_FORWARD 2
#define NF_ARP_NUMHOOKS 3

// Device ingress.
#define NF_NETDEV_INGRESS 0
#define NF_NETDEV_NUMHOOKS 1

#define NFPROTO_UNSPEC 0
#define NFPROTO_INET 1
#define NFPROTO_IPV4 2
#define NFPROTO_ARP 3
#define NFPROTO_NETDEV 5
#define NFPROTO_BRIDGE 7
#define NFPROTO_IPV6 10
#define NFPROTO_DECNET 12
#define NFPROTO_NUMPROTO 13
