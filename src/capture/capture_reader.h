#pragma once
// Turns a chosen file into a capture: an instrument header "HDR_*.INF" with
// the frame files "<TYPE>_<common part>*.DAT" beside it, or a colour
// photograph. Every failure is raised with a text saying what went wrong;
// a load never returns an empty capture.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_group.h"
#include "core/logger.h"

namespace vx {

// A loader function: header file path -> new capture.
using CaptureReader = std::function<std::shared_ptr<CaptureSet>(const std::filesystem::path&)>;

CaptureReader create_capture_reader();
CaptureReader get_default_capture_reader();

std::shared_ptr<CaptureSet> load_capture_group(const std::filesystem::path& file_path);
std::shared_ptr<CaptureSet> load_capture_from_inf(const std::filesystem::path& file_path);
// A one-measurement capture "CLR" without a header.
std::shared_ptr<CaptureSet> load_capture_from_image(const std::filesystem::path& file_path);

// The colour-photograph measurement: built from (image path, logger). The
// imaging measurements install it; until then photographs cannot be loaded.
using ColorImageFactory =
    std::function<std::unique_ptr<Measurement>(const std::string& filepath, Logger& logger)>;
void set_color_image_measurement_factory(ColorImageFactory factory);

// "Two PSD frame files match the capture E1P1N1: PSD_E1P1N1_D01.DAT replaces
// PSD_E1P1N1.DAT (the file listed last is loaded)": the loader's warning.
std::string replaced_frame_file_text(const std::string& capture_name,
                                     const ReplacedFrameFile& file);

// Photograph extensions, lower case: ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".bmp", ".gif".
const std::vector<std::string>& photograph_extensions();

// The type codes of the frame files a load would find beside each header
// file (as _find_related_dat_files finds them), upper-cased, each once, in
// the folder's listing order. Each folder is listed once, however many
// headers it holds. Nothing is read; a missing folder gives no types.
std::vector<std::vector<std::string>> frame_file_types(
    const std::vector<std::filesystem::path>& header_files);

// Internal steps, exposed for tests.
std::optional<std::string> _extract_common_part(const std::string& header_filename);
std::vector<std::filesystem::path> _find_related_dat_files(const std::filesystem::path& base_path,
                                                           const std::string& common_part);
std::optional<std::string> _extract_measurement_type_from_dat_filename(
    const std::string& dat_filename);
// (missing, extra) type codes.
std::pair<std::vector<std::string>, std::vector<std::string>> _validate_measurements_availability(
    const std::vector<std::string>& completed_measurements,
    const std::vector<std::filesystem::path>& available_dat_files);

}  // namespace vx
