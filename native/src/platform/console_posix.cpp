#include "velmora/platform/console.h"

namespace velmora::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

void use_plain_utf8_output() {}

}  // namespace velmora::platform
