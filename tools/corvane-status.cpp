// Shows what the shared container holds. Stands in for the programs that later read it.
#include <cstdio>
#include <exception>

#include "Platform/SharedContainer.hpp"

int main() {
    try {
        const auto container = corvane::platform::sharedContainerPath();
        std::printf("Corvane shared container: %s\n", container.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane: %s\n", e.what());
        return 1;
    }
    return 0;
}
