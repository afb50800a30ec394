#include "frame_selection.h"

#include <algorithm>

namespace loomcan::qt {

bool passesFilters(const QList<QCanBusDevice::Filter>& filters, const QCanBusFrame& frame) {
    if (filters.isEmpty()) return true;
    const bool extended = frame.hasExtendedFrameFormat();
    for (const auto& f : filters) {
        if ((frame.frameId() & f.frameIdMask) != (f.frameId & f.frameIdMask)) continue;
        if (f.type != QCanBusFrame::InvalidFrame && f.type != frame.frameType()) continue;
        const auto wanted = extended ? QCanBusDevice::Filter::MatchExtendedFormat : QCanBusDevice::Filter::MatchBaseFormat;
        if ((f.format & wanted) == 0) continue;
        return true;
    }
    return false;
}

void SentRecord::add(const FrameContent& frame, std::uint64_t nowUs) {
    expire(nowUs);
    if (m_entries.size() >= kMaxEntries) m_entries.pop_front();
    m_entries.push_back({frame, nowUs});
}

bool SentRecord::take(const FrameContent& frame, std::uint64_t nowUs) {
    expire(nowUs);
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.frame == frame; });
    if (it == m_entries.end()) return false;
    m_entries.erase(it);
    return true;
}

void SentRecord::withdraw(const FrameContent& frame) {
    const auto it = std::find_if(m_entries.rbegin(), m_entries.rend(), [&](const Entry& e) { return e.frame == frame; });
    if (it != m_entries.rend()) m_entries.erase(std::next(it).base());
}

void SentRecord::expire(std::uint64_t nowUs) {
    while (!m_entries.empty() && nowUs - m_entries.front().storedUs > kMaxAgeUs) m_entries.pop_front();
}

}  // namespace loomcan::qt
