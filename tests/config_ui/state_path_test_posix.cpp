// Where the state file lives on Linux: the XDG data folder under the application id.

#include <cstdlib>
#include <filesystem>

#include "ui/settings.hpp"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

TEST(StatePath, IsUnderTheXdgDataFolderAndTheFolderIsMade) {
    const auto base = std::filesystem::temp_directory_path() / "zorvik-state-path-test";
    std::filesystem::remove_all(base);
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old != nullptr ? old : "";
    setenv("XDG_DATA_HOME", base.c_str(), 1);
    const auto path = state_file_path();
    if (old != nullptr) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (base / "zorvik-vantrel-configuration" / "imgui.ini").string());
    EXPECT_TRUE(std::filesystem::is_directory(base / "zorvik-vantrel-configuration"));
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace zorvik::config::ui::test
