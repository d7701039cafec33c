// Shared helpers for the store tests: a private temporary directory per test, direct
// access to the SQLite file while no Store has it open (to inspect or damage what is
// stored). A second process on the file is tests/store/helper/store_child.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace edge::store::testing {

// 8-byte big-endian bytes of v, as queue keys and counters are stored.
std::string BE(uint64_t v);

// Waits (bounded) until pred holds; polls, since the waiting happens inside the store.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens path_ and fails the test when that fails.
  std::unique_ptr<Store> MustOpen();
  void Reopen();  // closes st_ and opens it again

  std::filesystem::path dir_;
  std::string path_;  // dir_/state.db
  std::unique_ptr<Store> st_;
};

// A plain connection to a state.db that no Store holds.
class RawDB {
 public:
  explicit RawDB(const std::string& path);
  ~RawDB();
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  void Exec(const std::string& sql);
  std::optional<std::string> Get(const std::string& table, std::string_view key);
  void Put(const std::string& table, std::string_view key, std::string_view value);
  void Delete(const std::string& table, std::string_view key);
  // Every (key, value) of a bucket in key order.
  std::vector<std::pair<std::string, std::string>> All(const std::string& table);
  // The first column of the first row, as text.
  std::string Text(const std::string& sql);
  std::vector<std::string> Tables();  // in creation order

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace edge::store::testing
