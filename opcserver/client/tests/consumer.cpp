// Built against the installed libloomcan_opc: the header, the COM-like layer's functions and
// the registration data (none here) are all reachable.
#include <loomcan/opc_client.h>

#include <cstdio>

int main() {
    using namespace loomcan;
    using loomcan::opc::client::ListServers;
    const com::Variant v = com::Variant::text("CAN In");
    std::printf("%s %zu %s\n", v.bstr().toUtf8().c_str(), ListServers().size(),
                com::formatGuid(com::IID_IOPCServer).c_str());
    return 0;
}
