#include "desktop.h"

int main(int argc, char** argv) { return tarnwick::viewer::desktop::app_main(argc, argv); }
