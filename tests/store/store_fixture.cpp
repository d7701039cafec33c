/*
 * Gives each store test a temporary directory with an open Store in it, and a second way into the
 * same file through plain SQLite. Tests that use both close the Store, look at or change the rows
 * through RawDB, then open the Store again. Table names are joined into the SQL text, while keys
 * and values are bound through a short-lived Stmt that finalizes itself. A failed raw open,
 * prepare or Exec is recorded as a test failure and not thrown, so the caller goes on.
 */
#include "store_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>

namespace edge::store::testing {

// Filled from the last byte backwards: 258 becomes six zero bytes, then 1 and 2. Comparing two
// such strings therefore orders them as the numbers.
std::string BE(uint64_t v) {
  std::string b(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<char>(v & 0xff);
  return b;
}

void StoreTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
  // mkdtemp has replaced the X characters inside tmpl itself, so the name is only final from here
  // on.
  dir_ = tmpl;
  path_ = (dir_ / "state.db").string();
  st_ = MustOpen();
}

void StoreTest::TearDown() {
  if (st_) {
    EXPECT_TRUE(st_->Close().has_value());
  }
  st_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<Store> StoreTest::MustOpen() {
  auto s = Open(path_);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

void StoreTest::Reopen() {
  if (st_) {
    ASSERT_TRUE(st_->Close().has_value());
  }
  // The old Store object lives until this assignment, after the new open has run, so it is Close
  // above that must let go of the file.
  st_ = MustOpen();
  ASSERT_NE(st_, nullptr);
}

RawDB::RawDB(const std::string& path) {
  // Without SQLITE_OPEN_CREATE, a missing file is a failure here and not a new empty database.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "raw open " << path << ": " << sqlite3_errmsg(db_);
  }
  sqlite3_busy_timeout(db_, 5000);
}

RawDB::~RawDB() { sqlite3_close(db_); }

void RawDB::Exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (msg ? msg : "?");
  }
  sqlite3_free(msg);
}

namespace {
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
  }
  ~Stmt() { sqlite3_finalize(s); }
  void Bind(int i, std::string_view b) {
    static const char kEmpty = 0;
    // A null pointer would bind SQL NULL, and an empty view may hold one; the address of kEmpty
    // makes it a blob of length 0.
    sqlite3_bind_blob(s, i, b.empty() ? &kEmpty : b.data(), static_cast<int>(b.size()),
                      SQLITE_TRANSIENT);
  }
  // The queue's keys are row ids in the file; tests name them by their 8-byte form.
  void BindKey(int i, const std::string& table, std::string_view key) {
    if (table != "events" || key.size() != 8) return Bind(i, key);
    uint64_t v = 0;
    // The bytes are taken as unsigned, since a signed 0xff would be widened to -1 and set all the
    // higher bits of v.
    for (unsigned char c : key) v = (v << 8) | c;
    sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(v));
  }
  std::string ColKey(int i) {
    if (sqlite3_column_type(s, i) != SQLITE_INTEGER) return Col(i);
    return BE(static_cast<uint64_t>(sqlite3_column_int64(s, i)));
  }
  std::string Col(int i) {
    // SQLite returns null for a blob of length 0 as well as for NULL, so both come back as an
    // empty string.
    const void* p = sqlite3_column_blob(s, i);
    return p ? std::string(static_cast<const char*>(p), sqlite3_column_bytes(s, i)) : std::string();
  }
};
}  // namespace

std::optional<std::string> RawDB::Get(const std::string& table, std::string_view key) {
  Stmt st(db_, "SELECT v FROM " + table + " WHERE k = ?1");
  st.BindKey(1, table, key);
  // A missing key gives nullopt, while a row whose value is empty gives an empty string.
  if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
  return st.Col(0);
}

void RawDB::Put(const std::string& table, std::string_view key, std::string_view value) {
  Stmt st(db_, "INSERT OR REPLACE INTO " + table + " (k, v) VALUES (?1, ?2)");
  st.BindKey(1, table, key);
  st.Bind(2, value);
  EXPECT_EQ(sqlite3_step(st.s), SQLITE_DONE) << sqlite3_errmsg(db_);
}

void RawDB::Delete(const std::string& table, std::string_view key) {
  Stmt st(db_, "DELETE FROM " + table + " WHERE k = ?1");
  st.BindKey(1, table, key);
  EXPECT_EQ(sqlite3_step(st.s), SQLITE_DONE) << sqlite3_errmsg(db_);
}

std::vector<std::pair<std::string, std::string>> RawDB::All(const std::string& table) {
  Stmt st(db_, "SELECT k, v FROM " + table + " ORDER BY k");
  std::vector<std::pair<std::string, std::string>> out;
  while (sqlite3_step(st.s) == SQLITE_ROW) out.emplace_back(st.ColKey(0), st.Col(1));
  return out;
}

std::string RawDB::Text(const std::string& sql) {
  Stmt st(db_, sql);
  if (sqlite3_step(st.s) != SQLITE_ROW) return "";
  const unsigned char* t = sqlite3_column_text(st.s, 0);
  return t ? reinterpret_cast<const char*>(t) : "";
}

std::vector<std::string> RawDB::Tables() {
  Stmt st(db_, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY rowid");
  std::vector<std::string> out;
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)));
  }
  return out;
}

}  // namespace edge::store::testing
