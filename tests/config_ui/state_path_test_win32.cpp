// Where the state file lives on Windows: the user's roaming application-data folder as the
// shell names it, also when that name holds characters the ANSI code page has not.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ui/settings.hpp"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

constexpr wchar_t SHELL_FOLDERS[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Points this user's AppData shell folder at another folder while it lives.
class RoamingFolderOverride {
public:
    explicit RoamingFolderOverride(const std::filesystem::path& folder) {
        if (RegOpenKeyExW(HKEY_CURRENT_USER, SHELL_FOLDERS, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_) != ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        wchar_t old[MAX_PATH * 2] = {};
        DWORD size = sizeof old - sizeof(wchar_t);
        DWORD type = 0;
        had_old_ = RegQueryValueExW(key_, L"AppData", nullptr, &type, reinterpret_cast<BYTE*>(old), &size) ==
                   ERROR_SUCCESS;
        old_ = old;
        old_type_ = type;
        set(folder.wstring(), REG_EXPAND_SZ);
    }
    ~RoamingFolderOverride() {
        if (key_ == nullptr) return;
        if (had_old_) {
            set(old_, old_type_);
        } else {
            RegDeleteValueW(key_, L"AppData");
        }
        RegCloseKey(key_);
    }
    bool active() const { return key_ != nullptr; }

private:
    void set(const std::wstring& value, DWORD type) {
        RegSetValueExW(key_, L"AppData", 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }

    HKEY key_ = nullptr;
    bool had_old_ = false;
    std::wstring old_;
    DWORD old_type_ = REG_EXPAND_SZ;
};

std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    return out;
}

TEST(StatePath, ProfileFolderWithANameOutsideTheCodePageKeepsTheState) {
    // "José" with a combining accent, and a Greek word: no ANSI code page has both.
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / L"zorvik-Jose\u0301-\u0396\u03bf\u03c1\u03b2\u03b9\u03ba";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    std::optional<std::filesystem::path> file;
    {
        const RoamingFolderOverride roaming(base);
        ASSERT_TRUE(roaming.active());
        file = state_file_path();
    }
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, base / L"zorvik-vantrel-configuration" / L"imgui.ini");
    EXPECT_TRUE(std::filesystem::is_directory(base / L"zorvik-vantrel-configuration"));

    {
        ShellMemory memory;
        HeadlessUi ui;
        memory.toolkit = &ui.toolkit;
        register_state_entry(memory);
        remember_geometry(memory, WindowGeometry{700, 860, 40, 50});
        ui.toolkit.set_theme_preference(ThemePreference::Light);
        save_state(file, true);
    }
    EXPECT_TRUE(std::filesystem::exists(*file));
    ShellMemory memory;
    HeadlessUi ui;
    memory.toolkit = &ui.toolkit;
    register_state_entry(memory);
    load_state(file);
    EXPECT_EQ(memory.window, (WindowGeometry{700, 860, 40, 50}));
    EXPECT_EQ(ui.toolkit.theme_preference, ThemePreference::Light);

    // What the toolkit's own file calls would have done: fopen takes its name in the ANSI
    // code page, where the UTF-8 name is another name, and finds nothing.
    if (GetACP() != CP_UTF8) {
        std::FILE* ansi = std::fopen(utf8(file->wstring()).c_str(), "rb");
        EXPECT_EQ(ansi, nullptr);
        if (ansi != nullptr) std::fclose(ansi);
    }
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace zorvik::config::ui::test
