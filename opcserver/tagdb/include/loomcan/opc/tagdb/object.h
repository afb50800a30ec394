#pragma once
// The root of every class that the tag configuration file holds. Each class has a class
// descriptor (its name in the file, its schema number, its base), so the loader recreates an
// object from the name in its class record.
#include <cstdint>
#include <memory>
#include <string_view>

namespace loomcan::opc::tagdb {

class Archive;
class CObject;

struct ClassInfo {
    std::string_view name;        // as written in the class record
    std::uint16_t schema;         // written in the class record; any number is accepted on load
    const ClassInfo* base;        // nullptr for the classes derived from CObject directly
    CObject* (*create)();         // nullptr for classes that are never created by the loader

    bool IsDerivedFrom(const ClassInfo& other) const {
        for (const ClassInfo* c = this; c != nullptr; c = c->base) {
            if (c == &other) return true;
        }
        return false;
    }
};

// The classes known to the loader, looked up by exact name; nullptr for any other name.
const ClassInfo* FindClass(std::string_view name);

class CObject {
public:
    // The three common operations, in this order: class descriptor, destroy, serialize.
    virtual const ClassInfo& GetRuntimeClass() const = 0;
    virtual ~CObject() = default;
    // Writes the class's record on a storing archive or reads it on a loading one.
    virtual void Serialize(Archive& ar) = 0;

    bool IsKindOf(const ClassInfo& c) const { return GetRuntimeClass().IsDerivedFrom(c); }

protected:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
};

// Downcast by class descriptor: nullptr when `object` is not a T.
template <typename T>
T* DynamicDowncast(CObject* object) {
    return object != nullptr && object->IsKindOf(T::kClass) ? static_cast<T*>(object) : nullptr;
}
template <typename T>
const T* DynamicDowncast(const CObject* object) {
    return object != nullptr && object->IsKindOf(T::kClass) ? static_cast<const T*>(object) : nullptr;
}

}  // namespace loomcan::opc::tagdb
