// Files that kestrelctl leaves for others to read whole: written beside their place and
// renamed, so a reader never sees half a file and a failure leaves the old one.
#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace kestrel::tools {

// Replaces `target` with `contents`, with the permissions `mode`. The temporary
// file beside it is made exclusively and removed on failure; a target that is a symlink is
// replaced, never written through. Throws std::system_error naming the path on failure.
void ReplaceFile(const std::filesystem::path& target, std::string_view contents, mode_t mode);

} // namespace kestrel::tools
