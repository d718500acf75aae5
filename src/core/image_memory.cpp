#include "core/image_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(VX_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace vx {
namespace {

// Under the address sanitizer the bytes of a mapped buffer beyond its
// request, and every kept buffer, are poisoned: an access there is reported
// like one past a heap block or into a freed one.
void poison(const void* data, size_t bytes) {
#if defined(VX_ADDRESS_SANITIZER)
  ASAN_POISON_MEMORY_REGION(data, bytes);
#else
  (void)data;
  (void)bytes;
#endif
}
void unpoison(const void* data, size_t bytes) {
#if defined(VX_ADDRESS_SANITIZER)
  ASAN_UNPOISON_MEMORY_REGION(data, bytes);
#else
  (void)data;
  (void)bytes;
#endif
}

constexpr size_t kLarge = size_t{1} << 20;        // from here on: mapped
constexpr size_t kGranule = size_t{64} << 10;     // the smallest step of the size classes
constexpr size_t kKeepAtMost = size_t{32} << 20;  // freed bytes kept for reuse
constexpr size_t kAlign = 64;                     // as OpenCV's own allocator aligns
constexpr size_t kHuge = size_t{16} << 20;        // from here on: in huge pages

// Large sizes are mapped in classes an eighth of a power of two apart, so
// that images of nearly one size (a parameter map, a picture with its
// legend) come from, and go back to, buffers of one size. The rounding is
// address space only: pages never touched are never resident.
size_t rounded(size_t bytes) {
  const size_t step = std::max(kGranule, std::bit_floor(bytes) / 8);
  return (bytes + step - 1) / step * step;
}

class ImageAllocator final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step,
                         cv::AccessFlag, cv::UMatUsageFlags) const override {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; i--) {
      if (step) {
        if (data0 && step[i] != cv::Mat::AUTO_STEP) {
          CV_Assert(total <= step[i]);
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= static_cast<size_t>(sizes[i]);
    }
    uchar* data = data0 ? static_cast<uchar*>(data0) : take(total);
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = data;
    u->size = total;
    if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
  }

  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override {
    return u != nullptr;
  }

  void deallocate(cv::UMatData* u) const override {
    if (!u) return;
    CV_Assert(u->urefcount == 0);
    CV_Assert(u->refcount == 0);
    if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
      give_back(u->origdata, u->size);
      u->origdata = nullptr;
    }
    delete u;
  }

  ImageMemoryStats stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {kept_bytes_, reused_, mapped_};
  }

 private:
  struct Kept {
    uchar* data;
    size_t size;  // rounded
  };

  uchar* take(size_t bytes) const {
    if (bytes < kLarge) {
      void* p = nullptr;
      if (posix_memalign(&p, kAlign, bytes == 0 ? 1 : bytes) != 0) throw std::bad_alloc();
      return static_cast<uchar*>(p);
    }
    const size_t size = rounded(bytes);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The smallest kept buffer that holds it with at most a quarter to
      // spare; of equal ones the last freed.
      auto best = kept_.rend();
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->size < size || it->size - size > size / 4) continue;
        if (best == kept_.rend() || it->size < best->size) best = it;
      }
      if (best != kept_.rend()) {
        uchar* data = best->data;
        kept_bytes_ -= best->size;
        mapped_sizes_[data] = best->size;
        const size_t mapped = best->size;
        kept_.erase(std::next(best).base());
        ++reused_;
        unpoison(data, bytes);
        poison(data + bytes, mapped - bytes);
        return data;
      }
      ++mapped_;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // A capture's frames fill hundreds of megabytes: in 2 MiB pages they are
    // faulted in a few hundred steps instead of tens of thousands.
    if (size >= kHuge) ::madvise(p, size, MADV_HUGEPAGE);
    poison(static_cast<uchar*>(p) + bytes, size - bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    mapped_sizes_[static_cast<uchar*>(p)] = size;
    return static_cast<uchar*>(p);
  }

  void give_back(uchar* data, size_t bytes) const {
    if (!data) return;
    if (bytes < kLarge) {
      std::free(data);
      return;
    }
    size_t size = rounded(bytes);
    std::vector<Kept> released;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = mapped_sizes_.find(data); it != mapped_sizes_.end()) {
        size = it->second;
        mapped_sizes_.erase(it);
      }
      if (size <= kKeepAtMost) {
        poison(data, size);
        kept_.push_back({data, size});
        kept_bytes_ += size;
        data = nullptr;
      }
      // The oldest go first.
      while (kept_bytes_ > kKeepAtMost) {
        released.push_back(kept_.front());
        kept_bytes_ -= kept_.front().size;
        kept_.pop_front();
      }
    }
    // Shadow memory outlives the mapping: a later mapping at the same
    // address starts clean.
    if (data) {
      unpoison(data, size);
      ::munmap(data, size);
    }
    for (const Kept& k : released) {
      unpoison(k.data, k.size);
      ::munmap(k.data, k.size);
    }
  }

  mutable std::mutex mutex_;
  mutable std::deque<Kept> kept_;
  // The mapped size of each large buffer handed out (a kept one may be
  // larger than the request it serves).
  mutable std::unordered_map<uchar*, size_t> mapped_sizes_;
  mutable size_t kept_bytes_ = 0;
  mutable size_t reused_ = 0;
  mutable size_t mapped_ = 0;
};

// Never destroyed: matrices may be freed during the program's exit.
ImageAllocator* allocator() {
  static ImageAllocator* a = new ImageAllocator();
  return a;
}

}  // namespace

void install_image_memory() {
  static const bool installed = [] {
    cv::Mat::setDefaultAllocator(allocator());
    // Heap blocks from 256 KiB on are mapped and given back when freed. By
    // default the C library raises that bound after the first such block is
    // freed, and its arenas then keep tens of megabytes of freed encoder
    // and figure buffers resident.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    return true;
  }();
  (void)installed;
}

ImageMemoryStats image_memory_stats() { return allocator()->stats(); }

}  // namespace vx
