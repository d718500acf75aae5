// The update service's answer as the update check reads it: JSON, then the
// fields the program uses. A version the answer names must be one the
// download address can carry as a single path segment; a checksum is 64
// lower-case hexadecimal digits.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "fuzz_support.h"
#include "services/update_probe.h"

namespace {

using vx::fuzz::require;

bool lower_hex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A path segment's text: unreserved characters as they are, "%XX" escapes
// decoded; nullopt for any other character.
std::optional<std::string> segment_text(const std::string& segment) {
  const auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += c;
    } else if (c == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 &&
               hex(segment[i + 2]) >= 0) {
      out += static_cast<char>(16 * hex(segment[i + 1]) + hex(segment[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::fuzz::discard_log_file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::UpdateCheckResult answer;
  try {
    answer = vx::read_update_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vx::Error&) {
    // Not JSON, not an object, a field of the wrong type or form.
    return 0;
  }
  require(answer.reply.is_map(), "the answer is an object");
  require(answer.sha256.empty() || (answer.sha256.size() == 64 && lower_hex(answer.sha256)),
          "a checksum of 64 lower-case hexadecimal digits");
  if (answer.latest_version.empty()) return 0;
  require(vx::is_valid_version_text(answer.latest_version), "a valid version text");

  // The download address of that version: one path segment, no query.
  static const vx::UpdateChecker checker(
      vx::UpdateProbeOptions{.endpoint = "https://updates.invalid:443", .http = nullptr});
  const std::string url = checker.get_download_url(answer.latest_version, "0123abcd");
  const std::string prefix = "https://updates.invalid:443/api/v1/updates/download/";
  require(url.rfind(prefix, 0) == 0, "the download address");
  const std::string segment = url.substr(prefix.size(), url.find('?') - prefix.size());
  require(segment_text(segment) == answer.latest_version, "the version as one path segment");
  return 0;
}
