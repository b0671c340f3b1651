// zorvik_config: the configuration program's entry. On Windows a GUI program, so the error
// line is seen only where standard error is redirected.

#include <cstdio>

#include "shell.hpp"

int main() {
    const auto run = zorvik::config::ui::run_window();
    if (!run) {
        std::fprintf(stderr, "Error: %s\n", run.error().c_str());
        return 1;
    }
    return 0;
}
