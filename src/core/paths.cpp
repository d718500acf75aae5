/*
 * Turns outside text into names the file system accepts, searches and creates folders, and opens
 * and reads regular files with a size bound. Names are handled as UTF-8 bytes: cleaning ends in
 * the same shortening step that numbered run folders use, and folder listings filter by wildcard
 * before sorting by name. File reading goes through the guarded open, which checks the descriptor
 * rather than the path, so the file tested is the file read. Folder lookups start from the running
 * executable and climb towards the root.
 */
#include "core/paths.h"

#include <algorithm>
#include <array>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "core/regular_file.h"
#include "core/text_form.h"

namespace vx {

std::string safe_path_component(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // The unsigned type matters: bytes of multi-byte UTF-8 characters are 0x80 and above, and as
  // signed values they would fall below 0x20 and be replaced.
  for (unsigned char c : name) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|': out += '_'; break;
      default: out += (c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.back() = '_';
  if (out.empty()) return "_";
  static const std::array<const char*, 22> reserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // The stem ends at the first dot, so an extension does not hide a reserved name: "con.txt" gives
  // "CON" and becomes "_con.txt".
  const std::string stem = text::upper(out.substr(0, out.find('.')));
  for (const char* r : reserved)
    if (stem == r) return fit_name("_" + out);
  return fit_name(out);
}

std::string fit_name(std::string_view name, size_t max) {
  if (name.size() <= max) return std::string(name);
  // FNV-1a: the same hash on every system and in every run.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
  static const char* const kHex = "0123456789abcdef";
  std::string mark = "~";
  // Twelve digits of four bits, from bit 47 down to bit 0: the low 48 bits of the hash.
  for (int shift = 44; shift >= 0; shift -= 4) mark += kHex[(hash >> shift) & 0xF];
  mark += '~';
  if (mark.size() >= max) return mark.substr(0, max);
  // The start (a time stamp, a capture) and the end (an operation, a kind
  // of file, an extension) are what a name is found by.
  const size_t room = max - mark.size();
  // With max 255 the mark takes 14 bytes, leaving 241: 100 for the tail and 141 for the head.
  const size_t tail = std::min<size_t>(100, room / 2);
  // True when a cut before byte `at` would split a UTF-8 character, since continuation bytes have
  // the form 10xxxxxx. The head then moves back and the tail forward, so the result can be a
  // little shorter than `max`.
  const auto inside = [&](size_t at) {
    return at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
  };
  size_t head = room - tail;
  while (head > 0 && inside(head)) --head;
  size_t from = name.size() - tail;
  while (from < name.size() && inside(from)) ++from;
  return std::string(name.substr(0, head)) + mark + std::string(name.substr(from));
}

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Walks both texts once, byte by byte, remembering only the latest "*". On a mismatch that star
// takes one more byte and matching resumes after it. For "*ab" on "aab", the star first takes
// nothing, "b" fails against the second "a", and the star then takes one "a" so the rest matches.
bool match_at(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = pi++;
      star_s = si;
      continue;
    }
    bool ok = false;
    size_t next = pi + 1;
    if (pi < p.size()) {
      if (p[pi] == '?') {
        ok = true;
      } else if (p[pi] == '[') {
        size_t j = pi + 1;
        bool neg = j < p.size() && p[j] == '!';
        if (neg) ++j;
        // The search starts one past the first member, so a "]" directly after "[" or "[!" belongs
        // to the class. Without a closing bracket, "[" stands for itself.
        size_t close = p.find(']', j + 1);
        if (close == std::string_view::npos) {
          ok = fold(s[si]) == '[';
        } else {
          bool in = false;
          for (size_t k = j; k < close; ++k) {
            // A "-" makes a range only with a member on both sides; in "[a-]" it is an ordinary
            // member.
            if (k + 2 < close && p[k + 1] == '-') {
              if (fold(s[si]) >= fold(p[k]) && fold(s[si]) <= fold(p[k + 2])) in = true;
              k += 2;
            } else if (fold(p[k]) == fold(s[si])) {
              in = true;
            }
          }
          ok = in != neg;
          next = close + 1;
        }
      } else {
        ok = fold(p[pi]) == fold(s[si]);
      }
    }
    if (ok) {
      pi = next;
      ++si;
    } else if (star_p != std::string_view::npos) {
      pi = star_p + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  return match_at(pattern, name);
}

bool name_less(const std::string& a, const std::string& b) {
  const std::string la = text::lower(a), lb = text::lower(b);
  // Names differing only in case fall through to the exact comparison, which keeps the sorted
  // order definite.
  if (la != lb) return la < lb;
  return a < b;
}

std::vector<fs::path> list_dir(const fs::path& dir, std::string_view pattern) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = path_text(it->path().filename());
    if (wildcard_match(pattern, name)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return name_less(path_text(a.filename()), path_text(b.filename()));
  });
  return out;
}

fs::path create_unique_folder(const fs::path& base, const std::string& name) {
  fs::create_directories(base);
  for (int n = 1;; ++n) {
    const std::string suffix = n == 1 ? "" : "_" + std::to_string(n);
    // The suffix's length is taken off the limit first, so shortening cannot cut the number away:
    // "_2" leaves 253 bytes for the name.
    const fs::path candidate = base / (fit_name(name, kMaxNameBytes - suffix.size()) + suffix);
    // Creating is itself the test: false means the folder already exists, so two runs cannot both
    // claim one. Other failures throw, which ends the loop.
    if (fs::create_directory(candidate)) return candidate;
  }
}

fs::path executable_folder() {
  std::error_code ec;
#ifdef _WIN32
  wchar_t buf[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  if (n > 0 && n < 32768) return fs::path(std::wstring(buf, n)).parent_path();
  return fs::current_path(ec);
#else
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
#endif
}

std::optional<fs::path> source_tree_root() {
  std::error_code ec;
  for (fs::path p = executable_folder(); !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / "src" / "core" / "paths.cpp", ec)) return p;
    // A root is its own parent, so the climb must stop here.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::string path_text(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

OpenedFile open_regular_file(const fs::path& path, int flags, unsigned mode) {
  OpenedFile out;
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. On success the caller
  // owns the descriptor and must close it.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may change errno.
    out.error = errno;
    ::close(fd);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.folder = S_ISDIR(st.st_mode);
    ::close(fd);
    return out;
  }
  // Reads and writes of a regular file wait as usual.
  const int status = ::fcntl(fd, F_GETFL);
  if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  out.fd = fd;
  return out;
}

RegularFileBytes read_regular_file(const fs::path& path, std::size_t max_bytes) {
  RegularFileBytes out;
  const OpenedFile opened = open_regular_file(path, O_RDONLY);
  if (opened.fd < 0) {
    out.missing = opened.error == ENOENT;
    out.reason = opened.error    ? std::string(std::strerror(opened.error))
                 : opened.folder ? "it is a folder"
                                 : "it is not a regular file";
    return out;
  }
  const auto too_large = [&] {
    out.bytes.clear();
    out.too_large = true;
    out.reason = "it is larger than " + std::to_string(max_bytes) + " bytes";
  };
  struct stat st {};
  if (::fstat(opened.fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(opened.fd);
    too_large();
    return out;
  }
  // One byte beyond the bound tells a file that grew meanwhile.
  std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1,
                    '\0');
  std::size_t have = 0;
  for (;;) {
    // A full buffer doubles, up to one byte past the bound. With a bound of 10, a 4-byte file
    // starts with 5 bytes; if it keeps growing, reading stops at 11 and it counts as too large.
    if (have == bytes.size()) {
      if (bytes.size() > max_bytes) break;
      bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(opened.fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.reason = std::strerror(errno);
      ::close(opened.fd);
      return out;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(opened.fd);
  if (have > max_bytes) {
    too_large();
    return out;
  }
  bytes.resize(have);
  out.bytes = std::move(bytes);
  out.ok = true;
  return out;
}

std::string user_home_folder() {
#ifdef _WIN32
  const char* home = std::getenv("USERPROFILE");
#else
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    // The account record belongs to the C library, so its text is copied into the returned string
    // straight away.
    if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
  }
#endif
  if (!home || !*home) throw RuntimeError("Could not determine home directory.");
  return home;
}

}  // namespace vx
