// The screen back end: saves the guest's VGA screen as a PNG file when the
// host program gets SIGUSR1 and once more when the VCPUs have stopped.
#pragma once

#include <string>

namespace Host {

class Application;

// Where the screenshots go; empty: the back end does nothing.
void ScreenConfigure(const std::string& path);
// The back end's table hooks.
void ScreenStart(Application& app);
void ScreenStop(Application& app);
// The reason the last save failed, or empty.
std::string ScreenError();

} // namespace Host
