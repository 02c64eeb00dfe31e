// Message boxes and file dialogs shared by user32, comdlg32 and the framework classes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

namespace kestrel::mfc::detail {

// Shows a box on the window thread and hands the chosen button to done (no waiting here).
void StartMessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                     UINT type, bool fromWorker, std::function<void(int)> done);

struct FileRequest {
    bool open = true;
    std::u16string title;
    std::u16string fileName;
    std::u16string defaultExtension; // without the dot
    std::u16string initialDir;
    std::vector<std::pair<std::u16string, std::u16string>> filters; // description, patterns
    std::u16string filterText;                                      // "a|b|" form, as given
    int filterIndex = 1;
    DWORD flags = 0;
};

// Runs a file dialog (from any thread); the chosen path, or nullopt when cancelled.
std::optional<std::u16string> RunFileDialog(const FileRequest& request, HWND owner);

} // namespace kestrel::mfc::detail
