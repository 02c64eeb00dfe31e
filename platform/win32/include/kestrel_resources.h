// Resources as data: each program's resource unit registers its string table (and whatever
// the dialog framework keeps beside it) with one static registration object, so LoadStringW
// finds the strings in the program, in its tests and in command-line tools alike.
//
//   static const kestrel::win32::StringResource kStrings[] = {{101, u"..."}, ...};
//   static const kestrel::win32::ResourceRegistration kResources({"Wren", kStrings});
//
// The unit must be compiled into the executable itself (not into a static library that
// nothing references), so that its registration object is constructed.
#pragma once

#include <span>
#include <string_view>

#include <windef.h>

namespace kestrel::win32 {

struct StringResource {
    UINT id;
    const char16_t* text; // static storage, zero-terminated
};

struct ResourceUnit {
    std::string_view name; // the program's name, e.g. "Wren"
    std::span<const StringResource> strings;
    // The dialog framework's own resources (templates, icons); opaque to this layer.
    const void* frameworkData = nullptr;
};

// Registers a unit for the registration object's lifetime. The first unit registered in a
// process is the program's own: GetModuleHandleW(NULL) and a null instance both mean it.
class ResourceRegistration {
public:
    explicit ResourceRegistration(const ResourceUnit& unit);
    ~ResourceRegistration();
    ResourceRegistration(const ResourceRegistration&) = delete;
    ResourceRegistration& operator=(const ResourceRegistration&) = delete;

    // The instance handle that selects this unit.
    HINSTANCE Instance() const;

private:
    ResourceUnit unit_;
};

// The unit an instance handle selects: null or the program's module handle give the first
// registered unit. Returns nullptr when no such unit is registered.
const ResourceUnit* FindResourceUnit(HINSTANCE instance);

// The instance handle of a unit registered under a name, or nullptr.
HINSTANCE FindResourceUnit(std::string_view name);

} // namespace kestrel::win32

// Copies string resource id into the buffer (truncated, always terminated) and returns its
// length in characters; 0 when the string does not exist (ERROR_RESOURCE_NAME_NOT_FOUND).
// With cchBufferMax 0 the buffer receives a read-only pointer to the string itself.
int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
