// The QE block model, the UCC Ethernet controller model and the device-tree helpers, as in
// tests/host/ucc_geth; the controller pair the eTSEC TCP cases run over too.
#include "../ucc_geth/qe_link.cpp"
#include "../etsectcp/controller_link.cpp"
