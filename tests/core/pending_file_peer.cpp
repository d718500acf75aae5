// Another process writing a file as the program does: it says "pid <pid>"
// and "written" once the bytes are under the temporary name, and puts the
// file in place when a line comes on its input ("committed", or "failed: "
// and why, exit code 1).
//   pending_file_peer FILE TEXT
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "core/file_write.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pending_file_peer FILE TEXT\n");
    return 2;
  }
  try {
    vx::PendingFile file = vx::PendingFile::write(argv[1], argv[2]);
    std::cout << "pid " << getpid() << "\nwritten" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    file.commit();
    std::cout << "committed" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "failed: " << e.what() << std::endl;
    return 1;
  }
}
