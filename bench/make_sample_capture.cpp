// Writes a synthetic dark-adapted induction capture (and a colour photograph
// of the same plants) for benchmarks, demonstrations and manual tests.
//
//   make_sample_capture [--size ROWSxCOLS] [--rows N] [--cols N] [--frames N]
//                       [--seed N] [--noise X] [--name NAME] [--plants N]
//                       [--no-color] DIR
//
// Existing files of the same names in DIR are never overwritten: the tool
// then writes nothing and ends with status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "sample_capture.h"

namespace {

const char* const kUsage =
    "usage: make_sample_capture [options] DIR\n"
    "  --size ROWSxCOLS  frame size (default 1000x1300)\n"
    "  --rows N, --cols N\n"
    "  --frames N        induction frames after the base frame (default 100)\n"
    "  --seed N          plant layout and noise (default 1)\n"
    "  --noise X         noise scale, 0 for noise-free kinetics (default 1)\n"
    "  --name NAME       capture name in the file names (default E1P1N1)\n"
    "  --plants N        a tray of N seedlings instead of two rows of rosettes\n"
    "  --no-color        do not write the colour photograph\n"
    "Files that already exist in DIR are not overwritten: nothing is written then.\n";

// Ends the program with status 2, which tells a wrong command line from the status 1 of a capture
// that could not be written. Being noreturn, it lets callers go on without handling the bad value.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "make_sample_capture: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// Accepts the text only if stoll consumed all of it: "12" gives used = 2 and passes, while "12x"
// also gives 2 but has three characters and is refused. Empty text or a number too large for long
// long makes stoll throw, which ends in the same usage error.
long long whole(const std::string& option, const std::string& text) {
  size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) usage_error(option + " needs a whole number: " + text);
  return v;
}

// The upper bound makes the narrowing to int lossless. Zero passes here, so any stricter minimum
// is not this function's concern.
int int_value(const std::string& option, const std::string& text) {
  const long long v = whole(option, text);
  if (v < 0 || v > 1000000) usage_error(option + " is out of range: " + text);
  return static_cast<int>(v);
}

}  // namespace

// Works in three stages: read the options, check that none of the target files exists, then
// generate and write. Returns 0 on success or after --help, and 1 when a file exists or writing
// throws; usage errors exit with 2.
int main(int argc, char** argv) {
  vx::sample::SampleOptions opt;
  bool color = true;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the following argument as the option's value and advances i, so the loop does not read
    // it again as an option. A value beginning with a dash is therefore taken as it stands, as in
    // "--seed -5".
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--size") {
      const std::string v = next();
      // Splits at the first x: "1000x1300" gives 1000 rows and 1300 columns. In "10x20x30" the
      // second part is "20x30", which int_value refuses. A later --rows or --cols replaces what
      // was set here.
      const size_t x = v.find_first_of("xX");
      if (x == std::string::npos) usage_error("--size needs ROWSxCOLS: " + v);
      opt.rows = int_value(arg, v.substr(0, x));
      opt.cols = int_value(arg, v.substr(x + 1));
    } else if (arg == "--rows") {
      opt.rows = int_value(arg, next());
    } else if (arg == "--cols") {
      opt.cols = int_value(arg, next());
    } else if (arg == "--frames") {
      opt.frames = int_value(arg, next());
    } else if (arg == "--seed") {
      const long long v = whole(arg, next());
      // A negative seed wraps modulo 2^64, so -1 becomes the largest uint64_t; it is still a
      // repeatable value.
      opt.seed = static_cast<uint64_t>(v);
    } else if (arg == "--noise") {
      const std::string v = next();
      char* end = nullptr;
      opt.noise = std::strtod(v.c_str(), &end);
      // strtod leaves end at the first character it could not use, so "1.5a" is refused. Empty
      // text needs its own test, because end then already points at the terminating zero.
      if (v.empty() || *end != '\0') usage_error("--noise needs a number: " + v);
    } else if (arg == "--name") {
      opt.name = next();
    } else if (arg == "--plants") {
      opt.plants = int_value(arg, next());
    } else if (arg == "--no-color") {
      color = false;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      usage_error("unknown option " + arg);
    } else if (dir.empty()) {
      dir = arg;
    } else {
      usage_error("only one folder may be given");
    }
  }
  if (dir.empty()) usage_error("no output folder given");

  // Never over an earlier capture: its files would be replaced silently.
  const std::filesystem::path folder(dir);
  // These names must stay in step with those the sample writer uses, or the check would look for
  // the wrong files.
  for (const std::string& file :
       {"HDR_" + opt.name + ".INF", "PSD_" + opt.name + ".DAT", "RGB_" + opt.name + ".png"}) {
    // With --no-color no photograph is written, so an existing one does not stop the run.
    if (!color && file.rfind("RGB_", 0) == 0) continue;
    std::error_code ec;
    // symlink_status does not follow links, so even a link to nowhere counts as an existing file.
    // A failed query, such as a folder that may not be searched, yields a type other than
    // not_found and also stops the run; a folder that does not exist yet passes.
    if (std::filesystem::symlink_status(folder / file, ec).type() !=
        std::filesystem::file_type::not_found) {
      std::fprintf(stderr,
                   "make_sample_capture: %s exists; nothing written (choose another folder or "
                   "--name)\n",
                   (folder / file).string().c_str());
      return 1;
    }
  }

  try {
    // The time reported at the end covers generating the capture as well as writing it and the
    // photograph.
    const auto start = std::chrono::steady_clock::now();
    const vx::sample::SampleCapture sample(opt);
    const std::filesystem::path header = sample.write(dir);
    std::printf("header   %s\n", header.string().c_str());
    std::printf("frames   %s (%d x %d, %d frames)\n",
                (std::filesystem::path(dir) / ("PSD_" + opt.name + ".DAT")).string().c_str(),
                opt.rows, opt.cols, sample.file_frames());
    // The photograph is written while the argument of printf is evaluated, after the header and
    // frames. If it throws, those files stay and the status is 1.
    if (color) std::printf("colour   %s\n", sample.write_color_image(dir).string().c_str());
    const auto& t = sample.times_us();
    std::printf("plants   %d\n", sample.plant_count());
    std::printf("steps    F0=%d (%lld us) Fj=%d (%lld us) Fi=%d (%lld us) Fm=%d (%lld us)\n",
                sample.f0_frame(), static_cast<long long>(t[sample.f0_frame()]), sample.fj_frame(),
                static_cast<long long>(t[sample.fj_frame()]), sample.fi_frame(),
                static_cast<long long>(t[sample.fi_frame()]), sample.fm_frame(),
                static_cast<long long>(t[sample.fm_frame()]));
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("written in %.2f s\n", s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample_capture: %s\n", e.what());
    return 1;
  }
  return 0;
}
