// The TCP harness and its cases, as the eTSEC pair's binary builds them.
#include "../etsectcp/tcpnet_link.cpp"
