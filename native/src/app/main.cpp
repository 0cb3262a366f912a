// velmora-launcher: the desktop launcher. It takes no command-line options; its settings are compiled in.
#include "application.h"
#include "velmora/platform/memory.h"

int main() {
    velmora::platform::set_up_memory_release();
    velmora::app::Application application;
    return application.run();
}
