#pragma once
// The channel choices of a capture for channel parameters ("PSD/Fm"), and
// the choice that stands for a parameter's declared default. Shared by the
// mask panel's form and the result operations panel.
#include <string>
#include <vector>

#include "core/value.h"

namespace vx {

class CaptureSet;

// "<type code>/<image key>" for each measurement in order and each of its
// images in stored order, leaving out keys whose lower-case form is "rgb"
// or "fbase" or contains "visualisation". A failure ends the listing; the
// choices gathered so far are returned.
std::vector<std::string> _get_capture_channel_choices(const CaptureSet& capture);

// The choice for `dflt`: the default itself, or each of its elements when
// it is a list, in turn; a candidate that is a choice is returned as it is,
// a candidate without "/" gives the first choice ending in "/<candidate>".
// No match gives the first choice; no choices give "".
std::string _match_channel_default(const Value& dflt, const std::vector<std::string>& choices);

}  // namespace vx
