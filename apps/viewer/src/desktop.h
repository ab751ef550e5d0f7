#pragma once

namespace tarnwick::viewer::desktop {

// The program's whole life; returns the process exit code.
int app_main(int argc, char** argv);

}  // namespace tarnwick::viewer::desktop
