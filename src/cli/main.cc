#include <cstdio>
#include <string>

#include "build_info.h"

int main() {
  std::printf("corvane %s\n", std::string(corvane::BuildVersion()).c_str());
  return 0;
}
