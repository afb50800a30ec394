/*
 * Builds a one-device tag document in memory from the caller's name and range pairs, saves it
 * through tagdb and returns the path for a test to load.
 */
#pragma once
// The configuration the bus tests serve: one simulated device "Port1" whose tags hold the
// text "t1232AB01" with good quality, saved as <dir>/plant.tdb.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/tagdb/doc.h"
#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc::client {

using TagOfRange = std::pair<const char*, std::int16_t>;

inline std::string writeConfiguration(const std::string& dir, std::initializer_list<TagOfRange> tags) {
    document::CDoc doc;
    auto dev = std::make_unique<tagdb::OLoomCANDevice>();
    dev->name = "Port1";
    dev->simulate = 1;
    dev->params.nID = tagdb::kLoomCANDeviceId;
    dev->params.deviceKind = tagdb::kLoomCANDeviceKind;
    // A plain pointer into the local document, so the device must not outlive doc; moving it into
    // doc.root.groups below keeps both lifetimes together.
    dev->parent = &doc.root;
    for (const auto& [name, range] : tags) {
        auto t = std::make_unique<tagdb::OLoomCANTag>();
        t->name = name;
        t->m_CANCH = range;
        t->strRange = t->strRange2 = std::string(tagdb::RangeName(range));
        t->canonicalType = com::VT_BSTR;
        t->value = com::Variant::text("t1232AB01");
        t->quality = com::OPC_QUALITY_GOOD;
        // Tags go in before the device is moved into the document, because that move leaves dev
        // null.
        dev->InsertTagByName(std::move(t));
    }
    doc.root.groups.push_back(std::move(dev));
    const std::string path = dir + "/plant.tdb";
    // EXPECT_TRUE records a failure but does not return, so the caller still gets the path when
    // saving failed.
    EXPECT_TRUE(tagdb::SaveDocumentFile(doc, path));
    return path;
}

}  // namespace loomcan::opc::client
