// Compares two results folders the way a change that must not alter results
// is checked: the same files; PNG pictures by their decoded pixels (the
// encoder's settings may differ); text files with their time stamps
// ("Generated: ...") blanked; everything else byte for byte.
//
//   compare_results FOLDER_A FOLDER_B
//
// Each folder is a results folder or a folder holding exactly one. Prints
// one line per difference and exits 1 when there is any.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder with a single sub-folder and no files stands for that sub-folder.
fs::path results_folder(fs::path p) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(p)) entries.push_back(e.path());
  if (entries.size() == 1 && fs::is_directory(entries[0]) &&
      !fs::exists(entries[0].parent_path() / "workflow.yaml")) {
    return entries[0];
  }
  return p;
}

std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(root).generic_string());
  }
  return out;
}

std::string without_times(const std::string& text) {
  static const std::regex stamp(R"(Generated: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  return std::regex_replace(text, stamp, "Generated: <time>");
}

bool same_pixels(const fs::path& a, const fs::path& b, std::string& why) {
  const cv::Mat x = cv::imread(a.string(), cv::IMREAD_UNCHANGED);
  const cv::Mat y = cv::imread(b.string(), cv::IMREAD_UNCHANGED);
  if (x.empty() || y.empty()) {
    why = "cannot decode";
    return false;
  }
  if (x.size() != y.size() || x.type() != y.type()) {
    why = "size or type differs";
    return false;
  }
  const cv::Mat diff = x != y;
  const int n = cv::countNonZero(diff.reshape(1));
  if (n != 0) why = std::to_string(n) + " samples differ";
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: compare_results FOLDER_A FOLDER_B\n");
    return 2;
  }
  const fs::path a = results_folder(argv[1]);
  const fs::path b = results_folder(argv[2]);
  const std::set<std::string> fa = files_under(a);
  const std::set<std::string> fb = files_under(b);
  int differences = 0;
  for (const std::string& f : fa) {
    if (!fb.count(f)) {
      std::printf("only in A: %s\n", f.c_str());
      ++differences;
    }
  }
  for (const std::string& f : fb) {
    if (!fa.count(f)) {
      std::printf("only in B: %s\n", f.c_str());
      ++differences;
    }
  }
  size_t compared = 0;
  for (const std::string& f : fa) {
    if (!fb.count(f)) continue;
    ++compared;
    const fs::path pa = a / f;
    const fs::path pb = b / f;
    const std::string ext = pa.extension().string();
    std::string why;
    bool same = false;
    if (ext == ".png") {
      same = same_pixels(pa, pb, why);
    } else if (ext == ".txt" || ext == ".yaml") {
      same = without_times(read_file(pa)) == without_times(read_file(pb));
      if (!same) why = "text differs";
    } else {
      same = read_file(pa) == read_file(pb);
      if (!same) why = "bytes differ";
    }
    if (!same) {
      std::printf("differs: %s (%s)\n", f.c_str(), why.c_str());
      ++differences;
    }
  }
  std::printf("%zu files compared, %d difference(s)\n", compared, differences);
  return differences ? 1 : 0;
}
