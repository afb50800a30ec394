/*
 * Checks the text form of GUIDs and the identifier constants together. One table of interface and
 * category ids is sent through formatGuid and parseGuid, so a fault in either function or a
 * mistyped constant that repeats another shows up here. Fixed strings pin the exact output, and a
 * list of malformed strings pins what the parser must refuse.
 */
#include "loomcan/opc/com/guid.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace loomcan::com {
namespace {

// A new identifier constant has to be added here by hand to be covered by the round trip and the
// duplicate check.
const IID* const kAll[] = {
    &IID_IUnknown,
    &IID_IClassFactory,
    &IID_IEnumUnknown,
    &IID_IEnumString,
    &IID_IEnumFORMATETC,
    &IID_IEnumSTATDATA,
    &IID_IDataObject,
    &IID_IAdviseSink,
    &IID_IConnectionPointContainer,
    &IID_IEnumConnectionPoints,
    &IID_IConnectionPoint,
    &IID_IEnumConnections,
    &IID_IOPCServer,
    &IID_IOPCServerPublicGroups,
    &IID_IOPCBrowseServerAddressSpace,
    &IID_IOPCGroupStateMgt,
    &IID_IOPCPublicGroupStateMgt,
    &IID_IOPCSyncIO,
    &IID_IOPCAsyncIO,
    &IID_IOPCItemMgt,
    &IID_IEnumOPCItemAttributes,
    &IID_IOPCDataCallback,
    &IID_IOPCAsyncIO2,
    &IID_IOPCItemProperties,
    &IID_IOPCShutdown,
    &IID_IOPCCommon,
    &IID_IOPCServerList,
    &CATID_OPCDAServer10,
    &CATID_OPCDAServer20,
};

TEST(Guid, FormatsAndParsesTheRegistryForm) {
    EXPECT_EQ(formatGuid(IID_IOPCServer), "{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
    EXPECT_EQ(formatGuid(IID_IUnknown), "{00000000-0000-0000-C000-000000000046}");
    const GUID g = IID_IOPCServer;
    EXPECT_EQ(g.Data1, 0x39C13A4Du);
    EXPECT_EQ(g.Data2, 0x011E);
    EXPECT_EQ(g.Data3, 0x11D0);
    // The last two text groups, 9675 and 0020AFD8ADB3, fill Data4 byte by byte in reading order,
    // so index 0 is 0x96 and index 7 is 0xB3.
    EXPECT_EQ(g.Data4[0], 0x96);
    EXPECT_EQ(g.Data4[7], 0xB3);
    // As the registration data writes them, in mixed case.
    EXPECT_EQ(parseGuid("{63D5F430-CFE4-11d1-B2C8-0060083BA1FB}"), CATID_OPCDAServer10);
    EXPECT_EQ(parseGuid("{63d5f432-cfe4-11d1-b2c8-0060083ba1fb}"), CATID_OPCDAServer20);

    std::unordered_set<GUID> seen;
    for (const IID* id : kAll) {
        SCOPED_TRACE(formatGuid(*id));
        // An empty optional never equals a GUID, so a failed parse fails here too.
        EXPECT_EQ(parseGuid(formatGuid(*id)), *id);
        EXPECT_TRUE(seen.insert(*id).second) << "listed twice";
    }
}

TEST(Guid, RejectsOtherForms) {
    const char* const bad[] = {
        "",
        "39C13A4D-011E-11D0-9675-0020AFD8ADB3",     // no braces
        "{39C13A4D-011E-11D0-9675-0020AFD8ADB}",    // short
        "{39C13A4D-011E-11D0-9675-0020AFD8ADB30}",  // long
        "{39C13A4D_011E-11D0-9675-0020AFD8ADB3}",   // separator
        "{39C13A4D-011E-11D0-96750-020AFD8ADB3}",   // dash misplaced
        "{39C13A4G-011E-11D0-9675-0020AFD8ADB3}",   // not hex
        "(39C13A4D-011E-11D0-9675-0020AFD8ADB3)",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseGuid(text).has_value());
    }
}

}  // namespace
}  // namespace loomcan::com
