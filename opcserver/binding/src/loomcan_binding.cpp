/*
 * Moves values between tags and LoomCAN ports. A pass enters through UpdateLoomCANTags, which
 * chooses between the simulation and the real pass; the real one reads messages from the client
 * API and stores them as text. Writes go the other way, from the tag's value through ParseCanText
 * to LoomCAN_Send. A pass takes PassMutex first and TagDataLock inside it, while a write takes
 * TagDataLock alone.
 */
#include "loomcan/opc/binding/loomcan_binding.h"

#include <mutex>
#include <string>

#include "loomcan/loomcan.h"
#include "loomcan/opc/binding/can_text.h"
#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/binding/trace.h"
#include "loomcan/opc/com/time.h"
#include "loomcan/opc/com/variant.h"
#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc::binding {

using tagdb::OLoomCANDevice;
using tagdb::OLoomCANTag;
using tagdb::OTag;

namespace {

using Reader = std::uint32_t (*)(std::uint32_t, std::uint32_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*,
                                 std::uint8_t*, std::uint64_t*);

// A failed call reports an all-zero message, which reads as the standard data text.
CanMessage readMessage(Reader read, std::uint8_t port) {
    CanMessage m;
    std::uint64_t timestamp = 0;
    read(port, &m.id, &m.mode, &m.rtr, &m.length, m.data.data(), &timestamp);
    return m;
}

void storeText(OTag& tag, const CanMessage& m) { tag.SetValue(com::Variant::text(CanMessageText(m))); }

}  // namespace

std::uint32_t OpenLoomCANPort(const OLoomCANDevice& device) {
    const std::uint32_t code = device.accCodeValue(), mask = device.accMaskValue();
    const std::uint32_t r = LoomCAN_OpenCANEx(device.portNo, device.baudIndex, code, mask);
    Trace("Config(Port(%d) , BaudRate(%d) , ACC(%08X),ACM(%08X) Ret(%d)", device.portNo, device.baudIndex, code, mask,
          static_cast<int>(r));
    return r;
}

// Looks at the direct children of `root` only; groups of another type are skipped.
void OpenLoomCANPorts(const tagdb::OTagGroup& root) {
    for (const auto& group : root.groups) {
        if (const auto* device = tagdb::DynamicDowncast<OLoomCANDevice>(group.get())) OpenLoomCANPort(*device);
    }
}

// The kind is tested before the simulation flag, so a device of another kind leaves its tags
// untouched even when simulated.
int UpdateLoomCANTags(OLoomCANDevice& device, const TagList& tags, std::uint32_t /*rate*/) {
    if (device.params.deviceKind != tagdb::kLoomCANDeviceKind) return 1;
    if (device.simulate != 0) {
        LoomCAN_sim(tags);
        return 1;
    }
    LoomCANThreadFunc(device, tags);
    return 0;
}

void LoomCAN_sim(const TagList& tags) {
    // One lock covers the whole list; PassMutex is not needed because no port is read.
    std::lock_guard guard(TagDataLock());
    for (OTag* tag : tags) tag->quality = com::OPC_QUALITY_GOOD;
}

void LoomCANThreadFunc(OLoomCANDevice& device, const TagList& tags) {
    std::lock_guard pass(PassMutex());
    const std::uint8_t port = device.portNo;
    for (OTag* tag : tags) {
        // Taken per tag, so other threads can reach tag data between two tags of a long list.
        // Value, time stamp and quality of one tag change under the same hold, so a reader that
        // locks never sees them half updated.
        std::lock_guard guard(TagDataLock());
        const auto* canTag = tagdb::DynamicDowncast<OLoomCANTag>(tag);
        // -1 stands for a tag that is not an OLoomCANTag: it matches neither branch and ends with
        // bad quality.
        const std::int16_t range = canTag != nullptr ? canTag->m_CANCH : std::int16_t{-1};
        if (range == tagdb::kRangeCanIn) {
            std::uint16_t count = 0;
            // The count is taken once and bounds the loop, so a busy port cannot keep the pass
            // here; messages arriving meanwhile wait for the next pass.
            LoomCAN_RxMsgCount(port, &count);
            // Each message replaces the one before under the same lock, so only the last
            // call's message is turned into text: nobody can see the others.
            CanMessage last;
            std::uint64_t timestamp = 0;
            for (std::uint16_t i = 0; i < count; ++i)
                LoomCAN_Receive(port, &last.id, &last.mode, &last.rtr, &last.length, last.data.data(), &timestamp);
            if (count > 0) storeText(*tag, last);
        } else if (range == tagdb::kRangeCanOut) {
            // The readback replaces the text the client wrote with the full form: "t1232AB01"
            // comes back as "t1232AB01", twelve zeros and a line feed.
            storeText(*tag, readMessage(&LoomCAN_ReadbackSend, canTag->LoomCANPortNo));
        }
        tag->timestamp = com::CoFileTimeNow();
        const bool bound = range == tagdb::kRangeCanIn || range == tagdb::kRangeCanOut;
        tag->quality = bound ? com::OPC_QUALITY_GOOD : com::OPC_QUALITY_BAD;
    }
}

// TagDataLock is held to the end, so the value cannot change between being read and being sent.
com::HRESULT WriteLoomCANTag(OLoomCANDevice& device, OLoomCANTag& tag) {
    std::lock_guard guard(TagDataLock());
    tag.quality = com::OPC_QUALITY_GOOD;
    if (device.simulate != 0) return com::S_OK;

    // The conversion works on a local variant; tag.value itself is not reassigned here.
    com::Variant text = tag.value;
    if (text.vt() != com::VT_BSTR && com::FAILED(text.changeType(com::VT_BSTR))) {
        Trace(" (OLoomCANDevice::WriteLoomCANTag) --> value of type %d is not a text", tag.value.vt());
        return com::OPC_E_BADTYPE;
    }
    const std::string bytes = text.bstr().toUtf8();
    Trace(" (OLoomCANDevice::WriteLoomCANTag) --> CAN String : %s", bytes.c_str());
    const auto message = ParseCanText(bytes);
    if (!message) {
        Trace(" (OLoomCANDevice::WriteLoomCANTag) --> unknown frame type, nothing sent");
        return com::OPC_E_BADTYPE;
    }
    const CanMessage& m = *message;
    Trace("CAN ID(0x%X) , Mode(%d) , RTR(%d) , Len(%d)", m.id, m.mode, m.rtr, m.length);
    std::string data = "Data : ";
    // ParseCanText has limited the length to 8, so the index stays inside m.data and the longest
    // item, "[7](0xFF), ", fits the buffer.
    for (std::size_t i = 0; i < m.length; ++i) {
        char item[32];
        std::snprintf(item, sizeof item, "[%zu](0x%X), ", i, m.data[i]);
        data += item;
    }
    Trace("%s", data.c_str());
    LoomCAN_Send(device.portNo, m.id, m.mode, m.rtr, m.length, m.data.data());
    // Reached only past the send call: a simulated device or a refused text keeps its old time
    // stamp.
    tag.timestamp = com::CoFileTimeNow();
    return com::S_OK;
}

}  // namespace loomcan::opc::binding
