#pragma once
// Tags bound to LoomCAN ports through the client API: a device is one port, a "CAN In" tag
// shows the last message received on it, a "CAN Out" tag the last message sent on it and
// sends what clients write to it. A device in simulation never calls the API for passes and
// writes.
#include <cstdint>
#include <vector>

#include "loomcan/opc/com/hresult.h"
#include "loomcan/opc/tagdb/loomcan_device.h"

namespace loomcan::opc::binding {

// A poll list: tags of one device, owned elsewhere (the tree, or an OPC item). Its owner
// keeps it and its tags alive for the whole pass.
using TagList = std::vector<tagdb::OTag*>;

// LoomCAN_OpenCANEx with the device's port, baud index, acceptance code and mask; the
// result goes to the trace only ("Config(Port(..) , BaudRate(..) , ACC(..),ACM(..) Ret(..)").
std::uint32_t OpenLoomCANPort(const tagdb::OLoomCANDevice& device);
// Opens the port of every LoomCAN device among `root`'s groups, in list order (after a file
// is opened, a device is deleted, or the device list is rebuilt otherwise).
void OpenLoomCANPorts(const tagdb::OTagGroup& root);

// One binding pass over `tags` (the rate is not used): returns 1 at once for a device whose
// kind is not 3, 1 after the simulation pass for a simulated device, otherwise 0 after the
// pass. The pass runs on the caller's thread under PassMutex, so it has ended when this
// returns and passes never overlap, in this process or another of the same hub. The caller
// must not hold TagDataLock (checked in builds with assertions).
int UpdateLoomCANTags(tagdb::OLoomCANDevice& device, const TagList& tags, std::uint32_t rate);

// The simulation pass: every tag of the list gets good quality; values and time stamps stay.
void LoomCAN_sim(const TagList& tags);

// The real pass. For each tag in list order, under TagDataLock (taken and released per tag):
// "CAN In" drains the device port's receive queue (the value becomes the last message; an
// empty queue leaves the value), "CAN Out" shows the readback of the tag's LoomCANPortNo;
// both get good quality; any other tag gets bad quality; every tag a fresh time stamp.
void LoomCANThreadFunc(tagdb::OLoomCANDevice& device, const TagList& tags);

// Sends the message that the tag's value describes, on the device's port. The value is
// read as text (another type is converted to text first). Results: S_OK, also for a
// simulated device, which sends nothing; OPC_E_BADTYPE, with nothing sent, for a value that
// does not convert to text or a text whose first character is none of "t", "e", "T", "E".
// Takes TagDataLock (re-entrant: the OPC write path calls it holding the lock).
com::HRESULT WriteLoomCANTag(tagdb::OLoomCANDevice& device, tagdb::OLoomCANTag& tag);

}  // namespace loomcan::opc::binding
