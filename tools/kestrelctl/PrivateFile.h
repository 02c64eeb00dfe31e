// Files that kestrelctl leaves for others to read whole: written beside their place and
// renamed, so a reader never sees half a file and a failure leaves the old one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kestrel::tools {

// The steps of a replacement, for writers that stream their contents. Each returns false (or
// -1) with errno set on failure.
// Creates the temporary file beside `target` exclusively, mode 0600, close-on-exec; its name
// goes to `temporary`.
int CreateFileBeside(const std::filesystem::path& target, std::string& temporary);
// Writes all of `contents` at the file's position.
bool WriteAll(int fd, std::string_view contents);
// Syncs the temporary file, gives it `mode` and renames it onto `target`.
bool CommitFileBeside(int fd, const std::string& temporary, const std::filesystem::path& target,
                      mode_t mode);

// Reads a small file of the machine folder whole, without waiting on it: only a regular file
// of at most `maxBytes` is read (a FIFO or a device is refused at once), and a symbolic link
// only with `followLink`. Nothing when it does not exist; throws std::runtime_error naming the
// path for anything else that keeps it from being read.
std::optional<std::string> ReadStateFile(const std::filesystem::path& file, std::size_t maxBytes,
                                         bool followLink = false);

// Replaces `target` with `contents`, with the permissions `mode`. The temporary
// file beside it is made exclusively and removed on failure; a target that is a symlink is
// replaced, never written through. Throws std::system_error naming the path on failure.
void ReplaceFile(const std::filesystem::path& target, std::string_view contents, mode_t mode);

// ReplaceFile for a state file of the machine folder, mode 0600: only into a folder that the
// machine itself would use (the user's own, or as machine::ForeignOwnerAllowed says), so that a
// run refused there leaves nothing in another user's folder. Throws std::runtime_error naming
// the folder otherwise.
void ReplaceMachineFile(const std::filesystem::path& target, std::string_view contents);

} // namespace kestrel::tools
