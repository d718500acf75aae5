/*
 * Turns a capture's images into flat "type/key" names and picks from such a list the entry that
 * stands for a parameter's default. The second function reads no capture: it takes the list as an
 * argument, so one listing can serve several parameters.
 */
#include "ui/panels/channel_choices.h"

#include <exception>

#include "capture/capture_group.h"
#include "core/text_form.h"

namespace vx {

std::vector<std::string> _get_capture_channel_choices(const CaptureSet& capture) {
  std::vector<std::string> choices;
  try {
    for (const std::string& type : capture.get_measurement_types()) {
      const ImageSet* images = capture.get_measurement_images(type);
      if (!images) continue;
      for (const auto& [key, image] : *images) {
        const std::string low = text::lower(key);
        if (low == "rgb" || low == "fbase" || low.find("visualisation") != std::string::npos) {
          continue;
        }
        choices.push_back(type + "/" + key);
      }
    }
  } catch (const std::exception&) {
    // What was listed before the failure stays.
  }
  return choices;
}

std::string _match_channel_default(const Value& dflt, const std::vector<std::string>& choices) {
  if (choices.empty()) return "";
  std::vector<Value> candidates;
  if (dflt.is_list()) {
    candidates = dflt.as_list();
  } else {
    candidates.push_back(dflt);
  }
  for (const Value& candidate : candidates) {
    if (!candidate.is_text()) continue;
    const std::string& c = candidate.as_text();
    for (const std::string& choice : choices) {
      if (choice == c) return choice;
    }
    if (c.find('/') == std::string::npos) {
      const std::string tail = "/" + c;
      for (const std::string& choice : choices) {
        // The size test comes first because the subtraction would wrap round for a choice shorter
        // than the tail. For the candidate "Fm" the tail is "/Fm", so "PSD/Fm" matches while
        // "PSD/xFm" does not.
        if (choice.size() >= tail.size() &&
            choice.compare(choice.size() - tail.size(), tail.size(), tail) == 0) {
          return choice;
        }
      }
    }
  }
  return choices.front();
}

}  // namespace vx
