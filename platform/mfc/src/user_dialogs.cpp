// MessageBoxW and the comdlg32 file dialogs over the framework's boxes and dialogs.
#include <algorithm>

#include "boxes.h"
#include "window.h"

using namespace kestrel::mfc::detail;

namespace {
// Translates the Win32 message box and file dialog calls into requests for the framework's own
// dialogs, and the answers back. Opening and saving share one path that checks the structure,
// builds a FileRequest, runs the dialog and fills the caller's buffers. The error code is
// process-wide and reset at the start of each file dialog call, so it has to be read before the
// next one.
DWORD gLastDialogError = 0;

// Splits the zero-separated filter of OPENFILENAME into (description, patterns) pairs.
std::vector<std::pair<std::u16string, std::u16string>> SplitFilter(LPCWSTR filter) {
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    if (filter == nullptr) {
        return pairs;
    }
    // For "Text\0*.txt\0\0" the pointer advances by 5, then by 6, and stops on the closing zero.
    // An empty pattern does not advance it, so it stays on that zero and cannot run past the end.
    while (*filter != 0) {
        std::u16string description(filter);
        filter += description.size() + 1;
        std::u16string patterns(filter);
        filter += patterns.size() + (patterns.empty() ? 0 : 1);
        pairs.emplace_back(std::move(description), std::move(patterns));
    }
    return pairs;
}

BOOL RunOpenFileName(LPOPENFILENAMEW ofn, bool open) {
    gLastDialogError = 0;
    if (ofn == nullptr || ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) {
        gLastDialogError = 0xFFFF; // CDERR_DIALOGFAILURE
        return FALSE;
    }
    FileRequest request;
    request.open = open;
    request.title = ofn->lpstrTitle != nullptr ? ofn->lpstrTitle : (open ? u"Open" : u"Save As");
    request.fileName = ofn->lpstrFile;
    if (ofn->lpstrDefExt != nullptr) {
        request.defaultExtension = ofn->lpstrDefExt;
        if (!request.defaultExtension.empty() && request.defaultExtension.front() == u'.') {
            request.defaultExtension.erase(0, 1);
        }
    }
    if (ofn->lpstrInitialDir != nullptr) {
        request.initialDir = ofn->lpstrInitialDir;
    }
    request.filters = SplitFilter(ofn->lpstrFilter);
    for (const auto& [description, patterns] : request.filters) {
        // The pairs are also joined with bars: Text and *.txt become "Text|*.txt||".
        request.filterText += description + u"|" + patterns + u"|";
    }
    if (!request.filters.empty()) {
        request.filterText += u"|";
    }
    request.filterIndex = ofn->nFilterIndex == 0 ? 1 : static_cast<int>(ofn->nFilterIndex);
    request.flags = ofn->Flags;
    const auto chosen = RunFileDialog(request, ofn->hwndOwner);
    // A cancelled dialog leaves the error code at 0, which lets the caller tell it from a failure.
    if (!chosen) {
        return FALSE;
    }
    // The extra character is the terminating zero: a path of 259 characters fits a buffer of 260,
    // one of 260 does not. The buffer is left untouched on failure.
    if (chosen->size() + 1 > ofn->nMaxFile) {
        gLastDialogError = 0x3003; // FNERR_BUFFERTOOSMALL
        return FALSE;
    }
    std::copy(chosen->begin(), chosen->end(), ofn->lpstrFile);
    ofn->lpstrFile[chosen->size()] = 0;
    const std::size_t slash = chosen->find_last_of(u'/');
    const std::size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
    const std::size_t dot = chosen->find_last_of(u'.');
    ofn->nFileOffset = static_cast<WORD>(nameStart);
    // A dot in a directory name does not count: "/tmp/a.b/readme" gives name offset 9 and
    // extension offset 15, its length. "/tmp/x.txt" gives 5 and 7.
    ofn->nFileExtension = static_cast<WORD>(
        dot == std::u16string::npos || dot < nameStart ? chosen->size() : dot + 1);
    if (ofn->lpstrFileTitle != nullptr && ofn->nMaxFileTitle > 0) {
        const std::u16string title = chosen->substr(nameStart);
        // A long title is cut, not refused, keeping one place for the zero.
        const std::size_t n = std::min<std::size_t>(title.size(), ofn->nMaxFileTitle - 1);
        std::copy_n(title.begin(), n, ofn->lpstrFileTitle);
        ofn->lpstrFileTitle[n] = 0;
    }
    return TRUE;
}
} // namespace

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    // Our boxes carry the application's title where the program gives none.
    const std::u16string caption =
        lpCaption != nullptr ? std::u16string(lpCaption) : ApplicationTitle();
    return ShowMessageBox(hWnd, lpText != nullptr ? lpText : u"", caption, uType);
}

BOOL WINAPI GetOpenFileNameW(LPOPENFILENAMEW lpofn) {
    return RunOpenFileName(lpofn, true);
}

BOOL WINAPI GetSaveFileNameW(LPOPENFILENAMEW lpofn) {
    return RunOpenFileName(lpofn, false);
}

DWORD WINAPI CommDlgExtendedError() {
    return gLastDialogError;
}
