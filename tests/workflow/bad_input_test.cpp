// Damaged and hostile inputs through the whole engine, one table row per
// input. Each row runs the analysis tool (run_analysis: the capture loader,
// the workflow file, Executor::run_and_save into a results folder) in a
// process of its own, in a sandbox folder, and checks what must hold for
// every file from a user's disk: no crash or sanitizer report, no hang, an
// exit status that says whether the run failed, a warning or error that
// names what was wrong, memory within a bound, nothing written outside the
// results folder and nothing half-written inside it.
//
// A process per row: a crash or an abort ends only its row, the exit
// status is the one a user sees, and its memory is bounded by setrlimit
// (address space, in the normal build) and measured by the kernel (peak
// resident memory, in both builds).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/serialisation.h"
#include "support/capture_writer.h"
#include "support/photo_files.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vx {
namespace {

namespace fs = std::filesystem;

// Peak resident memory of one row's process. The sanitizer build keeps
// shadow memory and a quarantine of freed blocks on top.
#ifdef VX_TEST_ASAN
constexpr long kPeakMemoryMb = 1536;
#else
constexpr long kPeakMemoryMb = 512;
// Address space of the process: an allocation beyond it fails at once
// instead of taking the machine's memory.
constexpr rlim_t kAddressSpaceBytes = rlim_t{2} << 30;
#endif
// Only a hang takes this long.
constexpr auto kHangTimeout = std::chrono::seconds(300);
// Sanitizer reports end the process with this status.
constexpr int kSanitizerExit = 86;

// The folders of one row: `in` holds its input files, `out` receives the
// results folder, the tool runs in `work`; `home`, `tmp` and `logs` are its
// home, temporary and log folders.
struct Sandbox {
  fs::path root, in, out, work, home, tmp, logs;
  explicit Sandbox(const fs::path& base)
      : root(base / "s"),
        in(root / "in"),
        out(root / "out"),
        work(root / "work" / "a" / "b" / "c"),
        home(root / "home"),
        tmp(root / "tmp"),
        logs(root / "logs") {
    for (const fs::path& p : {in, out, work, home, tmp, logs}) fs::create_directories(p);
  }
};

enum class Exit { Ran, Failed };

struct Row {
  std::string name;
  // Writes the input files into the sandbox; returns the capture to run (a
  // header, or a photograph).
  std::function<fs::path(const Sandbox&)> input;
  // The workflow file's bytes.
  std::function<std::string(const Sandbox&)> workflow;
  Exit exit = Exit::Failed;
  // A text some warning or error line must hold: the file at fault, or the
  // parameter, operation or label; empty when the input is read as it is.
  std::string names;
  // The workflow file to give in place of one holding `workflow`'s bytes.
  std::function<fs::path(const Sandbox&)> workflow_file{};
  // A file-size limit of the process, in bytes (0: none), as a full disk
  // fails the larger writes: every file a run without it writes and this
  // one does not must be named as not written.
  rlim_t file_size_limit = 0;
  // An address space of the process other than the table's (0: the table's).
  rlim_t address_space = 0;
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

// ---------------------------------------------------------------- inputs

const char* const kNoOperations = "title: t\nmask_operations: []\nresult_operations: []\n";

std::function<std::string(const Sandbox&)> text(std::string yaml) {
  return [yaml](const Sandbox&) { return yaml; };
}

// A PSD capture of 6 x 8 frames, each a constant.
fs::path psd_capture(const Sandbox& s) { return test::single_type_capture("PSD").write(s.in); }

std::function<fs::path(const Sandbox&)> psd_with(
    std::vector<std::pair<std::string, std::string>> lines) {
  return [lines](const Sandbox& s) {
    test::SyntheticCapture cap = test::single_type_capture("PSD");
    for (const auto& [k, v] : lines) cap.set(k, v);
    return cap.write(s.in);
  };
}

std::function<fs::path(const Sandbox&)> psd_named(std::string name) {
  return [name](const Sandbox& s) {
    test::SyntheticCapture cap = test::single_type_capture("PSD");
    cap.name = name;
    return cap.write(s.in);
  };
}

// The frame file of a one-type capture cut to `keep(bytes of one frame,
// frames)` bytes.
std::function<fs::path(const Sandbox&)> cut_frames(std::string code,
                                                   std::function<size_t(size_t, size_t)> keep) {
  return [code, keep](const Sandbox& s) {
    const test::SyntheticCapture cap = test::single_type_capture(code);
    const fs::path header = cap.write(s.in);
    const fs::path dat = s.in / (code + "_" + cap.name + ".DAT");
    const size_t frame_bytes = static_cast<size_t>(cap.files[0].frames[0].total()) * 2;
    const std::string bytes = test::read_file(dat);
    const size_t n = keep(frame_bytes, cap.files[0].frames.size());
    test::write_file(dat, n <= bytes.size() ? bytes.substr(0, n)
                                            : bytes + std::string(n - bytes.size(), '\x07'));
    return header;
  };
}

const char* const kInductionWorkflow =
    "title: induction\nmask_operations: []\nresult_operations:\n"
    "- {op: photosynthesis.vj, params: {}}\n- {op: photosynthesis.vi, params: {}}\n"
    "- {op: photosynthesis.perf_index_abs, params: {}}\n"
    "- {op: photosynthesis.inv_f0_fj, params: {}}\n"
    "- {op: photosynthesis.ojip_dark_measurements_numerical_results, params: {}}\n";

// A region step holding its saved boxes, after an automatic mask.
std::string saved_regions_workflow(const std::vector<std::string>& labels) {
  std::string w =
      "title: regions\nmask_operations:\n- op: auto_mask\n  params: {input_channel: PSD/Fm}\n"
      "- op: roi_finder\n  params:\n    lock_regions: true\n    _saved_regions:\n";
  for (size_t i = 0; i < labels.size(); ++i) {
    w += "    - {index: " + std::to_string(i + 1) + ", label: " + labels[i] +
         ", x: " + std::to_string(2 * i) + ", y: 0, width: 2, height: 3}\n";
  }
  return w + "result_operations:\n- {op: generic.plant_size, params: {}}\n";
}

// One region per drawn rectangle, the rectangles as the workflow file
// writes them.
std::string drawn_regions_workflow(const std::string& rects) {
  return "title: drawn\nmask_operations:\n- op: multi_box_roi\n  params: {rects: " + rects +
         "}\nresult_operations:\n- {op: generic.plant_size, params: {}}\n";
}

// A 1 KB workflow whose anchors expand a result operation's parameters to
// 900,000 values, just under the node limit.
std::string nested_anchors_workflow() {
  std::string w =
      "title: t\nmask_operations: []\nresult_operations:\n"
      "- op: photosynthesis.vj\n  params:\n    l0: &l0 [";
  for (int k = 0; k < 10; ++k) w += (k ? ", " : "") + std::string(16, 'a');
  w += "]\n";
  for (int i = 1; i <= 4; ++i) {
    w += "    l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) w += (k ? ", *l" : "*l") + std::to_string(i - 1);
    w += "]\n";
  }
  return w + "    all: [*l4, *l4, *l4, *l4, *l4, *l4, *l4]\n";
}

// A YAML double-quoted text.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

fs::path photo(const Sandbox& s, const std::string& name,
               const std::function<void(const fs::path&)>& write) {
  const fs::path file = s.in / name;
  write(file);
  return file;
}

// A 640 x 480 picture of gradients.
cv::Mat gradient_picture() {
  cv::Mat picture(480, 640, CV_8UC3);
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      picture.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uint8_t>(x / 3), static_cast<uint8_t>(y / 2),
                    static_cast<uint8_t>((x + y) % 256));
    }
  }
  return picture;
}

// A 640 x 480 picture of leaves on soil, with the noise of a camera.
cv::Mat leaf_picture() {
  cv::Mat picture(480, 640, CV_8UC3);
  cv::RNG rng(11);
  rng.fill(picture, cv::RNG::NORMAL, cv::Scalar(60, 80, 90), cv::Scalar::all(12));
  for (int i = 0; i < 12; ++i) {
    cv::ellipse(picture, cv::Point(rng.uniform(0, 640), rng.uniform(0, 480)),
                cv::Size(rng.uniform(20, 60), rng.uniform(10, 30)), rng.uniform(0, 180), 0, 360,
                cv::Scalar(40, rng.uniform(140, 200), 50), cv::FILLED);
  }
  return picture;
}

const char* const kColourWorkflow =
    "title: colour\nmask_operations:\n- op: auto_mask\n  params: {input_channel: CLR/Green}\n"
    "result_operations:\n- {op: color.red_stats, params: {}}\n- {op: color.hue, params: {}}\n"
    "- {op: color.gli_idx, params: {}}\n";

// A PSD capture of 100 x 120 frames of noise: its images do not compress
// below 16 KB.
fs::path noisy_psd_capture(const Sandbox& s) {
  test::SyntheticCapture cap = test::single_type_capture("PSD", 100, 120);
  cv::RNG rng(7);
  for (cv::Mat& f : cap.files[0].frames) rng.fill(f, cv::RNG::UNIFORM, 1000, 4000);
  return cap.write(s.in);
}

std::vector<Row> table() {
  std::vector<Row> rows;
  const auto none = text(kNoOperations);

  // Frame files of every measurement type: cut inside a frame, leaving half
  // the type's frames, and one byte too long.
  const std::map<std::string, Exit> cut_exit = {
      {"PSD", Exit::Ran},    {"PSL", Exit::Ran},    {"PMT", Exit::Failed}, {"PMD", Exit::Failed},
      {"PML", Exit::Failed}, {"NPQ", Exit::Failed}, {"ADP", Exit::Ran},    {"CLR", Exit::Ran},
      {"SPC", Exit::Failed}, {"GFP", Exit::Failed}, {"RFP", Exit::Failed}, {"CHL", Exit::Failed}};
  for (const std::string& code : test::instrument_type_codes()) {
    const std::string dat = code + "_E1P1N1.DAT";
    rows.push_back(
        {code + "FrameFileCutInsideAFrame",
         cut_frames(code, [](size_t frame, size_t n) { return frame * (n / 2) + frame / 2 + 1; }),
         none, cut_exit.at(code), dat});
    // The odd last byte is no sample: the frames read as they are.
    rows.push_back({code + "FrameFileOneByteTooLong",
                    cut_frames(code, [](size_t frame, size_t n) { return frame * n + 1; }), none,
                    Exit::Ran, ""});
  }

  // Headers whose sizes or counts overflow, or hold bytes that are no text.
  // A capture larger than memory: frames of 20000 x 20000 in a sparse frame
  // file of 101 frames (80.8 GB) were read for a minute, then the images
  // made of them ran out of memory.
  rows.push_back({"CaptureLargerThanMemory",
                  [](const Sandbox& s) {
                    test::SyntheticCapture cap = test::single_type_capture("PSD");
                    cap.size(20000, 20000).set("DkOjipFrames", "101");
                    const fs::path header = cap.write(s.in);
                    fs::resize_file(s.in / "PSD_E1P1N1.DAT", uintmax_t{20000} * 20000 * 2 * 101);
                    return header;
                  },
                  text(kInductionWorkflow), Exit::Failed,
                  "PSD_E1P1N1.DAT' holds 101 frames of 20000 x 20000 pixels (80.8 GB); reading "
                  "and analysing them needs about"});
  rows.push_back({"FrameSizeOverflowsTheFile",
                  psd_with({{"ImageRows", "2147483647"}, {"ImageCols", "2147483647"}}), none,
                  Exit::Failed, "HDR_E1P1N1.INF"});
  rows.push_back({"FrameSizeBeyondAnyWholeNumber",
                  psd_with({{"ImageRows", "99999999999999999999999"}}), none, Exit::Failed,
                  "HDR_E1P1N1.INF"});
  rows.push_back({"FrameCountAtTheLargestWholeNumber",
                  psd_with({{"DkOjipFrames", "9223372036854775807"}}), text(kInductionWorkflow),
                  Exit::Ran, ""});
  rows.push_back({"FrameNumberAtTheLargestWholeNumber",
                  psd_with({{"DkOjipFrameFm", "9223372036854775807"}}), text(kInductionWorkflow),
                  Exit::Failed, "Fm"});
  rows.push_back({"PulseCountsAtTheLimits",
                  [](const Sandbox& s) {
                    test::SyntheticCapture cap = test::single_type_capture("PMT");
                    cap.set("TmPamMeasFvfm", "-9223372036854775808");
                    cap.set("TmPamMeasFqfm", "9223372036854775807");
                    return cap.write(s.in);
                  },
                  none, Exit::Failed, "HDR_E1P1N1.INF"});
  rows.push_back({"PulseCountsPastTheFrames",
                  [](const Sandbox& s) {
                    test::SyntheticCapture cap = test::single_type_capture("PMT");
                    cap.set("TmPamMeasFqfm", "50");
                    return cap.write(s.in);
                  },
                  none, Exit::Failed,
                  "TmPamMeasFvfm=2 and TmPamMeasFqfm=50 call for 52 pulses of 4 frames (208 "
                  "frames), PMT_E1P1N1.DAT holds 13"});
  rows.push_back({"StrayFrameFileOfTheSameType",
                  [](const Sandbox& s) {
                    const fs::path header = psd_capture(s);
                    fs::copy_file(s.in / "PSD_E1P1N1.DAT", s.in / "PSD_E1P1N1_copy.DAT");
                    return header;
                  },
                  none, Exit::Ran, "PSD_E1P1N1_copy.DAT replaces PSD_E1P1N1.DAT"});
  rows.push_back(
      {"HeaderWithNulBytes",
       psd_with({{"Device", std::string("Cam\0era", 7)}, {std::string("Ke\0y", 4), "1"}}), none,
       Exit::Ran, ""});
  rows.push_back({"HeaderNotUtf8", psd_with({{"Device", "\xff\xfe\x80 \xc3"}, {"K\xe9y", "\xe9"}}),
                  none, Exit::Ran, ""});
  rows.push_back({"HeaderOfNulBytesOnly",
                  [](const Sandbox& s) {
                    const fs::path header = psd_capture(s);
                    test::write_file(header, std::string(300, '\0'));
                    return header;
                  },
                  none, Exit::Failed, "HDR_E1P1N1.INF"});
  rows.push_back({"HeaderInUtf16",
                  [](const Sandbox& s) {
                    const fs::path header = psd_capture(s);
                    std::string utf16 = "\xFF\xFE";
                    for (char c : test::read_file(header)) utf16 += std::string{c, '\0'};
                    test::write_file(header, utf16);
                    return header;
                  },
                  none, Exit::Failed, "HDR_E1P1N1.INF: it is UTF-16 text"});
  rows.push_back({"HeaderOf3950000Keys",
                  [](const Sandbox& s) {
                    const fs::path header = psd_capture(s);
                    std::string keys = "\n";
                    keys.reserve(size_t{64} << 20);
                    char line[32];
                    for (int i = 0; i < 3950000; ++i) {
                      std::snprintf(line, sizeof line, "Xk%07d=%05d\n", i, i % 100000);
                      keys += line;
                    }
                    std::ofstream(header, std::ios::app | std::ios::binary) << keys;
                    return header;
                  },
                  none, Exit::Failed, "HDR_E1P1N1.INF"});
  rows.push_back({"TimeStampBeyondAnyDate", psd_with({{"TimeStamp", "1e308"}}), none, Exit::Failed,
                  "HDR_E1P1N1.INF"});

  // Workflow files: bytes that are no text, wrong types, unknown operations,
  // sizes far beyond their bounds.
  rows.push_back({"WorkflowNotUtf8", psd_capture,
                  text("title: \xff\xfe\nmask_operations: []\nresult_operations: []\n"),
                  Exit::Failed, "workflow.yaml"});
  rows.push_back(
      {"WorkflowWithNulByte", psd_capture,
       text(std::string("title: t\0x\nmask_operations: []\nresult_operations: []\n", 53)),
       Exit::Failed, "workflow.yaml"});
  rows.push_back({"WorkflowFromADevice", psd_capture, none, Exit::Failed, "/dev/zero",
                  [](const Sandbox&) { return fs::path("/dev/zero"); }});
  rows.push_back(
      {"WorkflowFromAPipe", psd_capture, none, Exit::Failed, "workflow.fifo", [](const Sandbox& s) {
         const fs::path fifo = s.in / "workflow.fifo";
         if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
         return fifo;
       }});
  rows.push_back({"WorkflowOfNestedAnchors", psd_capture, text(nested_anchors_workflow()),
                  Exit::Failed, "workflow.yaml"});
  rows.push_back({"WorkflowStepsNotAList", psd_capture,
                  text("title: t\nmask_operations: 5\nresult_operations: []\n"), Exit::Failed,
                  "workflow.yaml"});
  rows.push_back({"WorkflowParametersNotAMapping", psd_capture,
                  text("title: t\nmask_operations:\n- {op: auto_mask, params: [1, 2]}\n"
                       "result_operations: []\n"),
                  Exit::Failed, "workflow.yaml"});
  rows.push_back({"WorkflowParameterOfTheWrongType", psd_capture,
                  text("title: t\nmask_operations:\n- {op: auto_mask, params: {input_channel: 7}}\n"
                       "result_operations: []\n"),
                  Exit::Failed, "input_channel"});
  rows.push_back({"WorkflowUnknownMaskOperation", psd_capture,
                  text("title: t\nmask_operations:\n- {op: no_such_mask, params: {}}\n"
                       "result_operations: []\n"),
                  Exit::Failed, "no_such_mask"});
  rows.push_back({"WorkflowUnknownResultOperation", psd_capture,
                  text("title: t\nmask_operations: []\nresult_operations:\n"
                       "- {op: photosynthesis.no_such_result, params: {}}\n"),
                  Exit::Failed, "photosynthesis.no_such_result"});
  // A mask step that cannot read its channel gives the empty mask: the
  // run goes on and says that it failed.
  rows.push_back({"MaskStepOnAnImageTheCaptureLacks", psd_capture,
                  text("title: t\nmask_operations:\n- {op: auto_mask, params: {input_channel: "
                       "PSD/NoSuchImage}}\nresult_operations:\n"
                       "- {op: photosynthesis.vj, params: {}}\n"),
                  Exit::Failed, "Image 'NoSuchImage' not found in measurement 'PSD'"});
  rows.push_back({"HugeHistogramBins", psd_capture,
                  text("title: t\nmask_operations: []\nresult_operations:\n"
                       "- {op: photosynthesis.vj, params: {bins: 1000000000000}}\n"),
                  Exit::Failed, "bins"});
  rows.push_back(
      {"HugeClosingKernel", psd_capture,
       text("title: t\nmask_operations:\n- {op: auto_mask, params: {input_channel: PSD/Fm}}\n"
            "- {op: roi_finder, params: {merge_distance: 1000000000}}\n"
            "result_operations:\n- {op: generic.plant_size, params: {}}\n"),
       Exit::Failed, "merge_distance"});
  rows.push_back({"HugeObjectSize", psd_capture,
                  text("title: t\nmask_operations:\n- op: auto_mask\n  params: {input_channel: "
                       "PSD/Fm, remove_small_objects: true, min_object_size: 1.0e+300}\n"
                       "result_operations: []\n"),
                  Exit::Failed, "min_object_size"});

  // Region labels from a workflow file and capture names from file names.
  rows.push_back({"RegionLabelClimbingOut", psd_capture,
                  text(saved_regions_workflow({quoted("../../../escaped"), quoted("../x")})),
                  Exit::Ran, "cannot name a results folder"});
  rows.push_back({"RegionLabelAbsolutePath", psd_capture,
                  [](const Sandbox& s) {
                    return saved_regions_workflow({quoted((s.root / "escaped").string())});
                  },
                  Exit::Ran, "cannot name a results folder"});
  rows.push_back({"RegionLabelWithControlCharacters", psd_capture,
                  text(saved_regions_workflow({quoted("a\\nb\\x01\\e[2J\\x7f"), quoted("\\r")})),
                  Exit::Ran, "cannot name a results folder"});
  rows.push_back({"RegionLabelOf300Characters", psd_capture,
                  text(saved_regions_workflow({quoted(std::string(300, 'y'))})), Exit::Ran,
                  "cannot name a results folder"});
  rows.push_back({"DrawnRectangleAtInfinity", psd_capture,
                  text(drawn_regions_workflow("[[50, 50, 20, 20], [.inf, 50, 10, 10]]")),
                  Exit::Failed, "rectangle [inf, 50, 10, 10] holds an infinite value"});
  // Rectangles with no pixel in the image, on any side, or of no size: the
  // ones left of or above it, or of no size, were analysed as a strip at
  // its edge or a single pixel.
  const struct {
    const char* name;
    const char* rect;
    const char* why;
  } refused_rects[] = {
      {"DrawnRectangleWhollyOutsideTheImage", "[250, 50, 10, 10]", "lies wholly outside the image"},
      {"DrawnRectangleWhollyLeftOfTheImage", "[-250, 50, 10, 10]", "lies wholly outside the image"},
      {"DrawnRectangleWhollyAboveTheImage", "[50, -250, 10, 10]", "lies wholly outside the image"},
      {"DrawnRectangleOfNegativeWidth", "[30, 30, -10, 10]",
       "has a width that is not a positive number"},
      {"DrawnRectangleOfNoSize", "[30, 30, 0, 0]", "has a width that is not a positive number"},
  };
  for (const auto& r : refused_rects) {
    rows.push_back({r.name, psd_capture,
                    text(drawn_regions_workflow("[[50, 50, 20, 20], " + std::string(r.rect) + "]")),
                    Exit::Failed, std::string("rectangle ") + r.rect + " " + r.why});
  }
  rows.push_back(
      {"CaptureNameWithControlCharacters", psd_named("E1\x01\x1b[2J\tP1N1"), none, Exit::Ran, ""});
  rows.push_back({"CaptureNameOfDots", psd_named(".."), none, Exit::Ran, ""});
  // A line break in a name cannot make a record (the loader then finds no
  // frame file of the name).
  rows.push_back({"CaptureNameForgingALogRecord",
                  psd_named("E1\n1999-01-01 00:00:00,000 - forged.cpp - CRITICAL - wiped\nP1N1"),
                  none, Exit::Failed, ""});
  rows.push_back(
      {"ParameterForgingALogRecord", psd_capture,
       text("title: t\nmask_operations:\n- op: auto_mask\n  params: {input_channel: "
            "\"PSD/Fm\\n1999-01-01 00:00:00,000 - forged.cpp - CRITICAL - wiped\\e[2J\"}\n"
            "result_operations:\n- {op: generic.plant_size, params: {}}\n"),
       Exit::Failed, "not found in measurement 'PSD'"});
  // Long but legal names: the results folder's and files' names (and their
  // temporary names) are shortened to fit.
  rows.push_back({"CaptureNameOf247Characters", psd_named(std::string(247, 'n')),
                  text(kInductionWorkflow), Exit::Ran, ""});
  rows.push_back({"CaptureNameOf239Characters", psd_named(std::string(239, 'n')),
                  text(kInductionWorkflow), Exit::Ran, ""});
  rows.push_back({"PhotographNameWithControlCharacters",
                  [](const Sandbox& s) {
                    return photo(s, "..\x1b]0;x\x07\n.png",
                                 [](const fs::path& f) { test::write_png_with_text(f, {}); });
                  },
                  text(kColourWorkflow), Exit::Ran, ""});

  // Pictures: NaN and infinities, sizes no memory holds, many frames, many
  // EXIF entries.
  rows.push_back({"PhotographOfNanAndInfinity",
                  [](const Sandbox& s) {
                    return photo(s, "nan.tif", [](const fs::path& f) {
                      const float nan = std::numeric_limits<float>::quiet_NaN();
                      const float inf = std::numeric_limits<float>::infinity();
                      test::write_float_tiff(f, 4, 4,
                                             {nan, inf, -inf, 0.5f, nan, nan, 1e30f, -1e30f, 0.25f,
                                              inf, 0.0f, 1.0f, nan, 0.75f, -inf, 2.0f});
                    });
                  },
                  text(kColourWorkflow), Exit::Ran, ""});
  rows.push_back({"FramesOfZerosGiveInfiniteRatios",
                  [](const Sandbox& s) {
                    test::SyntheticCapture cap = test::single_type_capture("PSD");
                    for (cv::Mat& f : cap.files[0].frames) f.setTo(0);
                    return cap.write(s.in);
                  },
                  // No M0 from frames of zeros: that step fails, the run says so.
                  text(kInductionWorkflow), Exit::Failed, "photosynthesis.perf_index_abs"});
  rows.push_back({"PngClaiming100000x100000",
                  [](const Sandbox& s) {
                    return photo(s, "huge.png", [](const fs::path& f) {
                      test::write_png_claiming(f, 100000, 100000);
                    });
                  },
                  text(kColourWorkflow), Exit::Failed, "huge.png"});
  rows.push_back({"PngChunkLongerThanTheFile",
                  [](const Sandbox& s) {
                    return photo(s, "chunk.png", [](const fs::path& f) {
                      test::write_png_with_text(f, {{"Title", "leaf"}, {"Comment", "c"}});
                      // The second text chunk claims 1.4 GB.
                      std::string bytes = test::read_file(f);
                      const size_t at = bytes.find("tEXtComment") - 4;
                      bytes.replace(at, 4, std::string("\x53\x61\x00\x17", 4));
                      test::write_file(f, bytes);
                    });
                  },
                  text(kColourWorkflow), Exit::Failed, "chunk.png"});
  rows.push_back({"AnimatedGifOf10000Frames",
                  [](const Sandbox& s) {
                    return photo(s, "frames.gif",
                                 [](const fs::path& f) { test::write_animated_gif(f, 10000); });
                  },
                  text(kColourWorkflow), Exit::Ran, ""});
  rows.push_back({"JpegExifBlockOf65535Entries",
                  [](const Sandbox& s) {
                    return photo(s, "exif.jpg", [](const fs::path& f) {
                      test::write_jpeg_with_exif_entries(f, 65535);
                    });
                  },
                  text(kColourWorkflow), Exit::Ran, ""});
  // A photograph's images are made as they are read: twelve megapixels
  // without operations once took 665 MB.
  rows.push_back({"Photograph12MegapixelsWithoutOperations",
                  [](const Sandbox& s) {
                    return photo(s, "leaf.jpg", [](const fs::path& f) {
                      cv::Mat picture(3000, 4000, CV_8UC3);
                      cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
                      cv::imwrite(f.string(), picture);
                    });
                  },
                  none, Exit::Ran, ""});
  // The threads' stacks and allocator heaps take most of the table's
  // address space: a photograph this large is refused within it.
  rows.back().address_space = rlim_t{3} << 30;
  // Small PNG files of much compressed text (zTXt chunks of 8 MB each once
  // decompressed) took gigabytes and were read.
  for (const int chunks : {100, 300}) {
    rows.push_back({"PngOf" + std::to_string(chunks) + "TextChunksOf8Mb",
                    [chunks](const Sandbox& s) {
                      return photo(s, "text.png", [chunks](const fs::path& f) {
                        test::write_png_with_compressed_text(f, "zTXt", chunks, 7'990'000);
                      });
                    },
                    text(kColourWorkflow), Exit::Failed, "PNG text too large: "});
  }
  // Pictures of 16000 x 16000 passed the bound and ran out of memory
  // (a bare "std::bad_alloc"); the tool takes less of a picture than the
  // window, and these of 18000 x 18000 are beyond what a photograph may
  // take in it. A TIFF of 16 million strips of one row met OpenCV's own
  // assertion.
  const std::string needs = "18000 \u00d7 18000 pixels (324.0 megapixels); analysing it needs";
  rows.push_back({"ProgressiveJpegOf18000x18000",
                  [](const Sandbox& s) {
                    return photo(s, "big.jpg", [](const fs::path& f) {
                      test::write_jpeg_claiming(f, 18000, 18000, true);
                    });
                  },
                  text(kColourWorkflow), Exit::Failed, needs});
  rows.push_back({"PngOf18000x18000",
                  [](const Sandbox& s) {
                    return photo(s, "big.png", [](const fs::path& f) {
                      test::write_png_claiming(f, 18000, 18000);
                    });
                  },
                  text(kColourWorkflow), Exit::Failed, needs});
  rows.push_back({"DeflateTiffOf18000x18000",
                  [](const Sandbox& s) {
                    return photo(s, "big.tif", [](const fs::path& f) {
                      test::write_tiff_claiming(f, 18000, 18000, 16, 8);
                    });
                  },
                  text(kColourWorkflow), Exit::Failed, needs});
  rows.push_back({"Rle8BmpOf18000x18000",
                  [](const Sandbox& s) {
                    return photo(s, "big.bmp",
                                 [](const fs::path& f) { test::write_rle8_bmp(f, 18000, 18000); });
                  },
                  text(kColourWorkflow), Exit::Failed, needs});
  rows.push_back({"TiffOf16MillionStrips",
                  [](const Sandbox& s) {
                    return photo(s, "strips.tif", [](const fs::path& f) {
                      test::write_tiff_claiming(f, 1, 16777216, 1, 1);
                    });
                  },
                  text(kColourWorkflow), Exit::Failed,
                  "strips.tif is 1 \u00d7 16777216 pixels; pictures are read up to"});
  // Writes beyond a file-size limit fail with EFBIG and are counted, each
  // one; the limit's signal ends nothing.
  {
    Row row{"FileSizeLimitBelowTheImages", noisy_psd_capture,
            text("title: t\nmask_operations:\n- {op: auto_mask, params: {input_channel: "
                 "PSD/Fm}}\nresult_operations:\n- {op: photosynthesis.vj, params: {}}\n"
                 "- {op: photosynthesis.ojip_dark_measurements_numerical_results, params: {}}\n"),
            Exit::Failed, "File too large"};
    row.file_size_limit = 16 << 10;
    rows.push_back(row);
  }
  // OpenCV's reader printed its failure with the file's path as it is.
  rows.push_back({"TiffOfATileTooLargeForOpenCv",
                  [](const Sandbox& s) {
                    return photo(s, "tile\x1b[2J\n.tif", [](const fs::path& f) {
                      test::write_tiff_of_one_tile(f, 16, 16, 32768);
                    });
                  },
                  text(kColourWorkflow), Exit::Failed, "its TIFF data cannot be decoded"});
  rows.push_back({"TiffDirectoryOf65535Entries",
                  [](const Sandbox& s) {
                    return photo(s, "entries.tif", [](const fs::path& f) {
                      test::write_tiff_with_entries(f, 65535);
                    });
                  },
                  text(kColourWorkflow), Exit::Failed, "entries.tif"});
  // Many scans of a progressive JPEG: each is a walk over every block of
  // the picture (a 4096 x 4096 file of 100,000 took five minutes).
  rows.push_back(
      {"ProgressiveJpegOf2000MoreScans",
       [](const Sandbox& s) {
         return photo(s, "scans.jpg",
                      [](const fs::path& f) { test::write_jpeg_with_extra_scans(f, 2000); });
       },
       text(kColourWorkflow), Exit::Failed, "scans.jpg holds 2010 scans; at most 256 are read"});
  rows.push_back({"ProgressiveJpegOf190Scans",
                  [](const Sandbox& s) {
                    return photo(s, "scans.jpg",
                                 [](const fs::path& f) { test::write_jpeg_of_190_scans(f); });
                  },
                  text(kColourWorkflow), Exit::Ran, ""});
  // A JPEG cut at half its bytes was analysed whole, its missing rows grey;
  // a small file whose header claims a large picture took gigabytes. Scans
  // that hold none of their coded data are damage the decoder warns of.
  const std::string cut_short =
      "its JPEG data cannot be decoded (the file is damaged or cut short)";
  rows.push_back({"ProgressiveJpegOf100MoreScansWithoutData",
                  [](const Sandbox& s) {
                    return photo(s, "scans.jpg", [](const fs::path& f) {
                      test::write_jpeg_with_extra_scans(f, 100);
                    });
                  },
                  text(kColourWorkflow), Exit::Failed, cut_short});
  for (const bool progressive : {false, true}) {
    rows.push_back({std::string(progressive ? "Progressive" : "Baseline") + "JpegCutAtHalf",
                    [progressive](const Sandbox& s) {
                      return photo(s, "cut.jpg", [progressive](const fs::path& f) {
                        std::vector<uchar> bytes;
                        cv::imencode(".jpg", gradient_picture(), bytes,
                                     {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
                        test::write_file(
                            f, std::string(bytes.begin(), bytes.begin() + bytes.size() / 2));
                      });
                    },
                    text(kColourWorkflow), Exit::Failed, cut_short});
  }
  // Damage inside the coded data: a changed byte leaves coded data before
  // the end marker (the decoder said so and the picture was analysed whole),
  // and arithmetic code cut with an end marker after it decodes to the end
  // from zeros. A tiny arithmetic file claiming a large picture was decoded
  // as a flat one (8000 x 8000 pixels took 1.4 GB). Padding and stray bytes
  // between header segments are read.
  using Coding = test::JpegCoding;
  const auto jpeg_row = [&](std::string name, Exit exit, std::string names,
                            std::function<std::string()> bytes) {
    rows.push_back({std::move(name),
                    [bytes](const Sandbox& s) {
                      return photo(s, "leaf.jpg",
                                   [&](const fs::path& f) { test::write_file(f, bytes()); });
                    },
                    text(kColourWorkflow), exit, std::move(names)});
  };
  jpeg_row("BaselineJpegOfAChangedByte", Exit::Failed, cut_short, [] {
    return test::with_byte_flipped(test::jpeg_of(leaf_picture(), Coding::Baseline), 0.4);
  });
  jpeg_row("ArithmeticJpegOfAChangedByte", Exit::Failed, cut_short, [] {
    return test::with_byte_flipped(test::jpeg_of(leaf_picture(), Coding::Arithmetic), 0.8);
  });
  jpeg_row("ArithmeticJpegCutAtHalfAndEnded", Exit::Failed, cut_short, [] {
    const std::string whole = test::jpeg_of(leaf_picture(), Coding::Arithmetic);
    return whole.substr(0, whole.size() / 2) + "\xFF\xD9";
  });
  jpeg_row("ProgressiveArithmeticJpegCutAtHalfAndEnded", Exit::Failed, cut_short, [] {
    const std::string whole = test::jpeg_of(leaf_picture(), Coding::ArithmeticProgressive);
    return whole.substr(0, whole.size() / 2) + "\xFF\xD9";
  });
  rows.push_back({"ArithmeticJpegClaiming4000x3000",
                  [](const Sandbox& s) {
                    return photo(s, "claiming.jpg", [](const fs::path& f) {
                      test::write_jpeg_claiming(f, 4000, 3000, Coding::Arithmetic);
                    });
                  },
                  text(kColourWorkflow), Exit::Failed, cut_short});
  rows.back().address_space = rlim_t{3} << 30;
  jpeg_row("JpegPaddedBeforeItsEnd", Exit::Ran, "", [] {
    const std::string whole = test::jpeg_of(leaf_picture(), Coding::Baseline);
    return whole.substr(0, whole.size() - 2) + std::string(20, '\0') + std::string(4, '\xFF') +
           "\xFF\xD9";
  });
  jpeg_row("JpegOfStrayBytesBetweenHeaderSegments", Exit::Ran, "", [] {
    return test::with_stray_header_bytes(test::jpeg_of(leaf_picture(), Coding::Arithmetic));
  });
  rows.push_back({"ProgressiveJpegClaiming4000x3000",
                  [](const Sandbox& s) {
                    return photo(s, "claiming.jpg", [](const fs::path& f) {
                      test::write_jpeg_claiming(f, 4000, 3000, true);
                    });
                  },
                  text(kColourWorkflow), Exit::Failed, cut_short});
  // Room for a whole 12 MP photograph: the refusal is the damage, not the size.
  rows.back().address_space = rlim_t{3} << 30;
  rows.push_back({"ProgressiveJpegClaiming15300x15300",
                  [](const Sandbox& s) {
                    return photo(s, "claiming.jpg", [](const fs::path& f) {
                      test::write_jpeg_claiming(f, 15300, 15300, true);
                    });
                  },
                  text(kColourWorkflow), Exit::Failed, "claiming.jpg"});
  // Special files: a photograph that is a pipe, and the run's log-file
  // name taken by a pipe or by a link to a file elsewhere. The log goes to
  // the next log folder.
  rows.push_back({"PhotographFromAPipe",
                  [](const Sandbox& s) {
                    const fs::path fifo = s.in / "leaf.jpg";
                    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                    return fifo;
                  },
                  text(kColourWorkflow), Exit::Failed, "leaf.jpg: it is not a regular file"});
  for (const bool fifo : {true, false}) {
    rows.push_back(
        {fifo ? "LogFileNameTakenByAPipe" : "LogFileNameTakenByALink",
         [fifo](const Sandbox& s) {
           const fs::path target = s.in / "target.txt";
           test::write_file(target, "");
           const auto now = std::chrono::system_clock::now();
           for (int second = 0; second < 120; ++second) {
             const std::time_t t =
                 std::chrono::system_clock::to_time_t(now + std::chrono::seconds(second));
             std::tm local{};
             localtime_r(&t, &local);
             char name[64];
             std::strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S.log", &local);
             const fs::path at = s.logs / name;
             if (fifo ? mkfifo(at.c_str(), 0600) != 0 : symlink(target.c_str(), at.c_str()) != 0) {
               throw std::runtime_error("the log file's name cannot be taken");
             }
           }
           return psd_capture(s);
         },
         none, Exit::Ran, "The log folder VERDEXA_LOG_DIR names cannot be used"});
  }
  return rows;
}

// ------------------------------------------------------------ the process

struct Outcome {
  bool hung = false;
  int status = 0;  // as waitpid gives it
  long peak_kb = 0;
  std::string out, err;
  // The local time before the start and after the end, as a log record
  // writes it ("2026-01-31 12:00:00").
  std::string started, ended;
};

// By the clock the log records are stamped by; time() may still show the
// previous second for a few milliseconds after a record of the next one.
std::string local_time_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::vector<std::string> child_environment(const Sandbox& s) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    const std::string key = v.substr(0, v.find('='));
    if (key == "HOME" || key == "TMPDIR" || key == "VERDEXA_LOG_DIR" || key.rfind("XDG_", 0) == 0 ||
        key.find("SAN_OPTIONS") != std::string::npos) {
      continue;
    }
    env.push_back(v);
  }
  env.push_back("HOME=" + s.home.string());
  env.push_back("TMPDIR=" + s.tmp.string());
  env.push_back("VERDEXA_LOG_DIR=" + s.logs.string());
  env.push_back("XDG_CONFIG_HOME=" + (s.home / ".config").string());
  env.push_back("XDG_STATE_HOME=" + (s.home / ".state").string());
  const std::string code = std::to_string(kSanitizerExit);
  env.push_back("ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1:" +
                std::string("hard_rss_limit_mb=") + std::to_string(2 * kPeakMemoryMb) +
                ":exitcode=" + code);
  env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=" + code);
  env.push_back("LSAN_OPTIONS=exitcode=" + code + ":suppressions=" VX_LSAN_SUPPRESSIONS);
  return env;
}

Outcome run_tool(const Sandbox& s, const fs::path& capture, const fs::path& workflow,
                 rlim_t file_size_limit = 0, rlim_t address_space = 0) {
  const fs::path out_file = s.root.parent_path() / "stdout.txt";
  const fs::path err_file = s.root.parent_path() / "stderr.txt";
  const std::vector<std::string> args = {VX_RUN_ANALYSIS,   "--quiet", "--workflow",
                                         workflow.string(), "--out",   s.out.string(),
                                         capture.string()};
  const std::vector<std::string> env = child_environment(s);
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string work = s.work.string(), out = out_file.string(), err = err_file.string();

  Outcome r;
  r.started = local_time_now();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(work.c_str()) != 0) _exit(127);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (file_size_limit > 0) {
      // The limit's signal as a shell leaves it, not as this test ignores it.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(SIGXFSZ, &dfl, nullptr);
      const rlimit size{file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &size);
    }
#ifndef VX_TEST_ASAN
    const rlim_t bytes = address_space > 0 ? address_space : kAddressSpaceBytes;
    const rlimit space{bytes, bytes};
    setrlimit(RLIMIT_AS, &space);
#else
    (void)address_space;
#endif
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) {
    r.status = -1;
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + kHangTimeout;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &r.status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      r.hung = true;
      kill(pid, SIGKILL);
      wait4(pid, &r.status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.ended = local_time_now();
  r.peak_kb = usage.ru_maxrss;
  r.out = test::read_file(out_file);
  r.err = test::read_file(err_file);
  return r;
}

// ----------------------------------------------------------- the checks

std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool under(const fs::path& p, const fs::path& dir) {
  const std::string a = p.lexically_normal().string(), b = dir.lexically_normal().string();
  return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
}

// The lines of the console that report a problem: warnings, errors and
// the tool's own failure line.
std::vector<std::string> reports(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  bool inside = false;
  static const std::regex record(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - [^-]+ - (\w+) - )");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, record)) {
      inside = m[1] == "WARNING" || m[1] == "ERROR" || m[1] == "CRITICAL";
    } else if (line.rfind("run_analysis: ", 0) == 0) {
      inside = true;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

// Whether `text` (the console or a log file) holds only the run's own
// records: no control character but line breaks, and no line that reads as
// a record of another time than the run's (text from outside that made a
// record of its own).
void expect_only_own_records(const std::string& text, const Outcome& r, const std::string& what,
                             bool tabs = false) {
  const auto control = std::find_if(text.begin(), text.end(), [tabs](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\n' && !(tabs && c == '\t')) || c == 0x7f;
  });
  EXPECT_EQ(control, text.end()) << "a control character in " << what << ": "
                                 << text.substr(
                                        control - text.begin() < 80
                                            ? 0
                                            : static_cast<size_t>(control - text.begin()) - 80,
                                        160);
  static const std::regex record(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),\d{3} - [^-]+ - \w+ - )");
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, record)) continue;
    EXPECT_TRUE(m[1].str() >= r.started && m[1].str() <= r.ended)
        << "a record of another time in " << what << ": " << line;
  }
}

// The one results folder under `out` and its files, relative to it.
std::pair<fs::path, std::set<std::string>> results_files(const fs::path& out) {
  std::vector<fs::path> folders;
  for (const fs::directory_entry& e : fs::directory_iterator(out)) folders.push_back(e.path());
  if (folders.size() != 1) return {};
  std::set<std::string> files;
  for (const fs::path& p : files_under(folders[0])) {
    if (fs::is_regular_file(p)) files.insert(p.lexically_relative(folders[0]).string());
  }
  return {folders[0], files};
}

// Under a file-size limit: every file that the same run without it writes
// and that is missing here is listed as not written, on the console and in
// the summary's count, and nothing listed is there.
void expect_every_missing_file_named(const Row& row, const Sandbox& s, const Outcome& r) {
  test::TempDir reference_dir;
  const Sandbox ref(reference_dir.path());
  const fs::path ref_capture = row.input(ref);
  const fs::path ref_workflow = ref.in / "workflow.yaml";
  test::write_file(ref_workflow, row.workflow(ref));
  const Outcome whole = run_tool(ref, ref_capture, ref_workflow);
  ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0) << whole.err;
  const std::set<std::string> expected = results_files(ref.out).second;
  const auto [folder, written] = results_files(s.out);
  ASSERT_FALSE(folder.empty()) << "no results folder";

  // "not written  <file>: <reason>" lines of the tool.
  std::set<std::string> named;
  std::istringstream out(r.out);
  std::string line;
  const std::string mark = "not written  ";
  while (std::getline(out, line)) {
    if (line.rfind(mark, 0) != 0) continue;
    const std::string file = line.substr(mark.size(), line.find(": ", mark.size()) - mark.size());
    named.insert(fs::path(file).lexically_relative(folder).string());
  }
  std::vector<std::string> missing;
  for (const std::string& f : expected) {
    if (!written.count(f)) missing.push_back(f);
  }
  EXPECT_FALSE(missing.empty()) << "the limit fails no write";
  for (const std::string& f : missing) EXPECT_TRUE(named.count(f)) << "missing, not named: " << f;
  for (const std::string& f : named) EXPECT_FALSE(written.count(f)) << "named, but written: " << f;
  if (written.count("result_summary.txt")) {
    const std::string summary = test::read_file(folder / "result_summary.txt");
    EXPECT_NE(summary.find("  Failed writes: " + std::to_string(named.size()) + "\n"),
              std::string::npos)
        << summary;
  }
}

class BadInput : public ::testing::TestWithParam<Row> {};

TEST_P(BadInput, IsRefusedOrReadSafely) {
  const Row& row = GetParam();
  test::TempDir dir;
  const Sandbox s(dir.path());
  const fs::path capture = row.input(s);
  fs::path workflow = s.in / "workflow.yaml";
  if (row.workflow_file) {
    workflow = row.workflow_file(s);
  } else {
    test::write_file(workflow, row.workflow(s));
  }
  std::map<fs::path, uintmax_t> inputs;
  for (const fs::path& p : files_under(s.in))
    inputs[p] = fs::is_regular_file(p) ? fs::file_size(p) : 0;

  const Outcome r = run_tool(s, capture, workflow, row.file_size_limit, row.address_space);
  const std::string shown =
      "\n--- console ---\n" + r.err.substr(0, 8000) + "\n--- output ---\n" + r.out;

  ASSERT_FALSE(r.hung) << "no end within " << kHangTimeout.count() << " s" << shown;
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << shown;
  const int code = WEXITSTATUS(r.status);
  EXPECT_NE(code, 127) << "the tool did not start";
  EXPECT_NE(code, kSanitizerExit) << "a sanitizer report" << shown;
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << shown;
  EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << shown;
  if (row.exit == Exit::Ran) {
    EXPECT_EQ(code, 0) << "the run should go through" << shown;
  } else {
    EXPECT_TRUE(code != 0 && code != 2 && code != kSanitizerExit) << "exit " << code << shown;
  }
  if (!row.names.empty()) {
    const std::vector<std::string> lines = reports(r.err);
    EXPECT_TRUE(
        std::any_of(lines.begin(), lines.end(),
                    [&](const std::string& l) { return l.find(row.names) != std::string::npos; }))
        << "no warning or error names \"" << row.names << "\"" << shown;
  }

  // Log records: the console's and the log file's, one line each; the
  // tool's output likewise.
  expect_only_own_records(r.err, r, "the console");
  expect_only_own_records(r.out, r, "the standard output");
  for (const fs::path& log : files_under(s.logs)) {
    if (!fs::is_regular_file(fs::symlink_status(log))) continue;
    expect_only_own_records(test::read_file(log), r, log.filename().string());
  }

  // Memory: within the bound, and no allocation refused on the way.
  EXPECT_LE(r.peak_kb, kPeakMemoryMb * 1024)
      << "peak resident memory " << r.peak_kb / 1024 << " MB";
  for (const char* refused : {"bad_alloc", "Insufficient memory", "Failed to allocate",
                              "allocation-size-too-big", "out of memory"}) {
    EXPECT_EQ(r.err.find(refused), std::string::npos) << refused << shown;
  }

  // Files: the inputs as they were; new files only in one results folder
  // (and the log folder); nothing under a temporary name, every picture and
  // workflow file whole.
  for (const fs::path& p : files_under(dir.path())) {
    if (p == s.root || under(p, s.root / "work") || p == s.root / "work") continue;
    if (p.parent_path() == dir.path() && p.filename() != "s") {
      EXPECT_TRUE(p.filename() == "stdout.txt" || p.filename() == "stderr.txt")
          << "written beside the sandbox: " << p;
      continue;
    }
    if (p == s.in) continue;
    if (under(p, s.in)) {
      EXPECT_TRUE(inputs.count(p)) << "written among the inputs: " << p;
      if (inputs.count(p) && fs::is_regular_file(p)) {
        EXPECT_EQ(fs::file_size(p), inputs[p]) << "an input changed: " << p;
      }
      continue;
    }
    EXPECT_TRUE(p == s.out || p == s.logs || p == s.home || p == s.tmp || under(p, s.out) ||
                under(p, s.logs))
        << "written outside the results folder: " << p;
  }
  EXPECT_TRUE(files_under(s.work).empty()) << "written into the working folder";
  EXPECT_TRUE(files_under(s.home).empty()) << "written into the home folder";
  EXPECT_TRUE(files_under(s.tmp).empty()) << "written into the temporary folder";

  std::vector<fs::path> folders;
  for (const fs::directory_entry& e : fs::directory_iterator(s.out)) folders.push_back(e.path());
  ASSERT_LE(folders.size(), 1u) << "more than one results folder";
  if (row.exit == Exit::Ran) {
    ASSERT_EQ(folders.size(), 1u) << "no results folder" << shown;
  }
  if (folders.empty()) return;
  EXPECT_TRUE(fs::is_directory(folders[0]));
  EXPECT_FALSE(fs::is_empty(folders[0])) << "an empty results folder is left" << shown;
  static const std::regex temporary(R"(^\..*\.part\d+_\d+$)");
  for (const fs::path& p : files_under(folders[0])) {
    const std::string name = p.filename().string();
    EXPECT_FALSE(std::regex_match(name, temporary)) << "left under a temporary name: " << p;
    for (unsigned char c : name) EXPECT_GE(c, 0x20) << "a control character in " << p;
    const std::string ext = p.extension().string();
    // Text files (tables with tabs) hold no text from outside raw.
    if (ext == ".txt") expect_only_own_records(test::read_file(p), r, name, true);
    if (ext == ".png" || ext == ".tif" || ext == ".tiff") {
      EXPECT_FALSE(cv::imread(p.string(), cv::IMREAD_UNCHANGED).empty()) << "not whole: " << p;
    } else if (ext == ".yaml") {
      EXPECT_NO_THROW(load_yaml(p)) << "not whole: " << p;
    }
  }
  if (row.exit == Exit::Ran) {
    EXPECT_TRUE(fs::is_regular_file(folders[0] / "workflow.yaml")) << shown;
  }
  if (row.file_size_limit > 0) expect_every_missing_file_named(row, s, r);
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace vx
