#pragma once
// A store on a real control.db in a fresh folder, with helpers that make the
// usual network, person and devices.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/tests/temp_dir.hpp"
#include "control/store/store.hpp"
#include "proto/member.hpp"

namespace quorvel::store::testing {

inline constexpr std::uint64_t t0_ms = 1'700'000'000'000;

inline proto::EndpointId device_id(std::uint8_t n) {
  proto::EndpointId id{};
  id.fill(n);
  return id;
}

inline proto::DeviceInfo info(std::string host) { return {std::move(host), "linux", "x86_64", "1.4.0"}; }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(path());
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::move(*opened);
  }
  std::filesystem::path path() const { return dir_ / "control.db"; }
  Store& store() { return *store_; }
  void reopen() {
    store_.reset();
    auto opened = store_open(path());
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::move(*opened);
  }

  quorvel::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

// The value of a store result, failing the test with the store's text.
template <class T>
T value_of(StoreResult<T> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  if constexpr (!std::is_void_v<T>) {
    if (!r) return T{};
    return std::move(*r);
  }
}

template <class T>
std::string refusal_of(const StoreResult<T>& r) {
  EXPECT_FALSE(r) << "expected a refusal";
  return r ? std::string() : r.error().display();
}

}  // namespace quorvel::store::testing
