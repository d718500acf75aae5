#pragma once
// Whole-file writes that never leave a partial file under the final name,
// and the record of a run's failed writes.
//
// A file is written to a temporary name in its own folder and renamed over
// the final name once every byte has reached it; on any failure the
// temporary file is removed and the final name is left as it was.
//
// A WriteReport collects the files that could not be written during one run.
// Writers report into the report installed on their thread (WriteReportScope);
// without one a failure is only raised or logged by the writer as before.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace vx {

// A write that failed: what() is the writer's own message, reason() says why.
class WriteError : public RuntimeError {
 public:
  WriteError(const std::string& msg, std::string reason)
      : RuntimeError(msg), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Why a write failed: a WriteError's reason, else the error's text.
std::string write_failure_reason(const std::exception& e);

// Makes a write beyond the process's file-size limit fail with EFBIG, as
// any other failed write, instead of ending the process by its signal.
// Called once at the start of a program.
void ignore_file_size_signal();

// Who may read a written file: whoever the folder and the umask let
// (Shared), or its owner alone (files that hold an identifier).
enum class FileAccess { Shared, OwnerOnly };

// Replaces `path` with `bytes`. RuntimeError "Cannot write '<path>': <reason>"
// (FileNotFoundError when the folder does not exist).
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           FileAccess access = FileAccess::Shared);

// A file whose bytes are written under its temporary name, put in place by
// commit(); one that is never committed leaves nothing behind. Lets files be
// written in parallel and then appear one by one, in order.
class PendingFile {
 public:
  PendingFile() = default;
  // Errors as write_file_atomically().
  static PendingFile write(const std::filesystem::path& path, std::string_view bytes,
                           FileAccess access = FileAccess::Shared);
  // The temporary file's bytes written by `fill` into the open file it is
  // given, from its start. A std::system_error that `fill` raises is a
  // write error as write_file_atomically() raises them; any other failure
  // of `fill` leaves as it came. Either way nothing is left behind.
  static PendingFile write_with(const std::filesystem::path& path,
                                const std::function<void(int fd)>& fill,
                                FileAccess access = FileAccess::Shared);
  // Renames the temporary file over `path`; errors as write_file_atomically().
  void commit();
  ~PendingFile();
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

 private:
  std::filesystem::path path_;
  std::filesystem::path temp_;  // empty once committed or moved from
};

// Makes `folder` and the folders above it that are missing. RuntimeError
// "Cannot create the folder '<folder>': <reason>" when it cannot be made.
void create_folder(const std::filesystem::path& folder);

// create_folder() for a folder files are to be written into, without
// raising: a folder that cannot be made is logged, and the report of this
// thread names each file in it that is reported afterwards with the
// folder's failure as its reason. False then.
bool create_folder_for_files(const std::filesystem::path& folder);

// Removes the temporary files that processes no longer running left in
// `folder` and its sub-folders: regular files under a temporary name only;
// links are neither followed nor removed. Errors are passed over. A
// temporary name holds its process's pid, pid namespace and the boot of
// its machine: a file goes when its process ran in this namespace of this
// boot and has ended, or when it is older than a day (a folder may be
// shared by other machines and containers, whose processes cannot be seen
// from here; names of earlier versions hold only the pid).
void remove_leftovers_under(const std::filesystem::path& folder);
// The same for the files of `folder` itself, not those of its sub-folders.
void remove_leftovers_in(const std::filesystem::path& folder);

struct WriteFailure {
  std::string file;    // the path as the writer was given it
  std::string reason;  // the error text
  bool operator==(const WriteFailure&) const = default;
};

// Failed writes of one run; shared by the threads of the run.
class WriteReport {
 public:
  void add(std::string file, std::string reason);
  void add_all(const std::vector<WriteFailure>& failures);
  // A folder that could not be made: a file in it that is added afterwards
  // takes `reason`, the cause of its failure, in place of its own.
  void add_missing_folder(std::string folder, std::string reason);
  std::vector<WriteFailure> failures() const;
  size_t size() const;

 private:
  void add_locked(std::string file, std::string reason);

  mutable std::mutex mutex_;
  std::vector<WriteFailure> failures_;
  std::vector<WriteFailure> missing_folders_;  // folder, why it could not be made
};

// Makes `report` the current one of this thread until the scope ends (the
// previous one is restored). A null report stops reporting.
class WriteReportScope {
 public:
  explicit WriteReportScope(WriteReport* report);
  ~WriteReportScope();
  WriteReportScope(const WriteReportScope&) = delete;
  WriteReportScope& operator=(const WriteReportScope&) = delete;

 private:
  WriteReport* previous_;
};

// The report of this thread, or null.
WriteReport* current_write_report();
// Adds a failure to the report of this thread, if there is one.
void report_write_failure(const std::filesystem::path& file, std::string_view reason);
void report_write_failure(const std::filesystem::path& file, const std::exception& e);

}  // namespace vx
