// The kinetic measurements on a header and a frame file from the input: the
// PAM protocol with its pulse counts, the stand-alone dark and light pulses,
// NPQ and the probing series. Layout of an input:
//   byte 0   the type (PMT, PMD, PML, NPQ, ADP)
//   byte 1   the frames' rows (1 to 8), byte 2 their columns (1 to 8)
//   then     header lines up to the first NUL byte, then the frame file.
// The frame size is appended to the header, so that it wins over the
// input's own ImageRows and ImageCols (the frame reader has a target of its
// own).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "capture/header_parser.h"
#include "core/errors.h"
#include "fuzz_support.h"
#include "measurements/kinetic/adp_reading.h"
#include "measurements/kinetic/kinetic_header.h"
#include "measurements/kinetic/npq_reading.h"
#include "measurements/kinetic/pmd_reading.h"
#include "measurements/kinetic/pml_reading.h"
#include "measurements/kinetic/pmt_reading.h"

namespace {

using vx::fuzz::require;

// The counts a constructed protocol was cut by.
void check_protocol(const vx::PMTMeasurement& m, const vx::Header& h, int64_t frames) {
  require(m.metadata().size() == 18, "18 protocol entries");
  if (m.measurements().empty()) return;  // a header without the counts
  const int64_t dark = h.get_value("TmPamMeasFvfm").as_int();
  const int64_t light = h.get_value("TmPamMeasFqfm").as_int();
  require(dark >= 1 && light >= 0, "counts that size a protocol");
  require(static_cast<int64_t>(m.measurements().at("PMD").size()) == dark &&
              static_cast<int64_t>(m.measurements().at("PML").size()) == light,
          "one pulse object per pulse");
  require(4 * (dark + light) <= frames, "every pulse has its four frames");
  require(m.metadata().at("Num PMD Measurements").as_int() == dark - 1 &&
              m.metadata().at("Num PML Measurements").as_int() == light,
          "the counts in the metadata");
  require(m.images().count("F0_prime") == (4 * (dark + light) < frames ? 1u : 0u),
          "F0' only from a frame of its own");
  for (const auto& [code, pulses] : m.measurements()) {
    for (const auto& pulse : pulses) require(pulse->images().size() == 4, "four frames a pulse");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::fuzz::start_on_one_thread();
  // The series' means are what is read from the input; their picture is
  // drawn from them alone (and took 98% of a run).
  vx::ADPMeasurement::set_curve_picture_for_testing(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int type = data[0] % 5;
  const int rows = 1 + data[1] % 8;
  const int cols = 1 + data[2] % 8;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  const size_t nul = rest.find('\0');
  const std::string_view lines = rest.substr(0, nul);
  const std::string_view frames = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

  const auto header_file = vx::fuzz::scratch_dir() / "HDR_E1P1N1.INF";
  vx::fuzz::write_bytes(header_file, "TimeStamp=45292.5\r\n" + std::string(lines) +
                                         "\r\nImageRows=" + std::to_string(rows) +
                                         "\r\nImageCols=" + std::to_string(cols) + "\r\n");
  std::shared_ptr<const vx::Header> header;
  try {
    header = std::make_shared<const vx::Header>(header_file);
  } catch (const vx::Error&) {
    return 0;
  }
  static const char* const kCodes[] = {"PMT", "PMD", "PML", "NPQ", "ADP"};
  const auto frame_file = vx::fuzz::scratch_dir() / (std::string(kCodes[type]) + "_E1P1N1.DAT");
  vx::fuzz::write_bytes(frame_file, frames);
  const std::string path = frame_file.string();
  const int64_t frame_count = static_cast<int64_t>(frames.size() / 2) / (rows * cols);

  try {
    switch (type) {
      case 0: check_protocol(vx::PMTMeasurement(path, header), *header, frame_count); break;
      case 1: {
        const vx::PMDMeasurement m(path, header);
        require(m.images().size() == 4 && frame_count >= 4, "a pulse of four frames");
        break;
      }
      case 2: {
        const vx::PMLMeasurement m(path, header);
        require(m.images().size() == 4 && frame_count >= 4, "a pulse of four frames");
        break;
      }
      case 3: {
        const vx::NPQMeasurement m(path, header);
        require(m.images().size() == 6 && frame_count >= 6, "six NPQ frames");
        break;
      }
      default: {
        const vx::ADPMeasurement m(path, header);
        require(m.metadata().at("Number of frames").as_int() == frame_count,
                "one mean per frame of the file");
        break;
      }
    }
  } catch (const vx::Error&) {
    // Counts that cannot size the protocol, or a file too short for them.
  }
  return 0;
}
