/*
 * Looks up modules by COM number and holds a replaceable model, handed out as shared immutable
 * snapshots.
 */
#include "device_model.h"

#include <utility>

namespace loomcan::sim::drivers {

// The pointer is into this model, so keep the model alive while using it.
const SimTarrock* DeviceModel::tarrockAt(std::uint32_t comPort) const {
    for (const auto& t : tarrocks)
        if (t.comPort == comPort) return &t;
    return nullptr;
}

FixedModelSource::FixedModelSource(DeviceModel model) : m_model(std::make_shared<const DeviceModel>(std::move(model))) {}

std::shared_ptr<const DeviceModel> FixedModelSource::current() {
    std::lock_guard lock(m_mutex);
    return m_model;
}

void FixedModelSource::set(DeviceModel model) {
    // Built before locking, so readers wait only for the pointer swap.
    auto next = std::make_shared<const DeviceModel>(std::move(model));
    std::lock_guard lock(m_mutex);
    m_model = std::move(next);
}

}  // namespace loomcan::sim::drivers
