// IVector<T>: the Windows Runtime vector, a reference type. Copies of an
// IVector share one underlying vector, so appending through a copy obtained
// from a property getter changes the owner's vector, as the system expects
// ("take the info's definitions vector and append to it").
// Thread-safety: none; one thread at a time per underlying vector.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win32/errors.h"

namespace winrt::Windows::Foundation::Collections {

template <typename T>
class IVector {
 public:
  IVector() : items_(std::make_shared<std::vector<T>>()) {}
  IVector(std::vector<T> items) : items_(std::make_shared<std::vector<T>>(std::move(items))) {}

  void Append(const T& value) { items_->push_back(value); }
  std::uint32_t Size() const { return static_cast<std::uint32_t>(items_->size()); }
  // Raises E_BOUNDS for an index past the end.
  T GetAt(std::uint32_t index) const {
    if (index >= items_->size()) throw platform::HResultError(static_cast<HRESULT>(0x8000000Bu));
    return (*items_)[index];
  }
  void Clear() { items_->clear(); }

  auto begin() const { return items_->cbegin(); }
  auto end() const { return items_->cend(); }
  const std::vector<T>& Items() const { return *items_; }

 private:
  std::shared_ptr<std::vector<T>> items_;
};

}  // namespace winrt::Windows::Foundation::Collections
