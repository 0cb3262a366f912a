// velmora-launcher: the desktop launcher. It takes no command-line options; its settings are compiled in.
#include "application.h"

int main() {
    velmora::app::Application application;
    return application.run();
}
