// Shared helpers for the store tests: a private temporary directory per test, direct
// access to the SQLite file while no Store has it open (to inspect or damage what is
// stored), and forked child processes with bounded waits.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace edge::store::testing {

// 8-byte big-endian bytes of v, as queue keys and counters are stored.
std::string BE(uint64_t v);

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

// A forked child that runs fn once released (Go) and hands its text back.
class Child {
 public:
  explicit Child(std::function<std::string()> fn);
  ~Child();
  void Go();
  // The child's text once it exits; nothing when it did not finish within timeout (it is
  // killed then) or died without answering.
  std::optional<std::string> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int out_ = -1;
};

// Reads from fd until EOF or the deadline; returns false at the deadline.
bool ReadUntilEOF(int fd, std::string& out, std::chrono::steady_clock::time_point deadline);

}  // namespace edge::store::testing
