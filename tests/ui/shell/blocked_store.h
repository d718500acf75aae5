#pragma once
// Every write of the user's configuration store fails while a BlockedStore
// lives: a file stands where the store's folder was. The store's file must
// exist already (write any value first).
#include <filesystem>
#include <string>

#include "config/settings_store.h"
#include "support/temp_dir.h"

namespace vx::test {

inline std::filesystem::path user_store_file() {
  return static_cast<WindowsRegistrySimpleBackend&>(get_config().backend()).location.path;
}

class BlockedStore {
 public:
  BlockedStore() : folder_(user_store_file().parent_path()) {
    std::filesystem::rename(folder_, saved());
    write_file(folder_, "");
  }
  ~BlockedStore() {
    std::filesystem::remove(folder_);
    std::filesystem::rename(saved(), folder_);
  }
  BlockedStore(const BlockedStore&) = delete;
  BlockedStore& operator=(const BlockedStore&) = delete;

 private:
  std::filesystem::path saved() const { return folder_.string() + ".saved"; }
  std::filesystem::path folder_;
};

}  // namespace vx::test
