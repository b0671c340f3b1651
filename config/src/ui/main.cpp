// zorvik_config: the configuration program's entry.

#include "shell.hpp"

int main() {
    const auto run = zorvik::config::ui::run_window();
    if (!run) {
        zorvik::config::ui::report_start_failure(run.error());
        return 1;
    }
    return 0;
}
