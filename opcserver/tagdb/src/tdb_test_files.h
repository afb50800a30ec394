#pragma once
// The test files: .tdb contents built by hand from the documented layout. They also seed
// the loader's fuzz target (tests/fuzz/tdb_seeds/, checked against these by a test).
#include <string>

#include "test_bytes.h"

namespace loomcan::opc::tagdb::testing {

// The new, empty document, as docs/formats/tdb.md shows it.
inline constexpr const char* kEmptyDocumentHex =
    "FF FF 01 00 04 00 43 44 6F 63 01 00 09 00"
    "FF FF 01 00 05 00 4F 50 6F 72 74 04 43 4F 4D 31 01 00 00 00 00 4B 00 00 08 00 00 00 02 00 00 00 00 00 00 00"
    "02 80 04 43 4F 4D 32 01 00 00 00 00 4B 00 00 08 00 00 00 02 00 00 00 00 00 00 00"
    "02 80 04 43 4F 4D 33 01 00 00 00 00 4B 00 00 08 00 00 00 02 00 00 00 00 00 00 00"
    "02 80 04 43 4F 4D 34 01 00 00 00 00 4B 00 00 08 00 00 00 02 00 00 00 00 00 00 00"
    "02 80 04 43 4F 4D 35 01 00 00 00 00 4B 00 00 08 00 00 00 02 00 00 00 00 00 00 00"
    "02 80 04 43 4F 4D 36 01 00 00 00 00 4B 00 00 08 00 00 00 02 00 00 00 00 00 00 00"
    "02 80 04 43 4F 4D 37 01 00 00 00 00 4B 00 00 08 00 00 00 02 00 00 00 00 00 00 00"
    "02 80 04 43 4F 4D 38 01 00 00 00 00 4B 00 00 08 00 00 00 02 00 00 00 00 00 00 00"
    "02 80 04 43 4F 4D 39 01 00 00 00 00 4B 00 00 08 00 00 00 02 00 00 00 00 00 00 00"
    "FF FF 01 00 09 00 4F 54 61 67 47 72 6F 75 70 05 47 72 6F 75 70 00 01 00 00 00 00 00";

// Start of a file: class tag CDoc (1), nextDeviceNumber, one port "COM1" (class 2, object
// 3), class tag OTagGroup (4), then the root's name, description and nextTagNumber and an
// empty tag list. The root's device list follows.
inline Bytes fileStart(std::uint32_t nextDeviceNumber = 2) {
    Bytes b;
    b.newClass("CDoc").w(nextDeviceNumber).w(1);
    b.newClass("OPort").text("COM1").d(1).d(19200).w(8).w(0).w(2).w(0).d(0);
    b.newClass("OTagGroup").text("Group").text("").w(1).w(0);
    return b;
}
inline constexpr std::uint32_t kOTagGroupIndex = 4;

// OAnalogData data (schema 2).
inline Bytes analogData(double euHigh = 10.0, std::uint32_t flags = 0, std::string_view units = "") {
    Bytes b;
    b.f(0.0).f(0.0).f(euHigh).f(0.0).f(1000.0).text(units).f(0.0).f(0.0).w(flags);
    return b;
}

// A device "LoomCAN_Port_03" (port 3, 500K, ACC 11 22 33 44, ACM FF FF FF FF) with two
// tags: CAN_Tag1 "CAN In" and CAN_Tag2 "CAN Out". The first tag carries the new class
// records of OLoomCANTag (8), OTag (10) and OAnalogData (11); the second refers to them.
// `range1`/`number1` give the first tag's strRange and stored m_CANCH.
inline Bytes deviceWithTwoTags(std::string_view range1 = "CAN In", std::uint32_t number1 = 23) {
    Bytes b = fileStart();
    b.w(1);                                               // one device
    b.newClass("OLoomCANDevice");                         // class 5, object 6
    b.d(0).b(3).b(6).b(0x11).b(0x22).b(0x33).b(0x44).b(0xFF).b(0xFF).b(0xFF).b(0xFF);
    b.newClass("OLoomCANDeviceParams").d(0x4000).w(3);    // class 7
    b.classRef(kOTagGroupIndex).text("LoomCAN_Port_03").text("port three").w(3);
    b.w(2);                                               // two tags
    b.newClass("OLoomCANTag").w(3).text(range1).w(number1).w(0).w(0).d(0).w(3).text("CAN In").b(3).w(0);  // 8, 9
    b.newClass("OTag").text("CAN_Tag1").text("first").d(0).w(8).d(1);  // class 10
    b.newClass("OAnalogData", 2).append(analogData());                // class 11
    b.classRef(8).w(3).text("CAN Out").w(24).w(0).w(0).d(0).w(3).text("CAN Out").b(3).w(7);  // object 12
    b.classRef(10).text("CAN_Tag2").text("").d(1).w(5).d(3);
    b.classRef(11).append(analogData(100.0, 0x80, "V"));
    b.w(0);  // no sub-groups of the device
    return b;
}

// One of every record kind: a LoomCAN device with a tag and a sub-group holding a tag, a
// legacy module device (ODevice with its ODeviceParams, one board with two port entries)
// holding an ORS485Tag, a description of 255 characters, and two ports.
inline Bytes everyKind() {
    Bytes b;
    b.newClass("CDoc").w(7).w(2);                                                    // 1
    b.newClass("OPort").text("COM1").d(1).d(19200).w(8).w(0).w(2).w(0).d(0);         // 2, 3
    b.classRef(2).text("COM2").d(2).d(9600).w(7).w(1).w(1).w(2).d(5);                // 4
    b.newClass("OTagGroup").text("Group").text("").w(1).w(0);                        // 5
    b.w(2);                                                                          // two devices
    b.newClass("OLoomCANDevice").d(1).b(49).b(8).b(1).b(2).b(3).b(4).b(5).b(6).b(7).b(8);  // 6, 7
    b.newClass("OLoomCANDeviceParams").d(0x4000).w(3);                               // 8
    b.classRef(5).text("LoomCAN_Port_49").b(0xFF).w(255).raw(std::string(255, 'd')).w(2);
    b.w(1);
    b.newClass("OLoomCANTag").w(3).text("CAN Out").w(24).w(1).w(2).d(3).w(3).text("CAN Out").b(49).w(4);  // 9, 10
    b.newClass("OTag").text("Out").text("x").d(0).w(8).d(3);                         // 11
    b.newClass("OAnalogData", 2).append(analogData(5.0, 0, "mA"));                   // 12
    b.w(1);                                                                          // one sub-group
    b.classRef(5).text("Sub").text("").w(1).w(1);                                    // object 13
    b.classRef(9).w(3).text("CAN In").w(23).w(0).w(0).d(0).w(3).text("CAN In").b(49).w(0);  // 14
    b.classRef(11).text("In").text("").d(0).w(2).d(1).classRef(12).append(analogData());
    b.w(0);                                                                          // Sub: no groups
    b.newClass("ODevice").d(5).d(6);                                                 // 15, 16
    b.newClass("ODeviceParams").text("7011").b(1).d(1000);                           // 17
    b.d(1).d(3).d(0).d(3).d(0).d(0).d(0).text("192.168.255.1").d(502).w(1).w(1).b(1).d(1000).w(0).w(0);
    b.b(1).text("board").b(2).text("pid1");
    for (int i = 0; i < 22; ++i) b.b(static_cast<std::uint32_t>(i));
    b.b(0).text("").b(3).text("");  // Exist 0: no entries although Ports is 3
    for (int i = 0; i < 6; ++i) b.b(0).text("").b(0).text("");
    b.classRef(5).text("Module").text("legacy").w(1);
    b.w(1);
    b.newClass("ORS485Tag").w(3).text("Digital Input").d(2).w(0).w(0).d(0).w(1).text("").w(9).w(8);  // 18, 19
    b.classRef(11).text("DI").text("").d(1).w(3).d(1).classRef(12).append(analogData(1.0, 0x80));
    b.w(0);
    return b;
}

}  // namespace loomcan::opc::tagdb::testing
