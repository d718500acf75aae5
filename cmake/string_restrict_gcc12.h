// Read first by every C++ file that GCC 12 compiles (see CMakeLists.txt):
// <string> with -Wrestrict off, so that GCC 12's false reports of libstdc++'s
// own copies in std::string, once inlined at -O2 and above, are not issued,
// while the warning stays on for every line outside libstdc++.
#pragma once
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include <string>
#pragma GCC diagnostic pop
