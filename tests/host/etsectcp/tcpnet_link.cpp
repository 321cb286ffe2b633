// The TCP harness and its cases, built into this folder's binary as into tests/host/tcpnet's.
#include "../tcpnet/tcpnet_fixture.cpp"
#include "../tcpnet/scenarios_test.cpp"
#include "../tcpnet/states_test.cpp"
#include "../tcpnet/martian_source_test.cpp"
#include "../tcpnet/path_mtu_test.cpp"
#include "../tcpnet/zerocopy_test.cpp"
