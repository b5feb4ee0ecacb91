#include <string>
#include <vector>

#include "desktop_drive_host.h"

int main(int argc, char** argv) {
  // The program path is not an argument of any command.
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return DesktopDriveHost::main(arguments);
}
