/*
 * Decides whether a frame passes a device's raw filters: the first filter that agrees on
 * identifier, type and format takes it.
 */
#include "frame_selection.h"

namespace loomcan::qt {

bool passesFilters(const QList<QCanBusDevice::Filter>& filters, const QCanBusFrame& frame) {
    if (filters.isEmpty()) return true;
    const bool extended = frame.hasExtendedFrameFormat();
    for (const auto& f : filters) {
        // Filter bits outside the mask do not count: identifier 0x123 with mask 0x7F0 takes base
        // identifiers 0x120 to 0x12F.
        if ((frame.frameId() & f.frameIdMask) != (f.frameId & f.frameIdMask)) continue;
        if (f.type != QCanBusFrame::InvalidFrame && f.type != frame.frameType()) continue;
        const auto wanted = extended ? QCanBusDevice::Filter::MatchExtendedFormat : QCanBusDevice::Filter::MatchBaseFormat;
        if ((f.format & wanted) == 0) continue;
        return true;
    }
    return false;
}

}  // namespace loomcan::qt
