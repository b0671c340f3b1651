#include <cstdio>
#include <filesystem>
#include <system_error>

#include "settings.hpp"

namespace zorvik::config::ui {

std::optional<std::filesystem::path> state_file_path() {
    const std::optional<std::filesystem::path> base = app_data_folder();
    if (!base) return std::nullopt;
    const std::filesystem::path folder = *base / APPLICATION_ID;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::nullopt;
    return folder / "imgui.ini";
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::FILE* f = open_file(file, false);
    if (f == nullptr) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (!ok) return std::nullopt;
    return bytes;
}

bool write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::FILE* f = open_file(file, true);
    if (f == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

}  // namespace zorvik::config::ui
