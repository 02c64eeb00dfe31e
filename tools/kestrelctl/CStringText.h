// The memory-test procedures' CString texts as the UTF-16 views the console prints.
#pragma once

#include <string_view>

#include <afx.h>

namespace kestrel::tools {

inline std::u16string_view TextOf(const CString& text) {
    return {text.GetString(), static_cast<std::size_t>(text.GetLength())};
}

} // namespace kestrel::tools
