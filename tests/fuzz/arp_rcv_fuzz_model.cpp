// The IPv4 address and route model of ARP's host tests, answering the harness's lookups.
#include "../host/arp/arp_ipv4_model.cpp"
