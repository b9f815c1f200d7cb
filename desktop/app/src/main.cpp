// korvane-desktop: the web app in windows of its own.
#include "lib.h"

int main() { return korvane_desktop_lib::run(); }
