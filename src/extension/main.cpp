/*
 * Hands every argument but the program name to RunExtension and exits with its status.
 */
#include <string>
#include <vector>

#include "extension/extension.h"

int main(int argc, char** argv) {
  // argv + 1 skips the program name, so with argc 1 the vector is empty.
  return extension::RunExtension(std::vector<std::string>(argv + 1, argv + argc));
}
