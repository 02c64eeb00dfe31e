// Writes a program's application icon, from the resource unit linked in beside this file, as
// PNG files of the hicolor icon theme for the desktop menu:
//   <program>_icon_export ICON_ID FOLDER NAME  ->  FOLDER/<n>x<n>/apps/NAME.png
// The pixels are scaled as the dialogs scale the icon (nearest pixel).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <kestrel_dialog_templates.h>

#include "window.h"

namespace {

constexpr int kSizes[] = {32, 48, 256};

// Writes beside the target and renames, so a file is only ever replaced by a whole one.
bool WritePng(const QImage& image, const std::filesystem::path& target) {
    const std::filesystem::path partial = target.string() + ".partial";
    if (!image.save(QString::fromStdString(partial.string()), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", partial.c_str());
        return false;
    }
    std::error_code error;
    std::filesystem::rename(partial, target, error);
    if (error) {
        std::fprintf(stderr, "cannot write %s: %s\n", target.c_str(), error.message().c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ICON_ID FOLDER NAME\n", argv[0]);
        return 2;
    }
    const auto id = static_cast<UINT>(std::strtoul(argv[1], nullptr, 0));
    const kestrel::mfc::IconImage* icon = kestrel::mfc::FindIconImage(id);
    if (icon == nullptr || icon->rows.empty()) {
        std::fprintf(stderr, "no icon resource %u\n", id);
        return 1;
    }
    const QImage pixels = kestrel::mfc::detail::IconPixels(*icon);
    for (const int size : kSizes) {
        const std::filesystem::path folder = std::filesystem::path(argv[2]) /
                                             (std::to_string(size) + "x" + std::to_string(size)) /
                                             "apps";
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), error.message().c_str());
            return 1;
        }
        const QImage scaled =
            pixels.scaled(size, size, Qt::KeepAspectRatio, Qt::FastTransformation);
        if (!WritePng(scaled, folder / (std::string(argv[3]) + ".png"))) {
            return 1;
        }
    }
    return 0;
}
